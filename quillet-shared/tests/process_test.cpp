/*
 * Runs real programs through process::run and checks what the child sees and what comes back:
 * arguments as raw bytes, the inherited standard input, the exit code or signal, captured output,
 * and the error chain when nothing can start.
 */
#include <quillet/process.hpp>

#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace quillet::process {
namespace {

using ::testing::ElementsAre;

TEST(Process, ArgumentsReachTheChildAsBytesWithoutAShell) {
    // printf repeats its format once per argument, so each ends with a bar and the final empty
    // argument adds a lone bar; $HOME and * staying literal shows that no shell ran.
    const auto outcome = run({"printf", "%s|", "a b", "$HOME", "'\"", "*", "\xff\xfe", ""}, Stdout::capture);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(outcome->signal, std::nullopt);
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->output, "a b|$HOME|'\"|*|\xff\xfe||");
}

TEST(Process, ChildReadsOurStandardInput) {
    testing::TempDir dir;
    const std::string input = dir.write("input", "typed line\n");
    // Standard input is pointed at the file, and the saved descriptor puts it back before any
    // assertion that could end the test early.
    const int saved = ::dup(STDIN_FILENO);
    const int file = ::open(input.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    ::dup2(file, STDIN_FILENO);
    ::close(file);

    const auto outcome = run({"cat"}, Stdout::capture);

    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->output, "typed line\n");
}

TEST(Process, HowTheChildEndedIsReported) {
    struct Row {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // Exactly one of code and signal is set: a normal exit gives the code, a kill gives the
    // signal, and succeeded() holds only for code 0.
    for (const Row row : {Row{"exit 0", 0, std::nullopt}, Row{"exit 3", 3, std::nullopt},
                          Row{"kill -s TERM $$", std::nullopt, SIGTERM},
                          Row{"kill -s KILL $$", std::nullopt, SIGKILL}}) {
        SCOPED_TRACE(row.script);
        const auto outcome = run({"/bin/sh", "-c", row.script});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, row.code);
        EXPECT_EQ(outcome->signal, row.signal);
        EXPECT_EQ(outcome->succeeded(), row.code == 0);
        // No capture is asked for here, so the output is expected to stay empty.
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
    // A missing program, on PATH or by path, gives ENOENT; a file without execute permission and a
    // folder both give EACCES, each as the system message plus its os error number.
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

TEST(Process, ArgumentWithNulByteStartsNothing) {
    testing::TempDir dir;
    const std::string marker = dir.str() + "/ran";

    // The NUL sits inside the last argument; run must refuse before starting anything, which the
    // absent marker file proves.
    const auto outcome = run({"/bin/sh", "-c", "touch \"$0\"", marker + std::string("\0x", 2)});

    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().chain(), ElementsAre("nul byte found in provided data"));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quillet::process

TEST(Process, AQueryGetsNoInputAndKeepsBothOutputs) {
    // cat reads no input and ends at once, so the script goes on; both output streams come back
    // separately, and exit code 4 is reported as the code rather than as a failure to run.
    auto outcome = quillet::process::run({"/bin/sh", "-c", "cat; echo out; echo err >&2; exit 4"},
                                         quillet::process::Streams{true, true, true});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 4);
    EXPECT_EQ(outcome->output, "out\n");
    EXPECT_EQ(outcome->error_output, "err\n");
}
