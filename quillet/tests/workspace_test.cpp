#include "workspace.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

using quillet::workspace_from_answer;

TEST(Workspace, OnlyAnIntegerIdWithinSixtyFourBitsCounts) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"id":3,"name":"3"})", "3"},
        {R"({"id":-98})", "-98"},
        {" \n{\"id\":0}\n ", "0"},
        {R"({"id":9223372036854775807})", "9223372036854775807"},
        {R"({"id":-9223372036854775808})", "-9223372036854775808"},
        {R"({"id":9223372036854775808})", std::nullopt},
        {R"({"id":3.0})", std::nullopt},
        {R"({"id":3e0})", std::nullopt},
        {R"({"id":"3"})", std::nullopt},
        {R"({"id":true})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"name":"3"})", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
        {R"({"id":3} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [answer, expected] : cases) EXPECT_EQ(workspace_from_answer(answer), expected) << answer;
}

TEST(Workspace, TheCompositorIsAskedWithActiveworkspaceAndJson) {
    quillet::testing::TempDir bin;
    const std::string script = bin.write("hyprctl",
                                         "#!/bin/sh\n"
                                         "[ \"$1 $2 $#\" = \"activeworkspace -j 2\" ] || exit 3\n"
                                         "echo 'noise on stderr' >&2\n"
                                         "printf '{\"id\":7,\"name\":\"seven\"}'\n"
                                         "exit 1\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    quillet::testing::ScopedEnv env{{"PATH", bin.str() + ":/usr/bin:/bin"}};
    EXPECT_EQ(quillet::query_active_workspace(), "7");
    quillet::testing::ScopedEnv none{{"PATH", "/nonexistent"}};
    EXPECT_EQ(quillet::query_active_workspace(), std::nullopt);
}

namespace {

// A PATH whose `hyprctl` runs `body` (a shell script).
struct FakeHyprctl {
    explicit FakeHyprctl(const std::string& body) {
        const std::string script = bin.write("hyprctl", "#!/bin/sh\n" + body);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    quillet::testing::TempDir bin;
    quillet::testing::ScopedEnv env{{"PATH", bin.str() + ":/usr/bin:/bin"}};
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Workspace, AToolThatDoesNotAnswerInTimeGivesNoneAndIsNotWaitedFor) {
    // `sleep` keeps the output pipe open after the shell itself is killed.
    const char* hung[] = {"sleep 30\n", "printf '{\"id\":' ; sleep 30 ; printf '4}'\n"};
    for (const char* body : hung) {
        FakeHyprctl tool(body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(quillet::query_active_workspace(), std::nullopt) << body;
        const double took = seconds_since(start);
        EXPECT_GE(took, 0.45) << body;
        EXPECT_LT(took, 1.5) << body;
    }
}

TEST(Workspace, TheQueryRunsWhileTheCallerWorks) {
    FakeHyprctl tool("sleep 0.5\nprintf '{\"id\":5}'\n");
    const auto start = std::chrono::steady_clock::now();
    quillet::WorkspaceQuery query(std::chrono::milliseconds(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // start-up work meanwhile
    EXPECT_EQ(query.wait(), "5");
    EXPECT_EQ(query.wait(), "5");
    EXPECT_LT(seconds_since(start), 1.0);  // not 0.6 + 0.5 one after the other
}
