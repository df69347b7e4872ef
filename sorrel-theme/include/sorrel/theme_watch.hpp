#pragma once
// The theme signal file: its path, and a watch that calls back whenever an event
// names it. The file's content is never read; it only says that the theme changed.

#include <sorrel/object_ptr.hpp>

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace sorrel {

using ThemeCallback = void (*)();

// <runtime folder>/sorrel/theme.css, where the runtime folder is XDG_RUNTIME_DIR when
// it is set, valid UTF-8 and not empty, else the cache folder, else "/tmp".
std::string theme_css_path();

// Creates the folder of theme.css (errors ignored) and watches it, moves included.
// Gives no monitor, silently, when the folder cannot be watched. The handler holds its
// own copy of the path and the callback until the monitor is dropped.
ObjectPtr<GFileMonitor> watch_theme_file(ThemeCallback callback);

// Whether `file` is `theme_path`, compared component by component, so "a//b" and
// "a/./b" equal "a/b". A file without a local path matches nothing.
bool path_matches_theme_file(std::string_view theme_path, GFile* file);

// What the "changed" handler holds.
struct ThemeWatch {
    std::string theme_path;
    ThemeCallback callback;
};

// The "changed" handler: calls the callback once when `file` or `other_file` is the
// theme file, whatever the event.
void on_theme_dir_changed(GFileMonitor* monitor, GFile* file, GFile* other_file,
                          GFileMonitorEvent event, gpointer watch);

}  // namespace sorrel
