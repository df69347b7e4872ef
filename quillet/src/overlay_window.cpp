#include "overlay_window.hpp"

#include <gtk4-layer-shell.h>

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

}  // namespace quillet
