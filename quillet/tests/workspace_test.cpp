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

namespace {

// Whether `pid` is still alive: a zombie waiting to be reaped counts as ended.
bool running(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
}

std::vector<std::string> pids_in(const std::filesystem::path& file, std::size_t count) {
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> pids;
        std::ifstream in(file);
        for (std::string pid; std::getline(in, pid);) pids.push_back(pid);
        if (pids.size() >= count) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

// A hung tool and what it started are ended by the time the query is gone, whether it
// timed out or the caller gave up on it first (the process then exits right away).
TEST(Workspace, AHungToolAndItsChildrenAreEndedBeforeTheQueryIsGone) {
    quillet::testing::TempDir state;
    const std::string pids = (state.path() / "pids").string();
    FakeHyprctl tool("echo $$ >> " + pids + "\nsleep 30 &\necho $! >> " + pids + "\nwait\n");
    for (const bool timed_out : {true, false}) {
        std::filesystem::remove(pids);
        std::vector<std::string> started;
        {
            quillet::WorkspaceQuery query(std::chrono::milliseconds(timed_out ? 300 : 30000));
            started = pids_in(pids, 2);
            ASSERT_EQ(started.size(), 2u);
            if (timed_out) {
                EXPECT_EQ(query.wait(), std::nullopt);
            }
        }
        // SIGKILL is sent, not yet necessarily handled: allow the kernel a moment.
        for (int i = 0; i < 50 && (running(started[0]) || running(started[1])); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& pid : started) EXPECT_FALSE(running(pid)) << (timed_out ? "timed out " : "abandoned ") << pid;
    }
}
