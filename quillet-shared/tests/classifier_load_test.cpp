#include <quillet/classifier.hpp>

#include "model_fixture.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using quillet::Classifier;
using quillet::testing::model_file;
using quillet::testing::own_lines;
using quillet::testing::test_tokenizer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class ClassifierLoad : public ::testing::Test {
protected:
    quillet::testing::TempDir dir;
    quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", quillet::testing::ort_library()}};

    // Builds a classifier and gives the log lines that the build wrote.
    std::pair<Classifier, std::vector<std::string>> make(const std::string& model, const std::string& tokenizer) {
        quillet::log::Capture capture;
        Classifier c = Classifier::make("07:30", model, tokenizer);
        return {std::move(c), own_lines(capture.records())};
    }
};

TEST_F(ClassifierLoad, ModelAndTokenizerOnTheCpu) {
    const auto [c, lines] = make(model_file("classifier.onnx"), test_tokenizer());
    EXPECT_TRUE(c.session);
    EXPECT_TRUE(c.tokenizer);
    EXPECT_TRUE(c.on_cpu);  // this runtime offers no ROCm provider, so none was tried
    EXPECT_EQ(c.model_path, model_file("classifier.onnx"));
    EXPECT_EQ(c.default_morning, "07:30");
    EXPECT_FALSE(c.ollama);
    EXPECT_THAT(lines, ElementsAre("INFO quillet_shared::classifier: ONNX session loaded (CPU)"));
}

TEST_F(ClassifierLoad, ModelThatDoesNotLoadLeavesTheTokenizerUnread) {
    const auto [c, lines] = make(dir.write("classifier.onnx", "not a model"), test_tokenizer());
    EXPECT_FALSE(c.session || c.tokenizer);
    EXPECT_TRUE(c.on_cpu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("WARN quillet_shared::classifier: failed to load ONNX session: load: "));
    EXPECT_THAT(lines[0], ::testing::EndsWith("; Tier 2 disabled"));
}

TEST_F(ClassifierLoad, TokenizerProblemsKeepTheSession) {
    const std::string fifo = dir.str() + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string tokenizer;
        std::string warning;  // empty: none; else how it starts
    };
    const std::vector<Row> rows = {
        {dir.str() + "/missing.json", ""},
        {dir.write("invalid.json", "{\"model\": "), "WARN quillet_shared::classifier: failed to load tokenizer: "},
        {dir.write("latin1.json", "{\"x\": \"caf\xe9\"}"),
         "WARN quillet_shared::classifier: failed to load tokenizer: stream did not contain valid UTF-8"},
        // A file that is there but cannot be read is a warning too, never an abort.
        {dir.str(), "WARN quillet_shared::classifier: failed to load tokenizer: Is a directory (os error 21)"},
        {fifo, "WARN quillet_shared::classifier: failed to load tokenizer: " + fifo + " is not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tokenizer);
        const auto [c, logged] = make(model_file("classifier.onnx"), row.tokenizer);
        EXPECT_TRUE(c.session);
        EXPECT_FALSE(c.tokenizer);
        ASSERT_EQ(logged.size(), row.warning.empty() ? 1u : 2u);
        EXPECT_EQ(logged[0], "INFO quillet_shared::classifier: ONNX session loaded (CPU)");
        if (!row.warning.empty()) {
            EXPECT_THAT(logged[1], StartsWith(row.warning));
        }
    }
}

}  // namespace
