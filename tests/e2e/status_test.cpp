// --status, model-info and download-model through the built program, with the test
// model of the zero-shot tier and the ONNX Runtime library the build puts next to the
// program (ORT_DYLIB_PATH is removed, so the program's own folder must provide it).
#include "harness.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using quillet::e2e::lines;
using quillet::e2e::RunResult;
using quillet::testing::TempHome;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// The test model and tokenizer in the source tree; the macro and the literal join into one path.
const std::string model_data = QUILLET_SOURCE_DIR "/quillet-shared/tests/data/model/";

// Removes ORT_DYLIB_PATH, so the runtime library must come from beside the program, and
// SPDLOG_LEVEL, so an inherited level cannot change the log lines the tests count.
RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    quillet::e2e::RunOptions options;
    options.env = {{"ORT_DYLIB_PATH", std::nullopt}, {"SPDLOG_LEVEL", std::nullopt}};
    options.timeout = timeout;
    return quillet::e2e::run(args, options);
}

// The lines from the report's first line on, and the log lines before it.
struct Output {
    std::vector<std::string> log, report;
};
// Lines before the first line exactly equal to first_report_line are log and the rest are the
// report. With no match, everything is log and the report is empty, so ElementsAre fails and shows
// the whole output.
Output split(const RunResult& result, const std::string& first_report_line) {
    const auto all = lines(result.out);
    const auto at = std::find(all.begin(), all.end(), first_report_line);
    return {{all.begin(), at}, {at, all.end()}};
}

// Replaces the whole settings file with a [model] table; callers may append more keys to that
// table after it.
void write_settings(const TempHome& home, const std::string& model, const std::string& tokenizer) {
    fs::create_directories(home.config() / "quillet");
    // TOML literal strings take a path with a double quote as it stands.
    std::ofstream(home.config() / "quillet" / "quillet.toml")
        << "[model]\npath = '" << model << "'\ntokenizer = '" << tokenizer << "'\n";
}

// The test model and tokenizer copied into `folder` (created).
std::pair<std::string, std::string> place_model(const fs::path& folder) {
    // copy_file fails if a file is already there, so each folder is filled once per home.
    fs::create_directories(folder);
    fs::copy_file(model_data + "classifier.onnx", folder / "classifier.onnx");
    fs::copy_file(model_data + "tokenizer.json", folder / "tokenizer.json");
    return {(folder / "classifier.onnx").string(), (folder / "tokenizer.json").string()};
}

std::string note_line(const std::string& id, bool done) {
    return R"({"id":")" + id + R"(","body":"buy milk","type":"todo","time":null,"rrule":null,"done":)" +
           (done ? "true" : "false") +
           R"(,"workspace":null,"created":"2026-01-02T03:04:05Z","snoozed_until":null,"completed":)" +
           (done ? R"("2026-01-03T00:00:00Z")" : "null") + R"(,"tags":[],"caldav_uid":null})";
}

TEST(StatusCommands, WithoutAModel) {
    TempHome home;
    // With no settings the model path defaults to .local/share/quillet/model under the home; the
    // warning names it.
    const std::string model = home.home().string() + "/.local/share/quillet/model/classifier.onnx";
    const std::string warning = "model not found at " + model + "; Tier 2 disabled";

    const auto status = run({"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    const auto status_out = split(status, "quillet status");
    // Exactly one log line, the missing-model warning, comes before the report; the assert keeps
    // log[0] in range.
    ASSERT_EQ(status_out.log.size(), 1u) << status.out;
    EXPECT_THAT(status_out.log[0], EndsWith("quillet_shared::classifier: " + warning));
    EXPECT_THAT(status_out.report, ElementsAre("quillet status", "  notes: 0",
                                               "  model: not loaded \u2014 run 'quillet download-model'",
                                               "  execution provider: CPU"));

    const auto info = run({"model-info"});
    EXPECT_EQ(info.status, 0) << info.err;
    const auto info_out = split(info, "model path: \"" + model + "\"");
    ASSERT_EQ(info_out.log.size(), 1u) << info.out;
    EXPECT_THAT(info_out.log[0], EndsWith(warning));
    EXPECT_THAT(info_out.report,
                ElementsAre("model path: \"" + model + "\"", "execution provider: CPU", "model available: no"));
}

TEST(StatusCommands, WithTheModelLoadedOnTheCpu) {
    TempHome home;
    const auto [model, tokenizer] = place_model(home.home() / "models");
    write_settings(home, model, tokenizer);
    fs::create_directories(home.data() / "quillet");
    std::ofstream(home.data() / "quillet" / "notes.jsonl")
        << note_line("0123456789ab", false) << "\n{not a note}\n" << note_line("ba9876543210", true) << "\n";

    const auto status = run({"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    const auto status_out = split(status, "quillet status");
    EXPECT_THAT(status_out.report, ElementsAre("quillet status", "  notes: 2", "  model: loaded (\"" + model + "\")",
                                               "  execution provider: CPU"));
    ASSERT_FALSE(status_out.log.empty()) << status.out;
    // The last log line before the report says the session loaded on the CPU.
    EXPECT_THAT(status_out.log.back(), EndsWith("quillet_shared::classifier: ONNX session loaded (CPU)"));

    const auto info = run({"model-info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(split(info, "model path: \"" + model + "\"").report,
                ElementsAre("model path: \"" + model + "\"", "execution provider: CPU", "model available: yes"));
}

// The runtime opens the model and the library by name; a FIFO there would block it.
TEST(StatusCommands, AFifoAsModelOrRuntimeLibraryIsRefusedWithoutWaiting) {
    TempHome home;
    const auto [model, tokenizer] = place_model(home.home() / "models");
    const std::string fifo = (home.home() / "fifo").string();
    // Opening a FIFO for reading blocks until a writer appears, so the program must refuse it from
    // its type; the 10-second limit below catches a wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string model, ort_dylib_path, warning;
    };
    // First row: the model path is the FIFO. Second row: a real model, with ort_dylib_path naming
    // the FIFO. Each must log its warning and still end with status 0.
    const Row rows[] = {
        {fifo, "", "quillet_shared::classifier: failed to load ONNX session: load: " + fifo + " is not a regular file; Tier 2 disabled"},
        {model, fifo, "quillet: ORT init failed: " + fifo + " is not a regular file; Tier 2 disabled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.warning);
        write_settings(home, row.model, tokenizer);
        // Appended after write_settings, so the key lands in the [model] table.
        std::ofstream(home.config() / "quillet" / "quillet.toml", std::ios::app) << "ort_dylib_path = '" << row.ort_dylib_path << "'\n";
        const auto status = run({"--status"}, std::chrono::seconds(10));
        EXPECT_FALSE(status.timed_out);
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_THAT(split(status, "quillet status").log, ::testing::Contains(EndsWith(row.warning))) << status.out;
    }
}

TEST(StatusCommands, PathsAreQuotedInReportsAndPlainInDownloadModel) {
    TempHome home;
    const auto [model, tokenizer] = place_model(home.home() / "my \"best\" model");
    write_settings(home, model, tokenizer);
    // Inner double quotes are escaped in reports: the folder my "best" model appears as my
    // \"best\" model inside quotes.
    const std::string quoted = "\"" + home.home().string() + "/my \\\"best\\\" model/classifier.onnx\"";

    EXPECT_THAT(split(run({"--status"}), "quillet status").report,
                ::testing::Contains("  model: loaded (" + quoted + ")"));
    EXPECT_THAT(lines(run({"model-info"}).out), ::testing::Contains("model path: " + quoted));
    // download-model prints the path plain, without quotes or escapes.
    EXPECT_THAT(lines(run({"download-model"}).out), ::testing::Contains("Model path: " + model));
}

TEST(StatusCommands, AnUnreadableNoteFileEndsStatusBeforeTheReport) {
    TempHome home;
    // With a folder where the note file belongs, reading fails with the system's error and no
    // report is printed.
    fs::create_directories(home.data() / "quillet" / "notes.jsonl");  // a folder in its place
    const auto status = run({"--status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err, "Error: Is a directory (os error 21)\n");
    EXPECT_THAT(status.out, ::testing::Not(::testing::HasSubstr("quillet status")));
}

// A hand edit in another encoding is one line the count leaves out, not a failure.
TEST(StatusCommands, ALineThatIsNotUtf8IsLeftOutOfTheCount) {
    TempHome home;
    fs::create_directories(home.data() / "quillet");
    std::ofstream(home.data() / "quillet" / "notes.jsonl") << note_line("0123456789ab", false) << "\ncaf\xe9\n";
    const auto status = run({"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    const auto [log, report] = split(status, "quillet status");
    EXPECT_THAT(report, ::testing::Contains("  notes: 1"));
    EXPECT_THAT(log, ::testing::Contains(EndsWith("WARN quillet_shared::store: skipping malformed note at line 2: not valid UTF-8")));
}

TEST(DownloadModel, CreatesTheFoldersAndSaysWhereTheFilesGo) {
    TempHome home;
    const std::string folder = home.home().string() + "/.local/share/quillet/model";
    const std::string expected = "Model path: " + folder + "/classifier.onnx\n" +
                                 "Tokenizer path: " + folder + "/tokenizer.json\n" +
                                 "Place the classifier ONNX and tokenizer JSON at those paths.\n"
                                 "(Automatic download not yet configured \u2014 set a model URL in quillet.toml)\n";
    // The second run finds the folders already there and must print the same output. The folder
    // stays empty because nothing is downloaded.
    for (int round = 0; round < 2; ++round) {  // the second run finds the folders there
        const auto result = run({"download-model"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST(DownloadModel, AFileInTheWayIsTheSystemsError) {
    TempHome home;
    const std::string blocker = home.home().string() + "/blocker";
    std::ofstream(blocker) << "x";
    struct Row {
        std::string model, error;
    };
    // When the model's folder would be the blocker file itself, creating it reports File exists;
    // when a folder must be made inside that file, the error is Not a directory.
    const std::vector<Row> rows = {
        {blocker + "/classifier.onnx", "Error: File exists (os error 17)\n"},
        {blocker + "/model/classifier.onnx", "Error: Not a directory (os error 20)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        write_settings(home, row.model, home.home().string() + "/tokenizer/tokenizer.json");
        const auto result = run({"download-model"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.error);
        EXPECT_EQ(result.out, "");
        // The tokenizer folder is never made, so the model folder's error ends the command first.
        EXPECT_FALSE(fs::exists(home.home() / "tokenizer"));  // the first error ends the command
    }
}

}  // namespace
