// `cmake --install` into a user's prefix, and the installed program run from there
// with the test model: it must find ONNX Runtime and its libraries without the build tree.
#include "harness.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quillet::e2e::lines;
using quillet::testing::TempHome;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Install, TheInstalledProgramRunsTheModelFromItsPrefix) {
    TempHome home;
    const fs::path prefix = home.home() / ".local";  // a timer's standard place: ~/.local/bin/quillet
    const auto installed = quillet::e2e::run({"--install", QUILLET_BINARY_DIR, "--prefix", prefix.string()},
                                             {.timeout = std::chrono::minutes(2), .program = QUILLET_CMAKE});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string program = (prefix / "bin" / "quillet").string();
    ASSERT_TRUE(fs::exists(program));
    // Libraries go to the prefix's lib folder, as any installed program's do; bin/ is on
    // PATH and holds programs only.
    EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "quillet" / "libonnxruntime.so"));
    std::vector<std::string> in_bin;
    for (const auto& entry : fs::directory_iterator(prefix / "bin")) in_bin.push_back(entry.path().filename().string());
    EXPECT_THAT(in_bin, ElementsAre("quillet"));

    // Every library resolves, and none from the source or build tree.
    const auto linked = quillet::e2e::run({program}, {.program = "/usr/bin/ldd"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_THAT(linked.out, Not(HasSubstr("not found")));
    EXPECT_THAT(linked.out, Not(HasSubstr(QUILLET_SOURCE_DIR)));
    EXPECT_THAT(linked.out, Not(HasSubstr(QUILLET_BINARY_DIR)));
    // An empty run path entry would load libraries from whatever folder the program
    // is started in.
    const auto dynamic = quillet::e2e::run({"-d", program}, {.program = "/usr/bin/readelf"});
    for (const char* empty : {"path: [:", ":]", "::"}) EXPECT_THAT(dynamic.out, Not(HasSubstr(empty)));

    const fs::path models = home.home() / "models";
    fs::create_directories(models);
    for (const char* file : {"classifier.onnx", "tokenizer.json"})
        fs::copy_file(QUILLET_SOURCE_DIR "/quillet-shared/tests/data/model/" + std::string(file), models / file);
    fs::create_directories(home.config() / "quillet");
    std::ofstream(home.config() / "quillet" / "quillet.toml")
        << "[model]\npath = '" << (models / "classifier.onnx").string() << "'\ntokenizer = '"
        << (models / "tokenizer.json").string() << "'\n";

    const quillet::e2e::RunOptions from_prefix{.env = {{"ORT_DYLIB_PATH", std::nullopt}, {"QUILLET_BIN", std::nullopt}},
                                               .working_dir = home.home().string(),
                                               .program = program};
    const auto status = quillet::e2e::run({"--status"}, from_prefix);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(lines(status.out), Contains(HasSubstr("  model: loaded (")));
    const auto info = quillet::e2e::run({"model-info"}, from_prefix);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(lines(info.out), Contains("model available: yes")) << info.out;
}

}  // namespace
