#pragma once
// quillet's windows: undecorated, fixed-size, on the compositor's overlay layer with
// the keyboard to themselves.

#include <gtk/gtk.h>

namespace quillet {

// A new application window of `width` x 1 (it takes its content's height), not yet
// presented; an unanchored layer surface is centred on its output.
GtkWidget* new_overlay_window(GtkApplication* app, const char* title, int width);

}  // namespace quillet
