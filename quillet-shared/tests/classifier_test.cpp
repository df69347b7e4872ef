#include <quillet/classifier.hpp>

#include "model_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using quillet::Classifier;
using quillet::NoteType;
using quillet::OllamaConfig;
using quillet::ParsedNote;
using quillet::testing::HttpReply;
using quillet::testing::HttpServer;
using quillet::testing::model_file;
using quillet::testing::own_lines;
using ::testing::ElementsAre;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// In the test model "milk buy" is a todo and "the sky" ties all five labels (question,
// 0.2); Tier 1 sees both as plain notes (0.45), since "buy" ends the text.
class ClassifierTiers : public ::testing::Test {
protected:
    quillet::testing::TempHome home;
    quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", quillet::testing::ort_library()}};
    HttpServer ollama;

    OllamaConfig tier3(float threshold, bool enabled = true) const {
        OllamaConfig config;
        config.endpoint = ollama.url();
        config.model = "m";
        config.confidence_threshold = threshold;
        config.enabled = enabled;
        return config;
    }

    Classifier with_model(const OllamaConfig& config) const {
        return Classifier::make("08:00", model_file("classifier.onnx"), quillet::testing::test_tokenizer())
            .with_ollama(config);
    }
    Classifier without_model(const OllamaConfig& config) const {
        return Classifier::make("08:00", (home.home() / "missing.onnx").string(), "missing.json").with_ollama(config);
    }

    // The model's answer to the next Tier 3 request.
    void answer(const std::string& response) {
        ollama.enqueue(HttpReply::json(R"({"response":)" + nlohmann::json(response).dump() + R"(,"done":true})"));
    }

    std::pair<ParsedNote, std::vector<std::string>> classify(const Classifier& c, const std::string& text) const {
        quillet::log::Capture capture;
        ParsedNote result = c.classify(text);
        std::vector<std::string> lines;
        for (const auto& line : own_lines(capture.records()))
            if (!line.starts_with("INFO quillet_shared::ai")) lines.push_back(line);
        return {std::move(result), lines};
    }
};

TEST_F(ClassifierTiers, SureRulesStopAtTier1) {
    const Classifier c = with_model(tier3(1.5f));  // would ask Tier 3 for anything below 1.5
    for (const std::string text : {"td: milk buy", "call bob", "why is the sky blue", "maybe paint it"}) {
        SCOPED_TRACE(text);
        auto [result, lines] = classify(c, text);
        EXPECT_EQ(result, quillet::parse_note(text, "08:00"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], ::testing::StartsWith("DEBUG quillet_shared::classifier: Tier 1: "));
    }
    EXPECT_TRUE(ollama.requests().empty());
}

TEST_F(ClassifierTiers, PlainNoteGoesToTier2ThenTier3) {
    answer(R"({"type": "idea", "body": "The sky, maybe", "confidence": 0.7})");
    // A leading space: Tier 1 trims it, so the model may not reword the body.
    auto [result, lines] = classify(with_model(tier3(0.6f)), " the sky");
    EXPECT_THAT(lines, ElementsAre("DEBUG quillet_shared::classifier: Tier 1: Note conf=0.45",
                                   "DEBUG quillet_shared::classifier: Tier 2: Question conf=0.20",
                                   "DEBUG quillet_shared::classifier: Tier 2 confidence 0.20 < threshold 0.60; "
                                   "trying Tier 3"));
    EXPECT_EQ(result.body, "the sky");
    EXPECT_EQ(result.type, NoteType::idea());
    EXPECT_FLOAT_EQ(result.confidence, 0.7f);
    EXPECT_FALSE(result.time || result.rrule);
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_NE(ollama.requests()[0].body.find(R"(Note: \" the sky\")"), std::string::npos) << "the text as typed";
}

TEST_F(ClassifierTiers, Tier2ResultTakesTypeAndConfidenceOnTier1sBody) {
    auto [result, lines] = classify(with_model(tier3(0.6f, false)), "  milk buy\t");
    EXPECT_EQ(result.body, "milk buy");
    EXPECT_EQ(result.type, NoteType::todo());
    EXPECT_GT(result.confidence, 0.6f);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(ollama.requests().empty());
}

TEST_F(ClassifierTiers, Tier3IsAskedOnlyBelowTheThreshold) {
    // The confidence Tier 2 reaches for the text, with Tier 3 out of the way.
    const float tier2 = classify(with_model(tier3(0.0f)), "milk buy").first.confidence;
    struct Case {
        std::string name;
        bool model;
        OllamaConfig config;
        bool asked;
    };
    const Case cases[] = {
        {"equal to Tier 2", true, tier3(tier2), false},
        {"just above Tier 2", true, tier3(std::nextafter(tier2, 1.0f)), true},
        {"no model: equal to Tier 1", false, tier3(0.45f), false},
        {"no model: default threshold", false, tier3(0.6f), true},
        {"threshold 0", false, tier3(0.0f), false},
        {"threshold above 1", true, tier3(1.5f), true},
        {"disabled", false, tier3(1.5f, false), false},
        {"NaN threshold", false, tier3(NaN), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = ollama.requests().size();
        answer(R"({"type": "todo", "confidence": 1})");  // left queued when not asked
        const Classifier classifier = c.model ? with_model(c.config) : without_model(c.config);
        auto [result, lines] = classify(classifier, "milk buy");
        EXPECT_EQ(ollama.requests().size() - before, c.asked ? 1u : 0u);
        EXPECT_EQ(result.confidence == 1.0f, c.asked);
    }
}

TEST_F(ClassifierTiers, NoModelShowsTier1ConfidenceAsTheTier2One) {
    answer("no idea");
    auto [result, lines] = classify(without_model(tier3(0.6f)), "the sky");
    EXPECT_THAT(lines, ElementsAre("DEBUG quillet_shared::classifier: Tier 1: Note conf=0.45",
                                   "DEBUG quillet_shared::classifier: Tier 2 confidence 0.45 < threshold 0.60; "
                                   "trying Tier 3",
                                   "WARN quillet_shared::ai: Tier 3 (Ollama) unavailable: no JSON object found in "
                                   "response \u2014 raw: no idea; using Tier 2 result"));
    EXPECT_EQ(result, quillet::parse_note("the sky", "08:00"));
}

TEST_F(ClassifierTiers, FailingTier2LeavesTier1ForTheTier3Test) {
    const Classifier c = Classifier::make("08:00", model_file("no_logits.onnx"), quillet::testing::test_tokenizer())
                             .with_ollama(tier3(0.5f));
    ASSERT_TRUE(c.session && c.tokenizer);
    answer(R"({"type": "note"})");
    auto [result, lines] = classify(c, " the sky ");
    EXPECT_THAT(lines,
                ElementsAre("DEBUG quillet_shared::classifier: Tier 1: Note conf=0.45",
                            "WARN quillet_shared::classifier: Tier 2 inference failed: no output named `logits`; "
                            "using Tier 1 result",
                            "DEBUG quillet_shared::classifier: Tier 2 confidence 0.45 < threshold 0.50; trying Tier 3"));
    EXPECT_FLOAT_EQ(result.confidence, 0.75f);
    EXPECT_EQ(result.body, "the sky");
}

TEST_F(ClassifierTiers, WithOllamaKeepsOnlyAnEnabledConfig) {
    Classifier c = without_model(tier3(0.6f));
    ASSERT_TRUE(c.ollama);
    EXPECT_EQ(*c.ollama, tier3(0.6f));
    c = std::move(c).with_ollama(tier3(0.6f, false));
    EXPECT_FALSE(c.ollama);
}

TEST(ClassifierThresholds, ComparedAsFloatsAndNaNNeverPasses) {
    EXPECT_TRUE(quillet::tier1_accepts(0.82f));
    EXPECT_FALSE(quillet::tier1_accepts(std::nextafter(0.82f, 0.0f)));
    EXPECT_FALSE(quillet::tier1_accepts(NaN));

    const std::tuple<float, float, bool> tier3[] = {
        {0.6f, 0.45f, true}, {0.6f, 0.6f, false}, {0.0f, 0.0f, false}, {1.5f, 1.0f, true},
        {NaN, 0.1f, false},  {0.6f, NaN, false},
    };
    for (const auto& [threshold, confidence, wanted] : tier3)
        EXPECT_EQ(quillet::tier3_wanted(threshold, confidence), wanted) << threshold << " " << confidence;
}

}  // namespace
