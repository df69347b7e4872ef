/*
 * Runs a zero-shot note classifier on ONNX Runtime. build_session creates the session, with CPU or
 * ROCm chosen. plan_zero_shot does the one-time work (label descriptions tokenized, output names
 * read, CPU memory info made) and stores each result, failures included. zero_shot then pairs the
 * tokenized text with every label's description and runs the model once per pair. The first float
 * of the "logits" output is taken as that label's score. zero_shot_winner picks the highest score
 * and gives its softmax share as the confidence. A failure in the plan is reported by each
 * zero_shot call, not when the plan is made.
 */
#include <quillet/file.hpp>
#include <quillet/log.hpp>
#include <quillet/zero_shot.hpp>

#include "ort_support.hpp"

#include <subword/tokenizer.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillet {
namespace {

constexpr std::string_view logits_name = "logits";
// Their order matches the order of the inputs array built in PairScorer::score: ids, then mask.
constexpr std::array<const char*, 2> input_names{"input_ids", "attention_mask"};

// For CPU, the memory arena is turned off; any other provider is registered as ROCm with
// zero-initialized options. build_session only logs a failure here.
Status register_provider(const OrtApi& api, OrtSessionOptions* options, ExecutionProvider provider) {
    if (provider == ExecutionProvider::cpu) return ort::check(api, api.DisableCpuMemArena(options));
    OrtROCMProviderOptions defaults{};  // the runtime's own ROCm defaults
    return ort::check(api, api.SessionOptionsAppendExecutionProvider_ROCM(options, &defaults));
}

// The outputs a run asks for: `logits` alone when the model has it; otherwise every
// output, so that such a model still runs and then fails by name.
struct RunOutputs {
    // `requested` points into these strings, so `names` must not grow after the pointers are
    // taken; moving the whole vector keeps its elements in place.
    std::vector<std::string> names;
    std::vector<const char*> requested;
    std::optional<std::size_t> logits;  // its place in `requested`
};

Result<RunOutputs> run_outputs(const OrtApi& api, const OrtSession& session) {
    std::size_t count = 0;
    if (auto ok = ort::check(api, api.SessionGetOutputCount(&session, &count)); !ok) return fail(ok.error());
    OrtAllocator* allocator = nullptr;
    if (auto ok = ort::check(api, api.GetAllocatorWithDefaultOptions(&allocator)); !ok) return fail(ok.error());
    RunOutputs outputs;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto ok = ort::check(api, api.SessionGetOutputName(&session, i, allocator, &name)); !ok)
            return fail(ok.error());
        // The name is copied before the runtime's allocation is freed; an error from the free is
        // ignored because the copy is already made.
        outputs.names.emplace_back(name);
        (void)ort::check(api, api.AllocatorFree(allocator, name));
    }
    const auto logits = std::ranges::find(outputs.names, logits_name);
    if (logits != outputs.names.end()) {
        outputs.requested.push_back(logits->c_str());
        // 0, because logits is the only requested output.
        outputs.logits = 0;
    } else {
        // Every output is requested and `logits` stays empty, so score fails after the run.
        for (const std::string& name : outputs.names) outputs.requested.push_back(name.c_str());
    }
    return outputs;
}

Result<ort::MemoryInfo> cpu_memory(const OrtApi& api) {
    OrtMemoryInfo* memory = nullptr;
    if (auto ok = ort::check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)); !ok)
        return fail(ok.error());
    return ort::MemoryInfo(memory, {&api});
}

// The first element of a float tensor, 0.0 when it has none.
Result<float> first_float(const OrtApi& api, const OrtValue& value) {
    int is_tensor = 0;
    if (auto ok = ort::check(api, api.IsTensor(&value, &is_tensor)); !ok) return fail(ok.error());
    if (!is_tensor) return fail("the output is not a tensor");
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    if (auto ok = ort::check(api, api.GetTensorTypeAndShape(&value, &raw_info)); !ok) return fail(ok.error());
    const ort::TensorInfo info(raw_info, {&api});
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (auto ok = ort::check(api, api.GetTensorElementType(info.get(), &type)); !ok) return fail(ok.error());
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail(fmt::format("the tensor holds element type {}, not 32-bit floats", static_cast<int>(type)));
    std::size_t count = 0;
    if (auto ok = ort::check(api, api.GetTensorShapeElementCount(info.get(), &count)); !ok) return fail(ok.error());
    // An empty tensor yields 0.0 rather than an error.
    if (count == 0) return 0.0f;
    void* data = nullptr;
    // The API takes a non-const value, but the data is only read.
    if (auto ok = ort::check(api, api.GetTensorMutableData(const_cast<OrtValue*>(&value), &data)); !ok)
        return fail(ok.error());
    // Only the first element is read; any further elements are ignored.
    return *static_cast<const float*>(data);
}

// A pair's token ids and attention mask, widened for the tensors.
struct PairInputs {
    std::vector<int64_t> ids;
    std::vector<int64_t> mask;
};

Result<PairInputs> pair_inputs(const subword::Tokenizer& tokenizer, const subword::Tokens& text,
                               const subword::Result<subword::Tokens>& description) {
    if (!description) return fail(fmt::format("tokenize: {}", description.error()));
    auto encoding = tokenizer.combine_pair(text, *description, true);
    if (!encoding) return fail(fmt::format("tokenize: {}", encoding.error()));
    // Widened element by element, since the tensors are declared INT64.
    return PairInputs{{encoding->ids.begin(), encoding->ids.end()},
                      {encoding->attention_mask.begin(), encoding->attention_mask.end()}};
}

// One label's run. The tensors borrow the pair's vectors, which outlive them.
struct PairScorer {
    // Borrowed from the plan and the caller, so they must outlive the scorer.
    const OrtApi& api;
    OrtSession& session;
    const OrtMemoryInfo& memory;
    const RunOutputs& outputs;
    // Both vectors are reused from one label to the next.
    std::vector<OrtValue*> raw_outputs;
    std::vector<ort::Value> results;

    Result<ort::Value> tensor(std::vector<int64_t>& data) {
        // A batch of one pair: shape [1, n] for n tokens.
        const std::array<int64_t, 2> shape{1, static_cast<int64_t>(data.size())};
        OrtValue* value = nullptr;
        // The tensor is built over `data` without a copy, so the vector must not be resized or
        // freed while the tensor is in use.
        if (auto ok = ort::check(api, api.CreateTensorWithDataAsOrtValue(
                                          &memory, data.data(), data.size() * sizeof(int64_t), shape.data(),
                                          shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
            !ok)
            return fail(ok.error());
        return ort::Value(value, {&api});
    }

    Result<float> score(PairInputs& pair) {
        auto ids_tensor = tensor(pair.ids);
        if (!ids_tensor) return fail(fmt::format("ids tensor: {}", ids_tensor.error().message()));
        auto mask_tensor = tensor(pair.mask);
        if (!mask_tensor) return fail(fmt::format("mask tensor: {}", mask_tensor.error().message()));

        const std::array<const OrtValue*, 2> inputs{ids_tensor->get(), mask_tensor->get()};
        // Null slots let the runtime allocate each output.
        raw_outputs.assign(outputs.requested.size(), nullptr);
        const Status ran = ort::check(api, api.Run(&session, nullptr, input_names.data(), inputs.data(),
                                                   inputs.size(), outputs.requested.data(),
                                                   outputs.requested.size(), raw_outputs.data()));
        results.clear();
        // Each output is wrapped before the run's status is checked, so any that were produced are
        // held even on failure. The clear above drops the previous label's outputs.
        for (OrtValue* value : raw_outputs) results.emplace_back(value, ort::Value::deleter_type{&api});
        if (!ran) return fail(fmt::format("run: {}", ran.error().message()));
        // A model with no "logits" output fails here, after it has run.
        if (!outputs.logits) return fail(fmt::format("no output named `{}`", logits_name));
        auto first = first_float(api, *results[*outputs.logits]);
        if (!first) return fail(fmt::format("extract logits: {}", first.error().message()));
        return *first;
    }
};

}  // namespace

Result<OnnxSession> build_session(const Path& model_path, ExecutionProvider provider) {
    auto runtime = onnx_runtime();
    if (!runtime) return fail(fmt::format("builder: {}", runtime.error().message()));
    const OrtApi& api = *runtime->api;
    OrtSessionOptions* raw_options = nullptr;
    if (auto ok = ort::check(api, api.CreateSessionOptions(&raw_options)); !ok)
        return fail(fmt::format("builder: {}", ok.error().message()));
    const ort::SessionOptions options(raw_options, {&api});
    // A provider that fails to register is only logged; the session is still created.
    if (auto registered = register_provider(api, options.get(), provider); !registered) {
        log::warn("ort", "execution provider {} not registered: {}",
                  provider == ExecutionProvider::rocm ? "ROCm" : "CPU", registered.error().message());
    }
    // The path is checked to be a regular file before it is handed to the runtime.
    if (auto regular = refuse_irregular_file(model_path); !regular)
        return fail(fmt::format("load: {}", regular.error().message()));
    OrtSession* session = nullptr;
    if (auto ok = ort::check(api, api.CreateSession(runtime->env, model_path.c_str(), options.get(), &session)); !ok)
        return fail(fmt::format("load: {}", ok.error().message()));
    return OnnxSession(session);
}

// The results of the one-time work, kept as Results so that zero_shot reports a failure on each
// call.
struct ZeroShotPlan {
    std::array<subword::Result<subword::Tokens>, ZERO_SHOT_LABELS.size()> labels;
    Result<RunOutputs> outputs;
    Result<ort::MemoryInfo> memory;
};

// Defined where ZeroShotPlan is complete, so that delete sees the full type.
void ZeroShotPlanDeleter::operator()(const ZeroShotPlan* plan) const { delete plan; }

ZeroShotPlanPtr plan_zero_shot(const OrtSession& session, const subword::Tokenizer& tokenizer) {
    auto plan = std::make_unique<ZeroShotPlan>();
    // If the runtime is unavailable, both outputs and memory record the same error.
    if (auto runtime = onnx_runtime()) {
        plan->outputs = run_outputs(*runtime->api, session);
        plan->memory = cpu_memory(*runtime->api);
    } else {
        plan->outputs = fail(runtime.error());
        plan->memory = fail(runtime.error());
    }
    // Each label description is tokenized once per plan, not once per note.
    for (std::size_t row = 0; row < ZERO_SHOT_LABELS.size(); ++row)
        plan->labels[row] = tokenizer.encode_text(ZERO_SHOT_LABELS[row].description);
    return ZeroShotPlanPtr(plan.release());
}

Result<ParsedNote> zero_shot(OrtSession& session, const subword::Tokenizer& tokenizer, const ZeroShotPlan& plan,
                             std::string_view text) {
    auto runtime = onnx_runtime();
    if (!runtime) return fail(fmt::format("run: {}", runtime.error().message()));
    if (!plan.outputs) return fail(fmt::format("run: {}", plan.outputs.error().message()));
    // A memory failure carries the prefix "ids tensor:", because the ids tensor is its first use.
    if (!plan.memory) return fail(fmt::format("ids tensor: {}", plan.memory.error().message()));
    // The text is the pair's first half for every label: encoded once, as the pair
    // encoding would before it reached the first label's description.
    auto text_tokens = tokenizer.encode_text(text);
    if (!text_tokens) return fail(fmt::format("tokenize: {}", text_tokens.error()));
    // Every pair is encoded before the first run, so that the runs follow one another
    // while the model's weights are still in the caches; a pair that could not be
    // encoded still ends the call only when its turn comes.
    std::array<Result<PairInputs>, ZERO_SHOT_LABELS.size()> pairs;
    for (std::size_t row = 0; row < ZERO_SHOT_LABELS.size(); ++row)
        pairs[row] = pair_inputs(tokenizer, *text_tokens, plan.labels[row]);
    PairScorer scorer{*runtime->api, session, **plan.memory, *plan.outputs, {}, {}};
    std::array<float, 5> scores{};
    for (std::size_t row = 0; row < ZERO_SHOT_LABELS.size(); ++row) {
        // Failures surface in row order: a pair's encoding error before that row's run error.
        if (!pairs[row]) return fail(std::move(pairs[row].error()));
        auto score = scorer.score(*pairs[row]);
        if (!score) return fail(std::move(score.error()));
        scores[row] = *score;
    }
    // The note keeps the whole text as its body, has no recurrence or time, and takes its type
    // from the winning label.
    const ZeroShotWinner winner = zero_shot_winner(scores);
    return ParsedNote{
        .body = std::string(text),
        .rrule = std::nullopt,
        .type = NoteType::parse(ZERO_SHOT_LABELS[winner.row].type_name),
        .time = std::nullopt,
        .confidence = winner.confidence,
    };
}

ZeroShotWinner zero_shot_winner(const std::array<float, 5>& s) {
    // Ties go to the later index, both here and in the loop, which also replaces on equality.
    std::size_t best = s[0] > s[1] ? 0 : 1;
    float m = s[best];
    for (std::size_t i = 2; i < s.size(); ++i) {
        if (!(m > s[i])) {
            best = i;
            m = s[i];
        }
    }
    // The largest non-NaN score is subtracted before exp so that it cannot overflow, and the
    // ratios stay the same.
    float top = -std::numeric_limits<float>::infinity();
    for (float score : s) {
        if (!std::isnan(score) && score > top) top = score;
    }
    std::array<float, 5> e{};
    float sum = 0.0f;
    for (std::size_t i = 0; i < s.size(); ++i) {
        e[i] = std::exp(s[i] - top);
        sum += e[i];
    }
    // For scores {1, 2, 0, 0, 0}, best is 1 and top is 2. The exponentials are about {0.368, 1,
    // 0.135, 0.135, 0.135}, with a sum of 1.774, so the confidence is about 0.564.
    return {best, e[best] / sum};
}

}  // namespace quillet
