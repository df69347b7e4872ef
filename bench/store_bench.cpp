// The note store on files of 1,000, 20,000 and 100,000 realistic notes: load, find (the
// last note), update (one note) and append, with the heap's high-water mark per operation.
//
//   store_bench                      the benchmarks (files kept in $TMPDIR/quillet-store-bench)
//   store_bench --load-once FILE     one load, then the notes' count and peak RSS, for
//                                    comparing with `jq -c . FILE` under /usr/bin/time

#include <quillet/log.hpp>
#include <quillet/store.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <random>

// ---- heap accounting: every allocation of the process passes through here ----

namespace {
// Counted only while `counting` is on, so the timed loops pay nothing for it.
std::atomic<bool> counting{false};
// Bytes held by blocks counted since the last reset, measured with malloc_usable_size rather than
// the requested size, so a request that glibc rounds up is counted at its rounded size.
std::atomic<long long> heap_now{0};
// The highest value heap_now has reached since the last reset; count_heap and load_once report it
// in MiB.
std::atomic<long long> heap_peak{0};

// A zero-byte request is turned into one byte so that every `new` returns a distinct non-null
// pointer, and a failed malloc throws as operator new must.
void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed)) {
        const auto usable = static_cast<long long>(malloc_usable_size(p));
        // fetch_add returns the value before the addition, so adding `usable` again gives the
        // level that includes this block.
        const long long now = heap_now.fetch_add(usable) + usable;
        long long peak = heap_peak.load();
        // On failure compare_exchange_weak reloads `peak`, so the loop ends once the store
        // succeeds or another thread has already raised the peak to at least `now`.
        while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}
void counted_free(void* p) {
    if (!p) return;
    // The usable size has to be read before free, while the block still belongs to the process.
    if (counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

// Replacing the global forms sends every C++ allocation of the process through the counters; the
// sized deletes ignore their size argument and use the usable size, so an allocation and its
// release always count the same amount.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quillet::Note;
using quillet::NoteType;
using quillet::Store;

// Notes as people write them: short to medium bodies, some non-ASCII, a third with a
// time, a few recurring, snoozed, done or tagged.
Note realistic_note(std::mt19937_64& random, std::size_t index) {
    // Words drawn uniformly; a few are non-ASCII or carry punctuation, so bodies are not plain
    // ASCII.
    static const char* const words[] = {"call", "mum", "about", "the", "dentist", "buy", "oat", "milk",
                                        "idea:", "a", "tiny", "desk", "lamp", "Käse", "für", "Montag",
                                        "review", "pull", "request", "#42", "water", "plants", "book",
                                        "flights", "to", "Lisbon", "why", "is", "the", "build", "slow?"};
    // Both bounds are inclusive: a body has 3 to 16 words, and `percent(random) < 35` holds for 35
    // of the 100 values.
    std::uniform_int_distribution<int> word_count(3, 16), word(0, std::size(words) - 1), percent(0, 99);
    std::string body;
    for (int i = 0, n = word_count(random); i < n; ++i) {
        if (i > 0) body += ' ';
        body += words[word(random)];
    }
    static const NoteType types[] = {NoteType::todo(), NoteType::reminder(), NoteType::idea(),
                                     NoteType::note(), NoteType::question()};
    // Each note is created 7 minutes after the one before it, counted from the fixed start day,
    // plus a random fraction of a second; index 100 falls 700 minutes, or 11 h 40 min, after that
    // day's midnight.
    const auto created = quillet::Instant{sys_days{2026y / 1 / 1}} + minutes{index * 7} + nanoseconds{random() % 1'000'000'000};
    // The type cycles by index through the five kinds, and the third argument cycles through the
    // strings "1" to "9".
    Note note = Note::make(std::move(body), types[index % 5], std::to_string(1 + index % 9), created);
    if (percent(random) < 35) note.time = created + hours{1 + random() % 72};
    if (percent(random) < 5) note.rrule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
    // Only notes that received a time can be snoozed, so about 15% of the 35% with a time, roughly
    // 5% of all notes, are snoozed.
    if (note.time && percent(random) < 15) note.snoozed_until = *note.time + 15min;
    if (percent(random) < 30) note.mark_done(created + hours{2});
    if (percent(random) < 10) note.tags = {"home", "errand"};
    return note;
}

fs::path bench_folder() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return fs::path(tmp && *tmp ? tmp : "/tmp") / "quillet-store-bench";
}

// The file of `count` notes (written once, kept for the jq comparison) and its last id.
struct Fixture {
    fs::path file;
    std::string last_id;
    std::string middle_id;
};

// The static map caches one fixture per count, so each file is generated and written once per
// process. The generator is seeded with the count, so a given size yields the same notes on every
// run.
const Fixture& fixture(std::size_t count) {
    static std::map<std::size_t, Fixture> made;
    if (auto found = made.find(count); found != made.end()) return found->second;
    std::mt19937_64 random(count);
    std::vector<Note> notes;
    notes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) notes.push_back(realistic_note(random, i));
    const fs::path folder = bench_folder() / std::to_string(count);
    fs::create_directories(folder);
    const fs::path file = folder / "notes.jsonl";
    if (!quillet::write_notes(file.string(), notes)) std::abort();
    // middle_id is the note at index count / 2, for example index 500 of 1,000.
    return made[count] = {file, notes.back().id, notes[count / 2].id};
}

// A private copy for the operations that write.
Store writable_copy(std::size_t count, const char* what) {
    // Each operation and size gets its own folder, such as "update-1000", and overwrite_existing
    // restores the fixture's contents every time this runs.
    const fs::path folder = bench_folder() / fmt::format("{}-{}", what, count);
    fs::create_directories(folder);
    fs::copy_file(fixture(count).file, folder / "notes.jsonl", fs::copy_options::overwrite_existing);
    return *Store::open(folder.string());
}

// The heap's high-water mark above its level before `op`, and what `op` left held.
template <class Op>
void count_heap(benchmark::State& state, Op op) {
    // The counters start from zero here, so the peak is measured relative to the heap level just
    // before `op`.
    heap_now.store(0);
    heap_peak.store(0);
    counting.store(true);
    // Holding on to op's result until counting stops makes held_MiB what that result still holds.
    // Its release afterwards is not counted.
    auto kept = op();
    counting.store(false);
    state.counters["peak_heap_MiB"] = double(heap_peak.load()) / (1024 * 1024);
    state.counters["held_MiB"] = double(heap_now.load()) / (1024 * 1024);
    benchmark::DoNotOptimize(kept);
}

void BM_Load(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // The store is opened on the fixture's folder, which holds the file notes.jsonl.
    const Store store = *Store::open(fixture(count).file.parent_path().string());
    for (auto _ : state) {
        auto notes = store.load();
        if (!notes || notes->size() != count) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(notes);
    }
    // The heap is measured in one extra, untimed call after the timed loop.
    count_heap(state, [&] { return store.load(); });
    state.counters["file_MiB"] = double(fs::file_size(fixture(count).file)) / (1024 * 1024);
}

void BM_FindLast(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Store store = *Store::open(fixture(count).file.parent_path().string());
    for (auto _ : state) {
        auto found = store.find(fixture(count).last_id);
        if (!found || !*found) state.SkipWithError("find failed");
        benchmark::DoNotOptimize(found);
    }
    count_heap(state, [&] { return store.find(fixture(count).last_id); });
}

void BM_Update(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Store store = writable_copy(count, "update");
    // Each iteration adds a dot to the body, so every update writes a note that differs from the
    // stored one, and the body grows by one character per iteration.
    Note note = *store.find(fixture(count).middle_id).value();
    for (auto _ : state) {
        note.body += ".";
        if (!store.update(note)) state.SkipWithError("update failed");
    }
    count_heap(state, [&] { return store.update(note).has_value(); });
}

void BM_Append(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Store store = writable_copy(count, "append");
    std::mt19937_64 random(7);
    // Index `count` follows the fixture's last note. The same note is appended on each iteration,
    // so the copy's file grows for the whole run.
    const Note note = realistic_note(random, count);
    for (auto _ : state) {
        if (!store.append(note)) state.SkipWithError("append failed");
    }
    count_heap(state, [&] { return store.append(note).has_value(); });
}

// Appended after BENCHMARK(...) so the three sizes and the unit are written only once. Append
// spells them out itself because it reports in microseconds.
#define SIZES ->Arg(1'000)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Load) SIZES;
BENCHMARK(BM_FindLast) SIZES;
BENCHMARK(BM_Update) SIZES;
BENCHMARK(BM_Append)->Arg(1'000)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// heap_peak is not reset here. This path runs before anything else has turned counting on, so the
// peak is still zero at this point.
int load_once(const char* file) {
    const auto started = steady_clock::now();
    counting.store(true);
    const auto notes = quillet::read_notes(file);
    counting.store(false);
    const auto took = duration<double, std::milli>(steady_clock::now() - started).count();
    if (!notes) {
        fmt::print(stderr, "{}\n", notes.error().message());
        return 1;
    }
    rusage usage{};
    // On Linux ru_maxrss is reported in kilobytes, which the output labels KiB.
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("{} notes in {:.1f} ms, peak RSS {} KiB, peak heap {:.1f} MiB\n", notes->size(), took,
               usage.ru_maxrss, double(heap_peak.load()) / (1024 * 1024));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) return load_once(argv[2]);
    // Only the three files, for the jq comparison.
    if (argc == 2 && std::strcmp(argv[1], "--write-files") == 0) {
        // Writes the fixture files, or reuses them if already made in this process, and prints
        // each path.
        for (std::size_t count : {1'000u, 20'000u, 100'000u}) fmt::print("{}\n", fixture(count).file.string());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
