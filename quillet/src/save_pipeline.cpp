#include "save_pipeline.hpp"

#include <quillet/classifier.hpp>
#include <quillet/log.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/scheduler.hpp>
#include <quillet/store.hpp>

#include <functional>
#include <memory>

namespace quillet {
namespace {

// The classifier's reading of the line, its time rules read from the moment of Enter.
// Built and dropped here, so its model session is gone before the store is touched.
ParsedNote classify(const PendingCapture& capture, const Config& config, const std::atomic<bool>* ending) {
    init_onnx_runtime(config);
    const auto [model_path, tokenizer_path] = config.model.resolved_paths();
    OllamaConfig ollama = config.model.ollama;
    if (ending && ending->load()) ollama.enabled = false;
    Classifier classifier = Classifier::make(config.reminders.default_morning, model_path, tokenizer_path)
                                .with_ollama(ollama);
    classifier.ollama_abandon = ending;
    return classifier.classify(capture.text, capture.created);
}

void schedule_or_warn(const Note& note) {
    if (auto scheduled = schedule_note(note); !scheduled)
        log::warn("quillet", "failed to schedule reminder: {}", scheduled.error().message());
}

}  // namespace

bool save_capture(const PendingCapture& capture, const std::atomic<bool>* ending, const std::atomic<bool>* overdue,
                  bool kept_pending) {
    const Config& config = *capture.config;
    Note note = Note::make(capture.id, capture.text, capture.note_type, capture.workspace, capture.created);

    if (!capture.no_classify) {
        ParsedNote parsed = classify(capture, config, ending);
        // A type the user chose (chip, prefix, preset) outranks the classifier's.
        if (!capture.type_was_chosen()) note.type = std::move(parsed.type);
        note.time = parsed.time;
        note.rrule = std::move(parsed.rrule);
        note.body = std::move(parsed.body);
    }

    auto store = Store::make();
    if (!store) {
        log::error("quillet", "failed to open store: {}", store.error().message());
        return false;
    }
    *store = std::move(*store).with_abandon(overdue);
    if (config.calendar.enabled) {
        CalendarConfig calendar = config.calendar;
        calendar.enabled = true;
        *store = std::move(*store).with_calendar(std::move(calendar));
    }
    if (auto appended = store->append(note); !appended) {
        if (kept_pending && gave_up_waiting(appended.error()))
            log::warn("quillet", "note {} kept pending for the next start: {}", note.id, appended.error().message());
        else log::error("quillet", "failed to save note: {}", appended.error().message());
        return false;
    }
    if (note.time) schedule_or_warn(note);
    return true;
}

namespace {

// Set from the main thread, read by the worker.
std::atomic<bool> hurried{false};
std::atomic<bool> leaving{false};

struct BackgroundSave {
    PendingCapture capture;
    std::optional<PendingRecord> record;
    bool leftover = false;
};

// The note of a leftover whose process ended after the append, before the record's
// removal. A round of leftovers asks `round`, which reads the note file once for all
// of them; a note that a process appends after that read and dies before removing its
// record is found all the same, in what the append added.
std::optional<Note> already_stored(const std::string& id, WantedNotes* round) {
    std::optional<WantedNotes> alone;
    if (!round) {
        auto store = Store::make();
        if (!store) return std::nullopt;
        round = &alone.emplace(*store, std::vector<std::string>{id});
    }
    auto found = round->find(id);
    return found ? std::move(*found) : std::nullopt;
}

void save_in_background(BackgroundSave& job, WantedNotes* round = nullptr) {
    if (leaving) {
        log::info("quillet", "note {} left pending for the next start", job.capture.id);
        return;
    }
    if (auto stored = job.leftover ? already_stored(job.capture.id, round) : std::nullopt) {
        // Its process may have ended before it asked for the timer; asked again, a
        // timer that is still waiting only refuses the second request.
        if (stored->time && !stored->done) schedule_or_warn(*stored);
        if (job.record) std::move(*job.record).remove();
        return;
    }
    const bool stored = save_capture(job.capture, &hurried, &leaving, job.record.has_value());
    // Kept when the store failed: the next start tries again.
    if (stored && job.record) std::move(*job.record).remove();
    if (stored && hurried) log::info("quillet", "note {} saved before the end, without the language model", job.capture.id);
}

void store_leftovers(const std::shared_ptr<const Config>& config) {
    std::optional<WantedNotes> round;
    claim_leftovers(
        config,
        [&](Leftover leftover) {
            BackgroundSave job{std::move(leftover.capture), std::move(leftover.record), true};
            save_in_background(job, round ? &*round : nullptr);
        },
        [] { return leaving.load(); },
        [&](std::vector<std::string> ids) {
            if (auto store = Store::make()) round.emplace(*store, std::move(ids));
        });
}

// Jobs pushed and not yet ended.
std::atomic<int> unfinished{0};

struct WorkerJob {
    std::move_only_function<void()> work;
    GApplication* held_app;  // one hold and one reference, given back on the main loop
};

void run_worker_job(gpointer data, gpointer) {
    std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(data));
    job->work();
    --unfinished;
    if (!job->held_app) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer app) -> gboolean {
            g_application_release(G_APPLICATION(app));
            return G_SOURCE_REMOVE;
        },
        job->held_app, g_object_unref);
}

void run_on_worker(std::move_only_function<void()> work, GApplication* held_app) {
    // A single thread keeps the saves in order and the classifier's one-time set-up on
    // one thread; it lives as long as the process.
    static GThreadPool* const worker = g_thread_pool_new(run_worker_job, nullptr, 1, FALSE, nullptr);
    if (held_app) g_object_ref(held_app);
    ++unfinished;
    g_thread_pool_push(worker, new WorkerJob{std::move(work), held_app}, nullptr);
}

}  // namespace

void save_off_main_loop(PendingCapture capture, std::optional<PendingRecord> record, bool leftover,
                        GApplication* held_app) {
    run_on_worker(
        [job = BackgroundSave{std::move(capture), std::move(record), leftover}]() mutable {
            save_in_background(job);
        },
        held_app);
}

void store_leftovers_off_main_loop(std::shared_ptr<const Config> config, GApplication* held_app) {
    run_on_worker([config = std::move(config)] { store_leftovers(config); }, held_app);
}

bool saves_pending() { return unfinished > 0; }

void hurry_saves() { hurried = true; }
bool saves_hurried() { return hurried; }
void leave_unstarted_saves() { leaving = true; }

}  // namespace quillet
