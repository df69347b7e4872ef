/*
 * Tests the choice of theme path, the component-wise path matching, and the monitor handler, with
 * no display and no real monitor. Inside a TempHome, ScopedEnv sets or unsets the two XDG
 * variables for each path case. The handler is called directly with GFiles made from fixed paths.
 */
#include <sorrel/theme_watch.hpp>
#include <support/temp_env.hpp>

#include <gtest/gtest.h>

namespace {

using quillet::testing::ScopedEnv;
using quillet::testing::TempHome;
using sorrel::ObjectPtr;

TEST(ThemeCssPath, PrefersTheRuntimeFolder) {
    TempHome home;
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> cache;
        std::string expected;
    };
    const std::string h = home.home().string();
    // A trailing slash on the runtime folder does not double in the result; with neither variable
    // set, the path falls to HOME/.cache.
    const Case cases[] = {
        {"/run/user/7", "/c", "/run/user/7/sorrel/theme.css"},
        {"/run/user/7/", "/c", "/run/user/7/sorrel/theme.css"},
        {"", "/c", "/c/sorrel/theme.css"},
        {std::nullopt, "/c", "/c/sorrel/theme.css"},
        {"/run/\xff", "/c", "/c/sorrel/theme.css"},  // not UTF-8
        {"run", "/c", "run/sorrel/theme.css"},       // taken as it is, relative or not
        {std::nullopt, std::nullopt, h + "/.cache/sorrel/theme.css"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"XDG_RUNTIME_DIR", c.runtime}, {"XDG_CACHE_HOME", c.cache}};
        EXPECT_EQ(sorrel::theme_css_path(), c.expected) << c.runtime.value_or("(unset)");
    }
}

ObjectPtr<GFile> file_at(const char* path) { return ObjectPtr<GFile>(g_file_new_for_path(path)); }

TEST(PathMatchesThemeFile, ComparesComponents) {
    struct Case {
        const char* theme_path;
        const char* file;
        bool matches;
    };
    // Because components are compared, doubled slashes, "." and a trailing slash make no
    // difference, while a mere prefix or a longer name does not match.
    const Case cases[] = {
        {"/run/u/sorrel/theme.css", "/run/u/sorrel/theme.css", true},
        {"/run//u/./sorrel/theme.css", "/run/u/sorrel/theme.css", true},
        {"/run/u/sorrel/theme.css/", "/run/u/sorrel/theme.css", true},
        {"/run/u/sorrel/theme.css", "/run/u/sorrel/theme.css.bak", false},
        {"/run/u/sorrel/theme.css", "/run/u/sorrel/theme.cs", false},
        {"/run/u/sorrel/theme.css", "/run/u/sorrel", false},
        // The monitor reports absolute, cleaned paths: these never match.
        {"/run/x/../u/sorrel/theme.css", "/run/u/sorrel/theme.css", false},
        {"run/u/sorrel/theme.css", "run/u/sorrel/theme.css", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorrel::path_matches_theme_file(c.theme_path, file_at(c.file).get()), c.matches)
            << c.theme_path << " vs " << c.file;
    }
    // A URI whose scheme has no local path gives no path to compare, so it never matches.
    const ObjectPtr<GFile> remote(g_file_new_for_uri("sorrel-test:///run/u/sorrel/theme.css"));
    EXPECT_FALSE(sorrel::path_matches_theme_file("/run/u/sorrel/theme.css", remote.get()));
}

// Global so that the capture-less callback can reach it; it is reset before each case.
int calls = 0;

TEST(OnThemeDirChanged, CallsOnceWhenEitherFileIsTheThemeFile) {
    sorrel::ThemeWatch watch{"/run/u/sorrel/theme.css", [] { ++calls; }};
    const auto theme = file_at("/run/u/sorrel/theme.css");
    const auto other = file_at("/run/u/sorrel/theme.css.tmp");
    struct Case {
        GFile* file;
        GFile* other_file;
        GFileMonitorEvent event;
        int calls;
    };
    const Case cases[] = {
        {theme.get(), nullptr, G_FILE_MONITOR_EVENT_CHANGED, 1},
        {theme.get(), nullptr, G_FILE_MONITOR_EVENT_DELETED, 1},
        {other.get(), theme.get(), G_FILE_MONITOR_EVENT_RENAMED, 1},  // renamed onto theme.css
        {theme.get(), other.get(), G_FILE_MONITOR_EVENT_RENAMED, 1},  // renamed away
        {theme.get(), theme.get(), G_FILE_MONITOR_EVENT_RENAMED, 1},
        {other.get(), nullptr, G_FILE_MONITOR_EVENT_CREATED, 0},
        {other.get(), other.get(), G_FILE_MONITOR_EVENT_MOVED_IN, 0},
    };
    for (const auto& c : cases) {
        calls = 0;
        // The handler ignores its monitor and event arguments, so only the two files decide. With
        // theme.css as both files it still calls once, because the second check is skipped after
        // the first match.
        sorrel::on_theme_dir_changed(nullptr, c.file, c.other_file, c.event, &watch);
        EXPECT_EQ(calls, c.calls) << c.event;
    }
}

}  // namespace
