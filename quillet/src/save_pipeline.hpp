#pragma once
// What happens to a submitted line after the popup has closed: classify, store,
// schedule. Every failure is logged; nothing is shown.

#include <quillet/config.hpp>
#include <quillet/note.hpp>

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

namespace quillet {

struct PendingCapture {
    std::string text;  // exactly as typed
    NoteType note_type;
    std::optional<std::string> workspace;
    std::shared_ptr<const Config> config;
    bool no_classify = false;
};

void save_capture(const PendingCapture& capture);

// Runs `save_capture` on one worker thread, in the order of the calls, so that the main
// loop stays free: a slow model or language-model server must not keep the next launch
// from being served. Takes over one hold of `app`, given back on the main loop once the
// save has ended, so the application's run cannot end before its notes are stored.
void save_off_main_loop(PendingCapture capture, GApplication* held_app);

}  // namespace quillet
