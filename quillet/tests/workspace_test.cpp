#include "workspace.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <filesystem>
#include <fstream>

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
