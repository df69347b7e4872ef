#pragma once
// Tier 2: a cross-encoder ONNX model scores the note text against five fixed label
// descriptions, one run per label; a softmax over the five scores is the confidence.
// Model contract: inputs `input_ids` and `attention_mask` (int64, [1, n]); output
// `logits` (float), whose first element is the pair's score.

#include <quillet/error.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/parser.hpp>
#include <quillet/paths.hpp>

#include <array>
#include <cstddef>
#include <string_view>

#include <memory>

namespace subword {
class Tokenizer;
}

namespace quillet {

struct ZeroShotLabel {
    std::string_view description;
    std::string_view type_name;
};

// The order is the order of inference and of the tie-break.
inline constexpr std::array<ZeroShotLabel, 5> ZERO_SHOT_LABELS{{
    {"This note is a task or action item to complete.", "todo"},
    {"This note is a reminder with a specific time or deadline.", "reminder"},
    {"This note is an idea, suggestion, or creative thought.", "idea"},
    {"This note is a general observation or piece of information.", "note"},
    {"This note is a question that needs an answer.", "question"},
}};

enum class ExecutionProvider { rocm, cpu };

// A session for the model file. Errors: "builder: {}" (the runtime could not be
// loaded or gave no session options) and "load: {}" (the model file). A provider the
// runtime refuses is logged under "ort" and the session runs on the default CPU one.
Result<OnnxSession> build_session(const Path& model_path, ExecutionProvider provider);

// What every classification with one session and tokenizer shares, prepared once: the
// label descriptions encoded, the output to ask the session for and the description of
// the input tensors' memory. A step that failed keeps its error, and the classification
// reports it where it would have met it.
struct ZeroShotPlan;
struct ZeroShotPlanDeleter {
    void operator()(const ZeroShotPlan* plan) const;
};
using ZeroShotPlanPtr = std::unique_ptr<const ZeroShotPlan, ZeroShotPlanDeleter>;
ZeroShotPlanPtr plan_zero_shot(const OrtSession& session, const subword::Tokenizer& tokenizer);

// Scores `text` (as typed, not trimmed) against every label: body = the text, the
// winning label's type, its softmax confidence, no time and no recurrence. The first
// failing run ends the call with its error. `plan` comes from `session` and `tokenizer`.
Result<ParsedNote> zero_shot(OrtSession& session, const subword::Tokenizer& tokenizer, const ZeroShotPlan& plan,
                             std::string_view text);

// The winner of five label scores: strict comparisons, so a tie or a NaN goes to the
// later row; the confidence is the softmax of the winner in 32-bit floats, shifted by
// the largest score that is not NaN.
struct ZeroShotWinner {
    std::size_t row = 0;
    float confidence = 0.0f;
    bool operator==(const ZeroShotWinner&) const = default;
};
ZeroShotWinner zero_shot_winner(const std::array<float, 5>& scores);

}  // namespace quillet
