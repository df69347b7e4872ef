#include <quillet/process.hpp>

#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace quillet::process {
namespace {

using ::testing::ElementsAre;

TEST(Process, ArgumentsReachTheChildAsBytesWithoutAShell) {
    const auto outcome = run({"printf", "%s|", "a b", "$HOME", "'\"", "*", "\xff\xfe", ""}, Stdout::capture);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(outcome->signal, std::nullopt);
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->output, "a b|$HOME|'\"|*|\xff\xfe||");
}

TEST(Process, HowTheChildEndedIsReported) {
    struct Row {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    for (const Row row : {Row{"exit 0", 0, std::nullopt}, Row{"exit 3", 3, std::nullopt},
                          Row{"kill -s TERM $$", std::nullopt, SIGTERM},
                          Row{"kill -s KILL $$", std::nullopt, SIGKILL}}) {
        SCOPED_TRACE(row.script);
        const auto outcome = run({"/bin/sh", "-c", row.script});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, row.code);
        EXPECT_EQ(outcome->signal, row.signal);
        EXPECT_EQ(outcome->succeeded(), row.code == 0);
        EXPECT_EQ(outcome->output, "");
    }
}

TEST(Process, ProgramThatCannotStartGivesTheSystemError) {
    testing::TempDir dir;
    const std::string plain = dir.write("plain", "#!/bin/sh\n");
    struct Row {
        std::string program;
        const char* message;
    };
    for (const auto& row : {Row{"quillet-test-no-such-program", "No such file or directory (os error 2)"},
                            Row{dir.str() + "/missing", "No such file or directory (os error 2)"},
                            Row{plain, "Permission denied (os error 13)"},
                            Row{dir.str(), "Permission denied (os error 13)"}}) {
        SCOPED_TRACE(row.program);
        const auto outcome = run({row.program, "x"});
        ASSERT_FALSE(outcome);
        EXPECT_THAT(outcome.error().chain(), ElementsAre(row.message));
    }
}

}  // namespace
}  // namespace quillet::process
