/*
 * Runs the built program inside a temporary home and checks its start-up behaviour from outside:
 * how broken, large or missing settings are reported, that the default settings are written first,
 * and how a non-UTF-8 argument, a missing display or a file size limit ends the run. Other tests
 * check that logged values and error reports are escaped, so they can neither add lines nor send
 * terminal control sequences. Unless a test names NO_COLOR, the harness sets it to 1, so output is
 * compared without colour codes.
 */
#include "harness.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

using quillet::e2e::run;
using quillet::testing::read_file;
using quillet::testing::TempHome;

TEST(Startup, ASettingsSyntaxErrorEndsEveryCommand) {
    TempHome home;
    const auto settings = home.config() / "quillet" / "quillet.toml";
    std::filesystem::create_directories(settings.parent_path());
    { std::ofstream(settings) << "[settings]\nworkspace_tag = \"yes\"\n"; }
    const std::string expected =
        "Error: TOML parse error at line 2, column 17\n"
        "  |\n"
        "2 | workspace_tag = \"yes\"\n"
        "  |                 ^^^^^\n"
        "invalid type: string \"yes\", expected a boolean\n\n";
    // The empty list starts the popup; every command, and no command, must stop at the settings
    // with the same report, status 1 and no standard output.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--status"}, {"download-model"}, {"model-info"}, {"fire", "abc"}, {"calendar", "test"},
             {"calendar", "list-uid"}, {}}) {
        const auto result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(result.out, "");
    }
    // A settings file the program could not read must stay exactly as written.
    EXPECT_EQ(read_file(settings), "[settings]\nworkspace_tag = \"yes\"\n");
}

// One-character typos end the program with the reader's report in a debug build too.
TEST(Startup, ASettingsTypoIsReportedLikeAnyOtherError) {
    const std::pair<std::string, std::string> cases[] = {
        {"[\n", "Error while parsing key: expected bare key starting character or string delimiter, saw '\\n'"},
        {"x = [}\n", "Error while parsing value: could not determine value type"},
        {"x = 1979-05-27T&7:\n", "Error while parsing time: expected 2-digit hour, saw '&'"},
    };
    for (const auto& [typo, message] : cases) {
        // A fresh home for each case, so no case sees the file of the one before.
        TempHome home;
        const auto settings = home.config() / "quillet" / "quillet.toml";
        std::filesystem::create_directories(settings.parent_path());
        { std::ofstream(settings) << typo; }
        const auto result = run({"--status"});
        EXPECT_EQ(result.status, 1) << typo;
        EXPECT_TRUE(result.err.starts_with("Error: TOML parse error at line 1, column ")) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n" + message + "\n\n")) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// Standard error reaches the journal when a timer runs the program: a typo on the
// password's line is reported without the password.
TEST(Startup, ASettingsErrorNeverShowsThePassword) {
    TempHome home;
    const auto settings = home.config() / "quillet" / "quillet.toml";
    std::filesystem::create_directories(settings.parent_path());
    { std::ofstream(settings) << "[calendar]\nenabled = true\npassword = hunter2\n"; }
    // Both commands read the settings first; the quoted source line must show *** in place of the
    // value, with the caret spanning those three characters.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--status"}, {"fire", "abc"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Error: TOML parse error at line 3, column 12\n"
                  "  |\n"
                  "3 | password = ***\n"
                  "  |            ^^^\n"
                  "Error while parsing value: could not determine value type\n\n");
        EXPECT_EQ(result.out, "");
    }
}

// A settings file of long table names and many keys below them: the program starts as
// soon as the TOML reader has read it.
TEST(Startup, ALargeSettingsFileStartsAtOnce) {
    TempHome home;
    const auto settings = home.config() / "quillet" / "quillet.toml";
    std::filesystem::create_directories(settings.parent_path());
    // One table header of 127 dotted parts, each 8000 copies of a letter cycling through a to z
    // (1016126 characters), then 100000 keys: 888890 more bytes, about 1.9 MB in all.
    std::string text = "[";
    for (int part = 0; part < 127; ++part) text += (part ? "." : "") + std::string(8000, 'a' + part % 26);
    text += "]\n";
    for (int key = 0; key < 100000; ++key) text += "k" + std::to_string(key) + "=1\n";
    { std::ofstream(settings) << text; }
    // Guards the arithmetic above, so the test cannot pass on a file smaller than intended.
    ASSERT_GT(text.size(), 1800000u);

    // The timing covers the whole child run, process start included, so reading the file must take
    // well under a second.
    const auto start = std::chrono::steady_clock::now();
    const auto result = run({"--status"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(Startup, TheDefaultSettingsAreWrittenBeforeAnyCommand) {
    TempHome home;
    // An unknown argument still comes after the settings are written. A display path that does not
    // exist keeps a window from opening, and the 20-second limit with the timed_out check catches
    // a run that waits instead.
    const auto result = run({"--bogus-word"}, {.env = {{"WAYLAND_DISPLAY", "/nonexistent"}}, .timeout = std::chrono::seconds(20)});
    EXPECT_FALSE(result.timed_out);
    const auto settings = home.config() / "quillet" / "quillet.toml";
    EXPECT_TRUE(read_file(settings).starts_with("[settings]\ndefault_type = \"note\"\n"));
}

TEST(Startup, AnUnreadableSettingsFolderIsAnOsError) {
    TempHome home;
    // The settings folder's place is taken by a plain file.
    { std::ofstream(home.config() / "quillet") << "x"; }
    const auto result = run({"--status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Not a directory (os error 20)\n");
}

TEST(Startup, UnreadableFilterDirectivesAreNamedOnStandardError) {
    TempHome home;
    // An unreadable log filter is named on standard error before anything else, and the run goes
    // on.
    const auto result = run({"--status"}, {.env = {{"SPDLOG_LEVEL", "Gtk=loud"}}});
    EXPECT_TRUE(result.err.starts_with("ignoring `Gtk=loud`: ")) << result.err;
}

TEST(Startup, LogLinesCarryColoursUnlessNoColorIsSet) {
    TempHome home;
    // An unknown note identifier is logged at error level and the command ends well.
    for (const auto& [no_color, coloured] : {std::pair<std::optional<std::string>, bool>{"1", false},
                                             {"", true}, {std::nullopt, true}}) {
        // An unknown identifier is logged but still ends with status 0.
        const auto result = run({"fire", "0123456789ab"}, {.env = {{"NO_COLOR", no_color}}});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.find('\x1b') != std::string::npos, coloured) << result.out;
        EXPECT_NE(result.out.find("note 0123456789ab not found"), std::string::npos) << result.out;
        EXPECT_TRUE(result.out.ends_with("\n"));
    }
}

TEST(Startup, WithoutADisplayThePopupEndsWithTheError) {
    TempHome home;
    // A display path that does not exist and an empty WAYLAND_DISPLAY, with DISPLAY removed, must
    // both end with the same error instead of hanging.
    for (const char* display : {"/nonexistent/wayland", ""}) {
        SCOPED_TRACE(display);
        const auto result = run({}, {.env = {{"WAYLAND_DISPLAY", display}, {"DISPLAY", std::nullopt}, {"PATH", "/usr/bin:/bin"}},
                                     .timeout = std::chrono::seconds(20)});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error: cannot open display\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(Startup, AnArgumentThatIsNotUtf8EndsTheProgramBeforeAnythingRuns) {
    TempHome home;
    // The byte is the second argument after the program name, so the report names argument 2 and
    // shows it escaped. Neither the settings file nor the note file may exist afterwards, so the
    // check runs before start-up writes anything.
    const auto result = run({"--type", "\xff", "--no-classify"}, {.env = {{"WAYLAND_DISPLAY", "/nonexistent"}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: argument 2 is not valid UTF-8: \"\\xff\"\n");
    EXPECT_FALSE(std::filesystem::exists(home.config() / "quillet" / "quillet.toml"));
    EXPECT_FALSE(std::filesystem::exists(home.data() / "quillet" / "notes.jsonl"));
}

// A note identifier holding a line break (a hand edit) stays on its own log line.
TEST(Startup, ALineBreakInALoggedValueStaysOnItsLine) {
    TempHome home;
    // The identifier holds a newline and then text shaped like a log line; the log must show it as
    // backslash-n, so no output line begins with that text.
    const auto result = run({"fire", "abc\n2026-12-15T07:00:00.000000Z ERROR quillet: forged"}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("abc\\n2026-12-15T07:00:00.000000Z ERROR quillet: forged"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\n2026-12-15T07:00:00.000000Z"), std::string::npos) << result.out;
}

// Under `ulimit -f` a write past the limit must fail rather than kill the program: the
// first run's settings write then ends with the error and leaves nothing behind.
TEST(Startup, AFileSizeLimitFailsTheFirstSettingsWriteAndLeavesNothing) {
    TempHome home;
    // prlimit sets soft and hard file size limits of 100 bytes for the program, and the first
    // write of the default settings goes past them.
    const auto result = run({"--fsize=100:100", QUILLET_PROGRAM, "--status"}, {.program = "/usr/bin/prlimit"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "Error: File too large (os error 27)\n");
    const auto folder = home.config() / "quillet";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // The folder is created, but a failed write must remove its temporary file and leave no
    // settings file.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no settings file and no temporary file";
}

// The error exit escapes control characters as the log does, also in the line that a
// settings error quotes, and keeps the report's own line breaks.
TEST(Startup, TheErrorReportCannotDriveTheTerminal) {
    TempHome home;
    const auto settings = home.config() / "quillet" / "quillet.toml";
    std::filesystem::create_directories(settings.parent_path());
    { std::ofstream(settings) << "[settings]\ndefault_type = 5 # \x1b[2J\n"; }
    const auto result = run({"--status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.starts_with("Error: TOML parse error at line 2, column ")) << result.err;
    EXPECT_NE(result.err.find("\n2 | default_type = 5 # \\u{1b}[2J\n"), std::string::npos) << result.err;
}
