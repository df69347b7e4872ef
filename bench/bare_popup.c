/* The toolkit's floor for the popup: one GTK 4 layer-shell overlay window, 600 wide,
   in a GtkApplication that registers on the session bus as the popup does. Nothing of
   quillet is linked in. Run with GSK_RENDERER=cairo to draw as the popup does.

     bare_popup                 one GtkEntry
     bare_popup --popup [CSS]   the popup's own widget tree (entry, hint, five chips,
                                confirm button, with their CSS classes), styled by the
                                stylesheet file CSS when given; so the same surface
                                and content as the popup, without quillet's code */
#include <gtk/gtk.h>
#include <gtk4-layer-shell.h>
#include <string.h>

static gboolean popup_tree = FALSE;
static const char* css_file = NULL;

static GtkWidget* with_class(GtkWidget* widget, const char* css_class) {
    gtk_widget_add_css_class(widget, css_class);
    return widget;
}

static GtkWidget* popup_content(void) {
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(outer, 16);
    gtk_widget_set_margin_bottom(outer, 16);
    gtk_widget_set_margin_start(outer, 16);
    gtk_widget_set_margin_end(outer, 16);
    GtkWidget* entry = with_class(gtk_entry_new(), "popup-entry");
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "What's on your mind?");
    gtk_widget_set_hexpand(entry, TRUE);
    GtkWidget* hint = with_class(gtk_label_new("td: \u00b7 rem: \u00b7 idea: \u00b7 note: \u00b7 q:"), "prefix-hint");
    gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);
    GtkWidget* chips = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    static const char* names[] = {"todo", "reminder", "idea", "note", "question"};
    for (int i = 0; i < 5; ++i) {
        GtkWidget* chip = with_class(gtk_button_new_with_label(names[i]), "type-chip");
        if (strcmp(names[i], "note") == 0) gtk_widget_add_css_class(chip, "active");
        gtk_box_append(GTK_BOX(chips), chip);
    }
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    GtkWidget* wrap = with_class(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), "confirm-wrap");
    gtk_box_append(GTK_BOX(wrap), with_class(gtk_button_new_with_label("\u2713"), "confirm-button"));
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_append(GTK_BOX(row), chips);
    gtk_box_append(GTK_BOX(row), spacer);
    gtk_box_append(GTK_BOX(row), wrap);
    gtk_box_append(GTK_BOX(outer), entry);
    gtk_box_append(GTK_BOX(outer), hint);
    gtk_box_append(GTK_BOX(outer), row);
    return outer;
}

static void activate(GtkApplication* app, gpointer unused) {
    (void)unused;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 1);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_layer_init_for_window(GTK_WINDOW(window));
    gtk_layer_set_layer(GTK_WINDOW(window), GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(GTK_WINDOW(window), GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
    if (css_file) {
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_path(provider, css_file);
        gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    if (popup_tree) {
        GtkWidget* content = popup_content();
        gtk_window_set_child(GTK_WINDOW(window), content);
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(gtk_widget_get_first_child(content));
    } else {
        gtk_window_set_child(GTK_WINDOW(window), gtk_entry_new());
        gtk_window_present(GTK_WINDOW(window));
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--popup") == 0) {
        popup_tree = TRUE;
        if (argc > 2) css_file = argv[2];
    }
    GtkApplication* app = gtk_application_new("org.example.BarePopup", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    int status = g_application_run(G_APPLICATION(app), 0, NULL);
    g_object_unref(app);
    return status;
}
