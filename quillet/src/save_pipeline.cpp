#include "save_pipeline.hpp"

#include <quillet/classifier.hpp>
#include <quillet/log.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/scheduler.hpp>
#include <quillet/store.hpp>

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

}  // namespace quillet
