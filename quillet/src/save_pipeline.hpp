#pragma once
// What happens to a submitted line after the popup has closed: classify, store,
// schedule. Every failure is logged; nothing is shown.

#include <quillet/config.hpp>
#include <quillet/note.hpp>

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

}  // namespace quillet
