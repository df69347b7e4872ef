#include <quillet/classifier.hpp>
#include <quillet/zero_shot.hpp>

#include "model_fixture.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using quillet::Classifier;
using quillet::NoteType;
using quillet::testing::model_file;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A classifier on one of the test models with the real runtime.
Classifier on_model(const std::string& name) {
    quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", quillet::testing::ort_library()}};
    Classifier c = Classifier::make("08:00", model_file(name), quillet::testing::test_tokenizer());
    EXPECT_TRUE(c.session && c.tokenizer) << name;
    return c;
}

// The softmax share of one of `at_gap` rows that score `gap` above the `at_zero`
// other rows.
double share(double gap, int at_gap, int at_zero) {
    return std::exp(gap) / (at_gap * std::exp(gap) + at_zero);
}

TEST(ZeroShotWinner, StrictComparisonsAndShiftedSoftmax) {
    struct Row {
        std::array<float, 5> scores;
        std::size_t row;
        double confidence;  // NaN: expected NaN
    };
    const std::vector<Row> rows = {
        {{1, 1, 1, 1, 1}, 4, 0.2},
        {{2, 2, 1, 1, 1}, 1, 1 / (2 + 3 * std::exp(-1.0))},
        {{3, 1, 1, 1, 1}, 0, share(2, 1, 4)},
        {{0, 3, 3, 0, 0}, 2, share(3, 2, 3)},
        {{1, 0, 0, 0, 5}, 4, 1 / (1 + std::exp(-4.0) + 3 * std::exp(-5.0))},
        // Shifted by the largest score, so large scores do not overflow.
        {{1000, 0, 0, 0, 0}, 0, 1.0},
        // A comparison with NaN lets the later row win; the sum then is NaN too.
        {{nan, 0, 0, 0, 0}, 4, nan},
        {{5, nan, 1, 1, 1}, 4, nan},
        {{0, 0, nan, 0, 0}, 4, nan},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.scores));
        const auto winner = quillet::zero_shot_winner(r.scores);
        EXPECT_EQ(winner.row, r.row);
        if (std::isnan(r.confidence)) {
            EXPECT_TRUE(std::isnan(winner.confidence));
        } else {
            EXPECT_NEAR(winner.confidence, r.confidence, 1e-6);
        }
    }
}

// In the keyword model a label's score is 1 + 2·k + |t|², k being the text's weight in
// that label's class: "buy" todo, "remind" reminder, "maybe" idea, "fact" note, "why"
// question; other words weigh nothing.
TEST(ZeroShot, TheTextsWordsSteerTheWinner) {
    const Classifier c = on_model("classifier.onnx");
    struct Row {
        std::string text;
        NoteType type;
        double confidence;
    };
    const std::vector<Row> rows = {
        {"buy milk", NoteType::todo(), share(2, 1, 4)},
        {"Remind me later", NoteType::reminder(), share(2, 1, 4)},
        {"maybe the sky", NoteType::idea(), share(2, 1, 4)},
        {"fact", NoteType::note(), share(2, 1, 4)},
        {"why blue", NoteType::question(), share(2, 1, 4)},
        {"buy buy", NoteType::todo(), share(4, 1, 4)},
        {"buy why", NoteType::question(), share(2, 2, 3)},  // tie: the later row
        {"the sky", NoteType::question(), 0.2},             // five equal scores
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto result = c.zero_shot(r.text);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->type, r.type);
        EXPECT_NEAR(result->confidence, r.confidence, 1e-6);
        EXPECT_EQ(result->body, r.text);
        EXPECT_FALSE(result->time || result->rrule);
    }
}

TEST(ZeroShot, BodyIsTheTextAsTyped) {
    const Classifier c = on_model("classifier.onnx");
    auto result = c.zero_shot("  buy milk \t");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "  buy milk \t");
    EXPECT_EQ(result->type, NoteType::todo());
}

TEST(ZeroShot, EmptyLogitsScoreZero) {
    auto result = on_model("empty_logits.onnx").zero_shot("buy milk");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->type, NoteType::question());
    EXPECT_FLOAT_EQ(result->confidence, 0.2f);
}

TEST(ZeroShot, ContractBreakingModelsFail) {
    auto no_logits = on_model("no_logits.onnx").zero_shot("buy milk");
    ASSERT_FALSE(no_logits);
    EXPECT_EQ(no_logits.error().message(), "no output named `logits`");

    // The short-context model accepts pairs of up to 32 tokens.
    const Classifier short_context = on_model("short_context.onnx");
    EXPECT_TRUE(short_context.zero_shot("buy milk"));
    std::string long_text_words;
    for (int i = 0; i < 30; ++i) long_text_words += "milk ";
    auto long_text = short_context.zero_shot(long_text_words);
    ASSERT_FALSE(long_text);
    EXPECT_THAT(long_text.error().message(), ::testing::StartsWith("run: "));
}

TEST(BuildSession, ModelFileErrorsAreLoadErrors) {
    quillet::testing::TempDir dir;
    quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", quillet::testing::ort_library()}};
    for (const std::string& path : {dir.write("classifier.onnx", "not a model"), dir.str() + "/missing.onnx"}) {
        auto session = quillet::build_session(path, quillet::ExecutionProvider::cpu);
        ASSERT_FALSE(session) << path;
        EXPECT_THAT(session.error().message(), ::testing::StartsWith("load: ")) << path;
    }
}

}  // namespace
