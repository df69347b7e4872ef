#pragma once
// The capture popup: one entry, five type chips, a confirm button, on the overlay layer.

#include <quillet/config.hpp>
#include <quillet/note.hpp>

#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace quillet {

struct TypeChip {
    GtkWidget* button;  // owned by the widget tree once appended
    NoteType note_type;
};

// The five chips in order: todo, reminder, idea, note, question.
std::array<TypeChip, 5> build_type_chips();

void build_capture_popup(GtkApplication* app, std::shared_ptr<const Config> config,
                         std::optional<std::string> workspace, std::optional<std::string> type_name,
                         bool no_classify);

}  // namespace quillet
