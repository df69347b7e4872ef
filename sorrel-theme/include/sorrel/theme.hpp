#pragma once
// Installs an application's stylesheet on the default display and keeps it current.
// All state is per thread: each thread has its own generator, its own CSS provider on
// the display and its own watch of the theme file. Use from the GTK thread only.

#include <sorrel/object_ptr.hpp>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorrel {

// Builds the application's whole stylesheet; none leaves the styling as it is.
using CssGenerator = std::function<std::optional<std::string>()>;

// Replaces this thread's generator. Must not be called from inside a generator.
void set_css_generator(CssGenerator generator);

// Runs this thread's generator (if any) and installs its text on the default display.
// Needs GTK initialised with a display. Also the callback of the theme watch.
void apply_theme();

// Starts this thread's watch of theme.css with apply_theme as its callback, once; a
// watch that failed to start is tried again on the next call.
void ensure_theme_watcher();

// The provider a thread adds to the display: created and added at the first load,
// reloaded in place by every later one.
struct ProviderSlot {
    ObjectPtr<GtkCssProvider> provider;
};

// Loads `css` (up to its first NUL) into the slot's provider at application priority
// (600) on the default display. Without a default display nothing happens.
void load_css_into_display(std::string_view css, ProviderSlot& slot);

// This thread's provider and theme watch, or none before the first apply_theme and
// ensure_theme_watcher that made one.
GtkCssProvider* theme_provider();
GFileMonitor* theme_monitor();

}  // namespace sorrel
