// Tier 2 costs: building a classifier (session and tokenizer) and one zero-shot
// classification, on the tiny test model and on a model of realistic size (an embedding
// table of 30,522 x 384 and three dense layers, random weights, a 30,522-token
// WordPiece vocabulary) made on first run by the test models' script. FiveRuns is the
// floor: the five Run calls alone on prepared tensors; Overhead runs a classification
// and those five calls in turn and reports what our code (tokenizing, tensors, copies)
// adds to them.
//
//   QUILLET_BENCH_MODEL_DIR  where the large model is made/kept (default /tmp/quillet-zero-shot-bench)
//   ORT_DYLIB_PATH           the runtime (default: the bootstrapped library in .deps)
#include <quillet/classifier.hpp>
#include <quillet/log.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/zero_shot.hpp>

#include <subword/tokenizer.hpp>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

const std::string data_dir = QUILLET_SOURCE_DIR "/quillet-shared/tests/data/model";
constexpr const char* text = "maybe buy milk for the party tomorrow";

struct ModelFiles {
    std::string model, tokenizer;
};

ModelFiles small_model() { return {data_dir + "/classifier.onnx", data_dir + "/tokenizer.json"}; }

ModelFiles large_model() {
    const char* dir_env = std::getenv("QUILLET_BENCH_MODEL_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp/quillet-zero-shot-bench";
    ModelFiles files{dir + "/large_classifier.onnx", dir + "/large_tokenizer.json"};
    if (std::filesystem::exists(files.model) && std::filesystem::exists(files.tokenizer)) return files;
    std::filesystem::create_directories(dir);
    const std::string script = data_dir + "/make_models.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--large", dir.c_str(), nullptr};
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                      nullptr, &status, &error) ||
        !g_spawn_check_wait_status(status, &error)) {
        std::string message = error ? error->message : "make_models.py failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    return files;
}

const ModelFiles& files_for(const benchmark::State& state) {
    static const ModelFiles small = small_model();
    if (state.range(0) == 0) return small;
    static const ModelFiles large = large_model();
    return large;
}

void use_bootstrapped_runtime() {
    setenv("ORT_DYLIB_PATH", QUILLET_SOURCE_DIR "/.deps/onnxruntime/libonnxruntime.so.1", 0);
}

quillet::Classifier classifier_for(const benchmark::State& state) {
    const ModelFiles& files = files_for(state);
    quillet::log::Capture quiet;
    quillet::Classifier c = quillet::Classifier::make("08:00", files.model, files.tokenizer);
    if (!c.session || !c.tokenizer) throw std::runtime_error("the model did not load: " + files.model);
    return c;
}

void ClassifierMake(benchmark::State& state) {
    const ModelFiles& files = files_for(state);
    quillet::log::Capture quiet;
    for (auto _ : state) {
        quillet::Classifier c = quillet::Classifier::make("08:00", files.model, files.tokenizer);
        benchmark::DoNotOptimize(c.session.get());
    }
}

void ZeroShot(benchmark::State& state) {
    const quillet::Classifier c = classifier_for(state);
    for (auto _ : state) {
        auto result = c.zero_shot(text);
        if (!result) state.SkipWithError(result.error().message().c_str());
        benchmark::DoNotOptimize(result);
    }
}

// The tokenizing of one classification: the text once, then the five pairs with the
// label descriptions encoded beforehand (as the classifier holds them).
void Tokenize(benchmark::State& state) {
    const quillet::Classifier c = classifier_for(state);
    std::vector<subword::Tokens> labels;
    for (const auto& label : quillet::ZERO_SHOT_LABELS)
        labels.push_back(c.tokenizer->encode_text(label.description).value());
    for (auto _ : state) {
        const auto tokens = c.tokenizer->encode_text(text).value();
        for (const subword::Tokens& label : labels) {
            auto encoding = c.tokenizer->combine_pair(tokens, label, true);
            benchmark::DoNotOptimize(encoding);
        }
    }
}

// The same five pairs encoded whole, each text anew every time.
void TokenizeWhole(benchmark::State& state) {
    const quillet::Classifier c = classifier_for(state);
    for (auto _ : state) {
        for (const auto& label : quillet::ZERO_SHOT_LABELS) {
            auto encoding = c.tokenizer->encode_pair(text, label.description, true);
            benchmark::DoNotOptimize(encoding);
        }
    }
}

// The five pairs as tensors made once, for timing the Run calls alone.
class PreparedRuns {
public:
    explicit PreparedRuns(const quillet::Classifier& c) : c_(c), api_(*quillet::onnx_runtime()->api) {
        if (api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_))
            throw std::runtime_error("memory info");
        for (const auto& label : quillet::ZERO_SHOT_LABELS) {
            const auto encoding = c.tokenizer->encode_pair(text, label.description, true).value();
            ids_.emplace_back(encoding.ids.begin(), encoding.ids.end());
            masks_.emplace_back(encoding.attention_mask.begin(), encoding.attention_mask.end());
        }
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            const std::array<int64_t, 2> shape{1, static_cast<int64_t>(ids_[i].size())};
            std::array<OrtValue*, 2> pair{};
            if (api_.CreateTensorWithDataAsOrtValue(memory_, ids_[i].data(), ids_[i].size() * 8, shape.data(), 2,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &pair[0]) ||
                api_.CreateTensorWithDataAsOrtValue(memory_, masks_[i].data(), masks_[i].size() * 8, shape.data(), 2,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &pair[1]))
                throw std::runtime_error("tensor");
            inputs_.push_back(pair);
        }
    }
    ~PreparedRuns() {
        for (auto& pair : inputs_) {
            api_.ReleaseValue(pair[0]);
            api_.ReleaseValue(pair[1]);
        }
        api_.ReleaseMemoryInfo(memory_);
    }
    PreparedRuns(const PreparedRuns&) = delete;
    PreparedRuns& operator=(const PreparedRuns&) = delete;

    // The five Run calls; false when one fails.
    bool run() {
        const char* input_names[] = {"input_ids", "attention_mask"};
        const char* output_names[] = {"logits"};
        bool ok = true;
        for (auto& pair : inputs_) {
            OrtValue* output = nullptr;
            if (OrtStatus* status = api_.Run(c_.session.get(), nullptr, input_names, pair.data(), 2, output_names, 1,
                                             &output)) {
                api_.ReleaseStatus(status);
                ok = false;
            }
            api_.ReleaseValue(output);
        }
        return ok;
    }

private:
    const quillet::Classifier& c_;
    const OrtApi& api_;
    OrtMemoryInfo* memory_ = nullptr;
    std::vector<std::vector<int64_t>> ids_, masks_;
    std::vector<std::array<OrtValue*, 2>> inputs_;
};

// The five Run calls alone, on tensors made before timing starts.
void FiveRuns(benchmark::State& state) {
    const quillet::Classifier c = classifier_for(state);
    PreparedRuns runs(c);
    for (auto _ : state) {
        if (!runs.run()) state.SkipWithError("run failed");
    }
}

// One classification and the five bare Run calls in turn, so that both see the same
// machine; the counters give each one's mean and what the classification adds.
void Overhead(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const quillet::Classifier c = classifier_for(state);
    PreparedRuns runs(c);
    clock::duration classifying{}, running{};
    for (auto _ : state) {
        const auto start = clock::now();
        auto result = c.zero_shot(text);
        const auto middle = clock::now();
        const bool ran = runs.run();
        const auto end = clock::now();
        if (!result || !ran) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(result);
        classifying += middle - start;
        running += end - middle;
    }
    const double n = static_cast<double>(state.iterations());
    const double zero_shot_us = std::chrono::duration<double, std::micro>(classifying).count() / n;
    const double five_runs_us = std::chrono::duration<double, std::micro>(running).count() / n;
    state.counters["zero_shot_us"] = zero_shot_us;
    state.counters["five_runs_us"] = five_runs_us;
    state.counters["added_pct"] = 100.0 * (zero_shot_us - five_runs_us) / five_runs_us;
}

// Argument 0: the test model; 1: the model of realistic size.
BENCHMARK(ClassifierMake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeroShot)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(FiveRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Overhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(TokenizeWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    use_bootstrapped_runtime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
