#include "save_pipeline.hpp"

#include <quillet/classifier.hpp>
#include <quillet/log.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/scheduler.hpp>
#include <quillet/store.hpp>

#include <memory>

namespace quillet {
namespace {

// The classifier's reading of the line. Built and dropped here, so its model session is
// gone before the store is touched.
ParsedNote classify(const std::string& text, const Config& config) {
    init_onnx_runtime(config);
    const auto [model_path, tokenizer_path] = config.model.resolved_paths();
    Classifier classifier = Classifier::make(config.reminders.default_morning, model_path, tokenizer_path)
                                .with_ollama(config.model.ollama);
    return classifier.classify(text);
}

}  // namespace

void save_capture(const PendingCapture& capture) {
    const Config& config = *capture.config;
    const NoteType default_type = NoteType::parse(config.settings.default_type);
    Note note = Note::make(capture.text, capture.note_type, capture.workspace);

    if (!capture.no_classify) {
        ParsedNote parsed = classify(capture.text, config);
        // A type the user chose (chip, prefix, preset) outranks the classifier's.
        if (capture.note_type == default_type) note.type = std::move(parsed.type);
        note.time = parsed.time;
        note.rrule = std::move(parsed.rrule);
        note.body = std::move(parsed.body);
    }

    auto store = Store::make();
    if (!store) {
        log::error("quillet", "failed to open store: {}", store.error().message());
        return;
    }
    if (config.calendar.enabled) {
        CalendarConfig calendar = config.calendar;
        calendar.enabled = true;
        *store = std::move(*store).with_calendar(std::move(calendar));
    }
    if (auto appended = store->append(note); !appended) {
        log::error("quillet", "failed to save note: {}", appended.error().message());
        return;
    }
    if (note.time) {
        if (auto scheduled = schedule_note(note); !scheduled)
            log::warn("quillet", "failed to schedule reminder: {}", scheduled.error().message());
    }
}

namespace {

struct BackgroundSave {
    PendingCapture capture;
    GApplication* held_app;  // one hold and one reference, given back on the main loop
};

void run_background_save(gpointer data, gpointer) {
    std::unique_ptr<BackgroundSave> job(static_cast<BackgroundSave*>(data));
    save_capture(job->capture);
    if (!job->held_app) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer app) -> gboolean {
            g_application_release(G_APPLICATION(app));
            return G_SOURCE_REMOVE;
        },
        job->held_app, g_object_unref);
}

}  // namespace

void save_off_main_loop(PendingCapture capture, GApplication* held_app) {
    // A single thread keeps the saves in order and the classifier's one-time set-up on
    // one thread; it lives as long as the process.
    static GThreadPool* const worker = g_thread_pool_new(run_background_save, nullptr, 1, FALSE, nullptr);
    if (held_app) g_object_ref(held_app);
    g_thread_pool_push(worker, new BackgroundSave{std::move(capture), held_app}, nullptr);
}

}  // namespace quillet
