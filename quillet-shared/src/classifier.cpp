/*
 * Builds the three-tier note classifier and runs it. make loads the ONNX session, trying ROCm
 * first when the runtime lists that provider and CPU otherwise, then loads the tokenizer and the
 * zero-shot plan only when a session exists; a missing file or a failed load is logged and leaves
 * that piece empty. classify runs the rule parser as Tier 1 and stops once its confidence reaches
 * 0.82. Otherwise it lays Tier 2's type and confidence over Tier 1's body, time and recurrence,
 * and asks Ollama only when it is configured and its threshold exceeds the confidence so far. A
 * failing later tier falls back to the result before it.
 */
#include <quillet/classifier.hpp>
#include <quillet/ai.hpp>
#include <quillet/file.hpp>
#include <quillet/log.hpp>
#include <quillet/path_text.hpp>
#include <quillet/text.hpp>
#include <quillet/zero_shot.hpp>

#include "ort_support.hpp"

#include <subword/tokenizer.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cerrno>
#include <vector>

namespace quillet {
namespace {

constexpr const char* target = "quillet_shared::classifier";

bool file_exists(const Path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// The runtime's execution providers; a failed query (the runtime did not load
// included) counts as an empty list.
std::vector<std::string> available_providers() {
    auto runtime = onnx_runtime();
    if (!runtime) return {};
    const OrtApi& api = *runtime->api;
    char** names = nullptr;
    int count = 0;
    // A failed query returns before the release call, so the names are released only after the
    // runtime has filled them.
    if (!ort::check(api, api.GetAvailableProviders(&names, &count))) return {};
    std::vector<std::string> providers(names, names + count);
    (void)ort::check(api, api.ReleaseAvailableProviders(names, count));
    return providers;
}

void load_session(Classifier& c) {
    if (!file_exists(c.model_path)) {
        log::warn(target, "model not found at {}; Tier 2 disabled", plain_path(c.model_path));
        return;
    }
    const auto providers = available_providers();
    if (std::ranges::find(providers, "ROCMExecutionProvider") != providers.end()) {
        auto rocm = build_session(c.model_path, ExecutionProvider::rocm);
        if (rocm) {
            log::info(target, "ONNX session loaded (ROCm iGPU)");
            c.session = std::move(*rocm);
            // on_cpu is changed only on this path; the CPU path leaves it at its default.
            c.on_cpu = false;
            return;
        }
        log::debug(target, "ROCm EP unavailable: {}; trying CPU", rocm.error().message());
    }
    auto cpu = build_session(c.model_path, ExecutionProvider::cpu);
    if (!cpu) {
        log::warn(target, "failed to load ONNX session: {}; Tier 2 disabled", cpu.error().message());
        return;
    }
    log::info(target, "ONNX session loaded (CPU)");
    c.session = std::move(*cpu);
}

void load_tokenizer(Classifier& c, const Path& tokenizer_path) {
    // Without a session no tokenizer is loaded and no plan is made, so one missing piece disables
    // Tier 2 as a whole.
    if (!file_exists(tokenizer_path) || !c.session) return;
    auto loaded = [&]() -> Result<subword::Tokenizer> {
        auto json = read_text_file(tokenizer_path);
        if (!json) return fail(std::move(json.error()));
        auto built = subword::Tokenizer::from_json(*json);
        if (!built) return fail(std::move(built.error()));
        return std::move(*built);
    };
    auto tokenizer = loaded();
    if (!tokenizer) {
        log::warn(target, "failed to load tokenizer: {}", tokenizer.error().message());
        return;
    }
    // Held through a pointer, so moving the Classifier leaves the tokenizer, which the plan is
    // built from, at the same address.
    c.tokenizer = std::make_unique<subword::Tokenizer>(std::move(*tokenizer));
    c.plan = plan_zero_shot(*c.session, *c.tokenizer);
}

}  // namespace

// Defined here, where subword::Tokenizer is a complete type, because destroying the unique_ptr
// member needs the full type.
Classifier::Classifier() = default;
Classifier::Classifier(Classifier&&) noexcept = default;
Classifier& Classifier::operator=(Classifier&&) noexcept = default;
Classifier::~Classifier() = default;

Classifier Classifier::make(std::string default_morning, Path model_path, const Path& tokenizer_path) {
    Classifier c;
    c.default_morning = std::move(default_morning);
    c.model_path = std::move(model_path);
    load_session(c);
    load_tokenizer(c, tokenizer_path);
    return c;
}

Result<ParsedNote> Classifier::zero_shot(std::string_view text) const {
    // Callers must first check that the session and tokenizer are loaded, as after_tier2 does.
    assert(session && tokenizer && plan);
    return quillet::zero_shot(*session, *tokenizer, *plan, text);
}

namespace {

// Tier 1 alone is kept at this value or above: 0.82 is accepted, while 0.81 goes on to Tier 2.
constexpr float TIER1_ACCEPTANCE = 0.82f;

// "{:.2}" of a confidence as the log lines show it, NaN included.
std::string two_decimals(float value) {
    // Spelled out so the log shows "NaN" whatever fmt would print for it.
    if (std::isnan(value)) return "NaN";
    return fmt::format("{:.2f}", value);
}

// Tier 2's type and confidence on Tier 1's body, time and recurrence; Tier 1's result
// when Tier 2 is not loaded or fails.
ParsedNote after_tier2(const Classifier& c, std::string_view text, const ParsedNote& tier1) {
    if (!c.session || !c.tokenizer) return tier1;
    auto tier2 = c.zero_shot(text);
    if (!tier2) {
        log::warn(target, "Tier 2 inference failed: {}; using Tier 1 result", tier2.error().message());
        return tier1;
    }
    log::debug(target, "Tier 2: {} conf={}", tier2->type.debug_name(), two_decimals(tier2->confidence));
    ParsedNote so_far = tier1;
    so_far.type = std::move(tier2->type);
    so_far.confidence = tier2->confidence;
    return so_far;
}

}  // namespace

// A NaN confidence compares false, so it never passes Tier 1.
bool tier1_accepts(float confidence) { return confidence >= TIER1_ACCEPTANCE; }

// The comparison is strict: with threshold 0.6 and confidence 0.6 Tier 3 is skipped, and a NaN
// confidence skips it as well.
bool tier3_wanted(float threshold, float confidence) { return threshold > confidence; }

Classifier Classifier::with_ollama(const OllamaConfig& config) && {
    // A disabled config clears any Ollama setting made earlier instead of keeping it.
    ollama = config.enabled ? std::optional(config) : std::nullopt;
    return std::move(*this);
}

ParsedNote Classifier::classify(std::string_view text) const { return classify(text, now_utc()); }

ParsedNote Classifier::classify(std::string_view text, Instant now) const {
    ParsedNote tier1 = parse_note(text, default_morning, now);
    log::debug(target, "Tier 1: {} conf={}", tier1.type.debug_name(), two_decimals(tier1.confidence));
    if (tier1_accepts(tier1.confidence)) return tier1;

    ParsedNote so_far = after_tier2(*this, text, tier1);
    if (!ollama || !tier3_wanted(ollama->confidence_threshold, so_far.confidence)) return so_far;
    log::debug(target, "Tier 2 confidence {} < threshold {}; trying Tier 3", two_decimals(so_far.confidence),
               two_decimals(ollama->confidence_threshold));
    OllamaClient client = OllamaClient::make(*ollama);
    // Passing the abandon flag lets a request that is given up while the process ends be logged at
    // debug level instead of as a warning.
    client.abandon = ollama_abandon;
    return client.classify(text, so_far);
}

}  // namespace quillet
