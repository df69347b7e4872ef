/*
 * Works out where the theme stylesheet lives and watches its folder, so that a caller hears of
 * changes to that one file. theme_css_path picks the runtime folder, else the cache folder, else
 * /tmp. watch_theme_file creates the folder and monitors it with moves reported as renames. It
 * hands each event to on_theme_dir_changed through a heap ThemeWatch that the signal connection
 * owns. Events are matched by comparing path components rather than text, so a doubled slash still
 * matches and "theme.css.bak" does not.
 */
#include <sorrel/theme_watch.hpp>

#include "folders.hpp"

#include <glib/gstdio.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace sorrel {
namespace {

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFreeDeleter>;

std::optional<std::string> runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or non-UTF-8 value counts as absent and the cache folder is used; a relative
    // value is kept as given.
    if (!runtime || !*runtime || !g_utf8_validate(runtime, -1, nullptr)) return std::nullopt;
    return std::string(runtime);
}

// The components of a path as a path comparison sees them: separators collapsed and
// "." dropped, except a "." that starts a relative path.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.emplace_back("/");
    std::size_t at = 0;
    // The `<=` lets the piece after the last slash be read; e.g. "/a//b/" yields "/", "a", "b",
    // and its empty pieces drop.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && (part != "." || at == 0)) parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

}  // namespace

std::string theme_css_path() {
    const std::string base = runtime_folder().or_else(cache_folder).value_or("/tmp");
    return join_path(join_path(base, "sorrel"), "theme.css");
}

bool path_matches_theme_file(std::string_view theme_path, GFile* file) {
    if (!file) return false;
    const CharPtr path(g_file_get_path(file));
    // A GFile with no local path, such as one made from a URI, never matches.
    if (!path) return false;
    return components(path.get()) == components(theme_path);
}

void on_theme_dir_changed(GFileMonitor*, GFile* file, GFile* other_file, GFileMonitorEvent, gpointer data) {
    const auto* watch = static_cast<const ThemeWatch*>(data);
    // The other file is checked too, because a rename onto theme.css reports the temporary file as
    // file and theme.css as other_file.
    if (path_matches_theme_file(watch->theme_path, file) ||
        (other_file && path_matches_theme_file(watch->theme_path, other_file))) {
        watch->callback();
    }
}

ObjectPtr<GFileMonitor> watch_theme_file(ThemeCallback callback) {
    std::string theme_path = theme_css_path();
    const CharPtr folder(g_path_get_dirname(theme_path.c_str()));
    g_mkdir_with_parents(folder.get(), 0777);

    const ObjectPtr<GFile> directory(g_file_new_for_path(folder.get()));
    GError* error = nullptr;
    ObjectPtr<GFileMonitor> monitor(
        g_file_monitor_directory(directory.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &error));
    // The error text is dropped; a failed monitor shows only as the null return.
    g_clear_error(&error);
    if (!monitor) return nullptr;

    // The ThemeWatch lives as long as the connection: the destroy notify deletes it when the
    // handler is disconnected or the monitor is finalised.
    auto* watch = new ThemeWatch{std::move(theme_path), callback};
    g_signal_connect_data(monitor.get(), "changed", G_CALLBACK(on_theme_dir_changed), watch,
                          [](gpointer data, GClosure*) { delete static_cast<ThemeWatch*>(data); },
                          GConnectFlags{});
    return monitor;
}

}  // namespace sorrel
