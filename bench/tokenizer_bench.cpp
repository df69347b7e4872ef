// Pairs per second encoding the tokenizer fixtures' corpus, and load time, for each
// tokenizer file under subword/tests/data/tokenizers and each *.json in the folder that
// SUBWORD_BENCH_DIR names (full-size files: subword/tests/reference/make_fixtures.js
// --bench writes them; bench_reference.js measures the reference on the same files).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <subword/tokenizer.hpp>

namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // The whole stream buffer is copied in one insertion; binary mode keeps the bytes unchanged.
    s << in.rdbuf();
    return s.str();
}

Pairs corpus() {
    // Each entry of corpus.json's "pairs" array is a two-element array: the first text and the
    // second text of a pair.
    auto doc = nlohmann::json::parse(read_all(fs::path(QUILLET_SOURCE_DIR) / "subword/tests/data/corpus.json"));
    Pairs pairs;
    for (const auto& p : doc["pairs"]) pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    return pairs;
}

std::vector<fs::path> tokenizer_files() {
    std::vector<fs::path> files;
    auto add_folder = [&](const fs::path& folder) {
        // The error_code overload means a missing or unreadable folder adds no files instead of
        // throwing.
        std::error_code ec;
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().extension() == ".json") found.push_back(entry.path());
        // Sorting each folder separately gives a stable order of registration, with the fixtures
        // first and the SUBWORD_BENCH_DIR files after them.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    };
    add_folder(fs::path(QUILLET_SOURCE_DIR) / "subword/tests/data/tokenizers");
    if (const char* extra = std::getenv("SUBWORD_BENCH_DIR")) add_folder(extra);
    return files;
}

void encode_corpus(benchmark::State& state, const fs::path& file, const Pairs& pairs) {
    auto tokenizer = subword::Tokenizer::from_file(file.string());
    if (!tokenizer) {
        state.SkipWithError(tokenizer.error().c_str());
        return;
    }
    // Tokens accumulate over all iterations, so tokens/pair divides by iterations times pairs. A
    // failed encoding adds no tokens but still counts in that denominator.
    std::size_t tokens = 0;
    for (auto _ : state) {
        for (const auto& [first, second] : pairs) {
            auto e = tokenizer->encode_pair(first, second, true);
            if (e) tokens += e->ids.size();
            benchmark::DoNotOptimize(e);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
    state.counters["tokens/pair"] = static_cast<double>(tokens) / static_cast<double>(state.iterations() * pairs.size());
}

void load(benchmark::State& state, const fs::path& file) {
    // The file is read once outside the loop, so the timing covers only parsing and building the
    // tokenizer, not the disk.
    std::string text = read_all(file);
    for (auto _ : state) {
        auto tokenizer = subword::Tokenizer::from_json(text);
        if (!tokenizer) {
            state.SkipWithError(tokenizer.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(tokenizer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The corpus is read once and serves every registered encode benchmark.
    static const Pairs pairs = corpus();
    static const std::vector<fs::path> files = tokenizer_files();
    for (const fs::path& file : files) {
        std::string name = file.stem().string();
        // The benchmark name comes from the file's stem, so bert.json registers
        // "encode_pairs/bert". Registering before Initialize lets --benchmark_filter match these
        // names.
        benchmark::RegisterBenchmark(("encode_pairs/" + name).c_str(), encode_corpus, file, pairs)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("load/" + name).c_str(), load, file)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
