#pragma once
// The three-tier classifier: rules, the zero-shot model, the language model. One is
// built per classification (or per status report) and dropped after it.
// Log target "quillet_shared::classifier".

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/parser.hpp>
#include <quillet/paths.hpp>
#include <quillet/zero_shot.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace subword {
class Tokenizer;
}

namespace quillet {

// Invariants: no tokenizer without a session; `plan` exactly with `tokenizer`;
// `on_cpu` whenever there is no session; `ollama` only with `enabled` true.
struct Classifier {
    std::unique_ptr<subword::Tokenizer> tokenizer;  // null: none
    ZeroShotPlanPtr plan;                           // with `tokenizer`: what every run shares
    Path model_path;                                // as given, loaded or not
    std::string default_morning;                    // "HH:MM", for the rule parser
    OnnxSession session;                            // null: Tier 2 disabled
    std::optional<OllamaConfig> ollama;             // none: Tier 3 disabled
    bool on_cpu = true;                             // false only on the ROCm provider
    const std::atomic<bool>* ollama_abandon = nullptr;  // a Tier 3 request is given up once true

    // Loads Tier 2 (session on ROCm when the runtime offers it, else the CPU, then the
    // tokenizer) and logs why whatever is missing is missing. Never fails.
    static Classifier make(std::string default_morning, Path model_path, const Path& tokenizer_path);

    // Tier 2 alone; needs `session` and `tokenizer`.
    Result<ParsedNote> zero_shot(std::string_view text) const;

    // This classifier with Tier 3 set to a copy of `config` when it is enabled, and
    // with Tier 3 disabled otherwise (whatever was set before).
    Classifier with_ollama(const OllamaConfig& config) &&;

    // `text` as typed (not trimmed) through Tier 1, then Tier 2 and Tier 3 while the
    // result is not sure enough. Never fails: a failing tier is logged and the earlier
    // result stands. Changes nothing in the classifier. The first form reads the clock
    // once; the second takes the "now" of every time rule.
    ParsedNote classify(std::string_view text) const;
    ParsedNote classify(std::string_view text, Instant now) const;

    Classifier();
    Classifier(Classifier&&) noexcept;
    Classifier& operator=(Classifier&&) noexcept;
    ~Classifier();
};

// The two thresholds, compared as 32-bit floats; a NaN is never sure and never asks.
// Tier 1's result is final from 0.82 up.
bool tier1_accepts(float confidence);
// Tier 3 is asked only below the configured threshold.
bool tier3_wanted(float threshold, float confidence);

}  // namespace quillet
