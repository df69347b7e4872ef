#pragma once
// quillet's windows: undecorated, fixed-size, on the compositor's overlay layer with
// the keyboard to themselves.

#include <gtk/gtk.h>

namespace quillet {

// Draws the windows with GTK's cairo renderer unless the user has chosen one with
// GSK_RENDERER. For windows this small it draws the first frame several times sooner
// than the GL renderer, which without a GPU runs on a software rasteriser, and keeps
// the idle caret blink cheap. Call before GTK starts.
void prefer_cairo_renderer();

// A new application window of `width` x 1 (it takes its content's height), not yet
// presented; an unanchored layer surface is centred on its output.
GtkWidget* new_overlay_window(GtkApplication* app, const char* title, int width);

}  // namespace quillet
