// The rule parser runs on the main thread between Enter and the popup closing, and
// the prefix check on every keystroke: both must stay far below what a person notices.

#include <quillet/parser.hpp>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// 10,000 lines mixing prefixes, clock times, offsets, recurrences, plain notes and
// questions, with accented, CJK and emoji text; the same lines on every run.
std::vector<std::string> corpus() {
    constexpr std::array<std::string_view, 5> prefixes{"", "", "", "td: ", "  REM: "};
    constexpr std::array<std::string_view, 12> subjects{
        "call bob",
        "buy milk and eggs",
        "review the quarterly numbers",
        "maybe paint the hallway green",
        "why does the build take so long",
        "appeler \u00C9lo\u00EFse pour le caf\u00E9",
        "\u660E\u5929\u5F00\u4F1A\u8BA8\u8BBA\u9884\u7B97",
        "\U0001F382 birthday cake for Ana \U0001F389",
        "the red notebook is in the left drawer",
        "water the plants",
        "standup notes, action items, follow-ups",
        "could we move the meeting?",
    };
    constexpr std::array<std::string_view, 16> phrases{
        "",
        "",
        "",
        "at 5pm",
        "at 17:05",
        "in 20 minutes",
        "in a couple of hours",
        "tomorrow evening",
        "next friday",
        "tonight",
        "every day at 9am",
        "every weekday evening",
        "every monday at 10:30",
        "every week",
        "this morning",
        "in 3 days",
    };
    std::vector<std::string> lines;
    lines.reserve(10000);
    std::uint32_t state = 12345;
    const auto next = [&state](std::size_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (int i = 0; i < 10000; ++i) {
        const auto prefix = prefixes[next(prefixes.size())];
        const auto subject = subjects[next(subjects.size())];
        const auto phrase = phrases[next(phrases.size())];
        if (phrase.empty()) {
            lines.push_back(fmt::format("{}{}", prefix, subject));
        } else if (next(2) == 0) {
            lines.push_back(fmt::format("{}{} {}", prefix, subject, phrase));
        } else {
            lines.push_back(fmt::format("{}{} {}", prefix, phrase, subject));
        }
    }
    return lines;
}

void BM_ParseCorpus(benchmark::State& state) {
    const std::vector<std::string> lines = corpus();
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(quillet::parse_note(line, "08:00"));
        }
    }
    const auto parsed = state.iterations() * static_cast<std::int64_t>(lines.size());
    state.SetItemsProcessed(parsed);
    // Seconds per line ("u" in the report is microseconds).
    state.counters["per_line"] = benchmark::Counter(
        static_cast<double>(parsed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

void BM_CompilePatterns(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillet::compile_parser_patterns());
    }
}
BENCHMARK(BM_CompilePatterns)->Unit(benchmark::kMillisecond);

void BM_DetectPrefix(benchmark::State& state) {
    const std::string text = "  REM: call \u00C9lo\u00EFse tomorrow evening about the caf\u00E9";
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillet::detect_prefix(text));
    }
}
BENCHMARK(BM_DetectPrefix);

}  // namespace

int main(int argc, char** argv) {
    // What the first note of a process pays: the engine's own start-up and the compile.
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(&quillet::parser_patterns());
    const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - start;
    fmt::print("first compile in this process: {:.3f} ms\n", first.count());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
