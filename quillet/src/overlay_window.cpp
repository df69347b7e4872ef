#include "overlay_window.hpp"

#include <gtk4-layer-shell.h>

#include <string>

namespace quillet {

void prefer_cairo_renderer() { g_setenv("GSK_RENDERER", "cairo", /*overwrite=*/FALSE); }

GtkWidget* new_overlay_window(GtkApplication* app, const char* title, int width) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, 1);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_layer_init_for_window(GTK_WINDOW(window));
    gtk_layer_set_layer(GTK_WINDOW(window), GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(GTK_WINDOW(window), GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
    gtk_layer_auto_exclusive_zone_enable(GTK_WINDOW(window));
    return window;
}

namespace {

std::string spare_key(const char* title) { return std::string("quillet-spare-window:") + (title ? title : ""); }

void destroy_spare(gpointer window) {
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
}

// Hidden before it is emptied, so that its last frame is never drawn without content.
gboolean keep_for_reuse(GtkWindow* window, gpointer) {
    GtkApplication* app = gtk_window_get_application(window);
    if (!app) return FALSE;  // nothing to keep it for: it goes as usual
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    gtk_window_set_focus(window, nullptr);  // the window would keep the focused widget
    gtk_window_set_child(window, nullptr);
    g_object_set_data_full(G_OBJECT(app), spare_key(gtk_window_get_title(window)).c_str(), g_object_ref(window),
                           destroy_spare);
    gtk_window_set_application(window, nullptr);
    return TRUE;
}

}  // namespace

GtkWidget* reusable_overlay_window(GtkApplication* app, const char* title, int width) {
    if (gpointer spare = g_object_steal_data(G_OBJECT(app), spare_key(title).c_str())) {
        GtkWidget* window = GTK_WIDGET(spare);
        gtk_window_set_application(GTK_WINDOW(window), app);
        g_object_unref(window);  // GTK's list of windows still holds it
        return window;
    }
    GtkWidget* window = new_overlay_window(app, title, width);
    g_signal_connect(window, "close-request", G_CALLBACK(keep_for_reuse), nullptr);
    return window;
}

}  // namespace quillet
