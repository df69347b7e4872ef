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

// The same, for a process that shows such windows one after another: the window of
// this title that the last gtk_window_close kept, or a new one; either way without
// content and not yet presented. Closing it hides it, frees its content (and with it
// the handlers' states) and takes it out of the application, which may then end as
// if it were gone; the window itself is kept for the next call. GTK 4.8 never frees
// the surface of a Wayland window that has been shown (its renderer keeps a reference
// to it), nor the buffers that the compositor still held when the window went, so a
// new window per capture grew the process by a window's pixels each time.
GtkWidget* reusable_overlay_window(GtkApplication* app, const char* title, int width);

}  // namespace quillet
