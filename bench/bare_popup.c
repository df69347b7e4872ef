/* The toolkit's floor for the popup: one GTK 4 layer-shell overlay window, 600 wide,
   with one GtkEntry, in a GtkApplication that registers on the session bus as the
   popup does. Nothing of quillet is linked in. Run with GSK_RENDERER=cairo to draw as
   the popup does. */
#include <gtk/gtk.h>
#include <gtk4-layer-shell.h>

static void activate(GtkApplication* app, gpointer unused) {
    (void)unused;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 1);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_layer_init_for_window(GTK_WINDOW(window));
    gtk_layer_set_layer(GTK_WINDOW(window), GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(GTK_WINDOW(window), GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
    GtkWidget* entry = gtk_entry_new();
    gtk_window_set_child(GTK_WINDOW(window), entry);
    gtk_window_present(GTK_WINDOW(window));
}

int main(void) {
    GtkApplication* app = gtk_application_new("org.example.BarePopup", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    int status = g_application_run(G_APPLICATION(app), 0, NULL);
    g_object_unref(app);
    return status;
}
