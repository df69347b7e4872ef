#pragma once
// For tests that run GTK inside the test process on the shared headless desktop.
// Header only, so that the desktop helper itself stays free of GTK.

#include "desktop.hpp"

#include <support/temp_env.hpp>

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillet::e2e {

// Starts the shared desktop and GTK on it, once per process (GTK connects once);
// gives the reason when either fails, else the empty text. Call it in SetUp before
// the test makes its own TempHome, so that the test's is the one in force.
inline const std::string& gtk_on_shared_desktop() {
    static const std::string failure = [] () -> std::string {
        std::string error;
        Desktop* desktop = Desktop::shared(error);
        if (!desktop) return error;
        static quillet::testing::ScopedEnv env;
        desktop->export_to(env);
        // GTK opens no Wayland display without a runtime folder.
        static quillet::testing::TempHome process_home;
        if (!gtk_init_check()) return "GTK found no display at " + desktop->wayland_display();
        return "";
    }();
    return failure;
}

// Handles whatever the default main context has ready, without waiting.
inline void handle_pending_events() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the default main context until `done()` holds or `limit` has passed; gives
// whether it held.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        handle_pending_events();
        g_usleep(10'000);
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// Presses the keys into the focused window while GTK goes on reading the compositor's
// events, without which it would not see the new keyboard at all.
inline bool press_keys(const Desktop& desktop, const std::vector<std::string>& keys) {
    return desktop.press(keys, handle_pending_events);
}

// Moves a pointer onto `x`,`y` of the output, of that size, the same way.
inline bool point_at(const Desktop& desktop, int x, int y, int screen_width, int screen_height) {
    return desktop.point(x, y, screen_width, screen_height, handle_pending_events);
}

// Visits `widget` and everything under it, depth first.
inline void collect(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
    visit(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        collect(child, visit);
}

// The widgets under `root` (itself included) that carry `css_class`, in tree order.
inline std::vector<GtkWidget*> with_class(GtkWidget* root, const char* css_class) {
    std::vector<GtkWidget*> found;
    collect(root, [&](GtkWidget* w) {
        if (gtk_widget_has_css_class(w, css_class)) found.push_back(w);
    });
    return found;
}

}  // namespace quillet::e2e
