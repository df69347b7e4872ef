#include "capture_app.hpp"

#include "app_ids.hpp"
#include "app_style.hpp"
#include "commands.hpp"
#include "gtk_ref.hpp"
#include "overlay_window.hpp"
#include "process_end.hpp"
#include "save_pipeline.hpp"
#include "single_instance.hpp"
#include "workspace.hpp"

#include <quillet/log.hpp>
#include <quillet/parser_patterns.hpp>
#include <quillet/text.hpp>

#include <gtk4-layer-shell.h>

#include <fmt/format.h>

#include <vector>

namespace quillet {
namespace {

// The popup's selected type: one cell shared by the chip, prefix and submit handlers,
// all on the main thread.
using TypeSelection = std::shared_ptr<NoteType>;

struct CaptureLaunch {
    std::optional<std::string> workspace;
    std::optional<std::string> type_name;
    std::shared_ptr<const Config> config;
    bool no_classify = false;
};

// The handler states below belong to connections on widgets inside the popup, and
// point at the popup's widgets without owning them. That is sound: each emitter is a
// descendant of the window, so the widgets pointed at outlive every emission, and the
// state goes with the emitter's connection. A reference here would keep the window
// alive from inside, a cycle that closing the window does not break: every closed
// popup stayed in memory with its widgets and states.

struct ChipClick {
    std::vector<GtkWidget*> buttons;
    NoteType note_type;
    TypeSelection selection;
};

struct ChipRef {
    GtkWidget* button;
    NoteType note_type;
};

struct PrefixWatch {
    std::vector<ChipRef> chips;
    TypeSelection selection;
};

struct CaptureForm {
    std::optional<std::string> workspace;
    GtkWidget* entry;
    GtkWidget* window;
    GtkWidget* notice;  // says why the line was not kept
    TypeSelection selection;
    std::shared_ptr<const Config> config;
    bool no_classify = false;
};

constexpr const char* kActive = "active";

void mark_chips(const std::vector<ChipRef>& chips, const NoteType& selected) {
    for (const auto& chip : chips) {
        if (chip.note_type == selected) gtk_widget_add_css_class(chip.button, kActive);
        else gtk_widget_remove_css_class(chip.button, kActive);
    }
}

void on_type_chip_clicked(GtkButton* button, ChipClick* click) {
    *click->selection = click->note_type;
    for (GtkWidget* b : click->buttons) gtk_widget_remove_css_class(b, kActive);
    gtk_widget_add_css_class(GTK_WIDGET(button), kActive);
}

void on_entry_changed(GtkEditable* entry, PrefixWatch* watch) {
    // A deleted prefix changes nothing: the last prefix or click stays selected.
    const auto type = detect_prefix(gtk_editable_get_text(entry));
    if (!type) return;
    *watch->selection = *type;
    mark_chips(watch->chips, *type);
}

struct SaveJob {
    PendingCapture capture;
    std::optional<PendingRecord> record;
    Ref<GApplication> app;  // held until the save has ended, so the run cannot end first
};

void submit_capture(const CaptureForm& form) {
    // The note's moment, however long the saves queued ahead of it take.
    const Instant entered = now_utc();
    const std::string text = gtk_editable_get_text(GTK_EDITABLE(form.entry));
    if (text::trim(text).empty()) {
        gtk_window_close(GTK_WINDOW(form.window));
        return;
    }
    PendingCapture capture{Note::fresh_id(), entered, text, *form.selection, form.workspace, form.config,
                           form.no_classify};
    // Decided now: a later change of the default type must not undo the user's choice.
    capture.type_chosen = capture.type_was_chosen();
    // On disk before the window goes: once the popup is gone the user takes the line as
    // saved. Where no record can be written (a full disk, a read-only folder) the note
    // file could not take the line either: the popup stays, with the text and why, and
    // Enter tries again.
    auto record = PendingRecord::write(capture);
    if (!record) {
        log::error("quillet", "failed to keep capture pending: {}; the popup keeps the line", record.error().message());
        gtk_label_set_text(GTK_LABEL(form.notice), fmt::format("Not saved: {}", record.error().message()).c_str());
        gtk_widget_set_visible(form.notice, TRUE);
        return;
    }
    auto job = new SaveJob{std::move(capture), std::move(*record), {}};
    GtkApplication* app = gtk_window_get_application(GTK_WINDOW(form.window));
    if (app) {
        job->app = Ref<GApplication>(G_APPLICATION(app));
        g_application_hold(job->app.get());
    }
    // The window goes first; the save runs behind it at idle priority, so the popup is
    // gone at once however long classification takes.
    gtk_window_close(GTK_WINDOW(form.window));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<SaveJob*>(data);
            save_off_main_loop(std::move(job->capture), std::move(job->record), false, job->app.get());
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<SaveJob*>(data); });
}

void on_confirm_clicked(GtkButton*, CaptureForm* form) { submit_capture(*form); }
void on_entry_activate(GtkEntry*, CaptureForm* form) { submit_capture(*form); }

gboolean on_popup_key_pressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, GtkWindow* window) {
    if (keyval != GDK_KEY_Escape) return FALSE;
    gtk_window_close(window);
    return TRUE;
}

void close_popups(GtkApplication* app) {
    GList* windows = g_list_copy(gtk_application_get_windows(app));
    for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
    g_list_free(windows);
}

// A launch while a popup is open closes it unsaved; otherwise it gets a popup, also
// while earlier notes are still being saved, but not once the process is ending.
void serve_capture_launch(GtkApplication* app, const CaptureLaunch& launch) {
    if (gtk_application_get_windows(app)) {
        close_popups(app);
        return;
    }
    if (saves_hurried()) return;
    build_capture_popup(app, launch.config, launch.workspace, launch.type_name, launch.no_classify);
}

void on_capture_activate(GtkApplication* app, CaptureLaunch* launch) { serve_capture_launch(app, *launch); }

constexpr const char* kCaptureAction = "capture";
// Workspace, preset type (each as a list of none or one: the session bus carries no
// optional values) and no_classify.
constexpr const char* kCaptureLaunchType = "(asasb)";

GVariant* optional_text_variant(const std::optional<std::string>& value) {
    const char* items[] = {value ? value->c_str() : nullptr, nullptr};
    return g_variant_new_strv(items, value ? 1 : 0);
}

std::optional<std::string> optional_text(GVariant* list) {
    gsize count = 0;
    const gchar** items = g_variant_get_strv(list, &count);
    std::optional<std::string> value = count > 0 ? std::optional<std::string>(items[0]) : std::nullopt;
    g_free(items);
    return value;
}

GVariant* capture_launch_variant(const CaptureLaunch& launch) {
    return g_variant_new("(@as@asb)", optional_text_variant(launch.workspace), optional_text_variant(launch.type_name),
                         launch.no_classify);
}

struct CaptureServe {
    GtkApplication* app;  // owns the action and so this state
    std::shared_ptr<const Config> config;
};

// A later launch's own workspace, preset type and flag; the settings are this process's.
void on_capture_launch(GSimpleAction*, GVariant* parameter, CaptureServe* serve) {
    GVariant* workspace = g_variant_get_child_value(parameter, 0);
    GVariant* type_name = g_variant_get_child_value(parameter, 1);
    GVariant* no_classify = g_variant_get_child_value(parameter, 2);
    CaptureLaunch launch{optional_text(workspace), optional_text(type_name), serve->config,
                         g_variant_get_boolean(no_classify) != FALSE};
    for (GVariant* child : {workspace, type_name, no_classify}) g_variant_unref(child);
    serve_capture_launch(serve->app, launch);
}

// A signal or the loss of the session bus: the accepted notes are saved quickly, and
// what is not stored by the end's deadline stays pending; the run ends once the saves
// have. An open popup holds nothing accepted and closes; a launch from now on is served
// by a process of its own.
void end_politely(GApplication* app) {
    if (!begin_polite_end(leave_unstarted_saves)) return;
    if (saves_pending()) log::info("quillet", "ending: saving the queued notes without the language model");
    else log::info("quillet", "ending");
    hurry_saves();
    stop_serving_launches(app, kCaptureAction);
    close_popups(GTK_APPLICATION(app));
}

void on_end_signal() {
    if (GApplication* app = g_application_get_default()) end_politely(app);
}

void on_bus_closed(GDBusConnection*, gboolean, GError*, GApplication* app) { end_politely(app); }

struct CaptureStartup {
    std::shared_ptr<const Config> config;
};

// Only the first instance starts up: it ends politely, and saves what earlier
// processes left pending before anything typed now.
void on_capture_startup(GApplication* app, CaptureStartup* startup) {
    catch_end_signals(on_end_signal);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
        // GDBus would otherwise end the process at once, queue and all.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect_object(bus, "closed", G_CALLBACK(on_bus_closed), app, GConnectFlags(0));
    }
    g_application_hold(app);
    store_leftovers_off_main_loop(startup->config, app);
}

GtkWidget* box(GtkOrientation orientation, int spacing) { return gtk_box_new(orientation, spacing); }

// The selected chip's label is semibold (the weight of `.type-chip.active`) and so
// wider than the others; each label keeps the room of its semibold look, so that the
// row does not shift when the selection moves. The chips' own font comes from the
// stylesheet, which is in force once they are in the window.
void reserve_active_widths(const std::array<TypeChip, 5>& chips) {
    for (const auto& chip : chips) {
        GtkWidget* label = gtk_button_get_child(GTK_BUTTON(chip.button));
        PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
        int width = 0;
        pango_layout_get_pixel_size(layout, &width, nullptr);
        g_object_unref(layout);
        gtk_widget_set_size_request(label, width, -1);
    }
}

}  // namespace

std::array<TypeChip, 5> build_type_chips() {
    static constexpr const char* names[] = {"todo", "reminder", "idea", "note", "question"};
    std::array<TypeChip, 5> chips{};
    for (std::size_t i = 0; i < chips.size(); ++i) {
        GtkWidget* button = gtk_button_new_with_label(names[i]);
        gtk_widget_add_css_class(button, "type-chip");
        chips[i] = {button, NoteType::parse(names[i])};
    }
    return chips;
}

void build_capture_popup(GtkApplication* app, std::shared_ptr<const Config> config,
                         std::optional<std::string> workspace, std::optional<std::string> type_name,
                         bool no_classify) {
    GtkWidget* window = reusable_overlay_window(app, "quillet", 600);
    for (auto edge : {GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM, GTK_LAYER_SHELL_EDGE_LEFT,
                      GTK_LAYER_SHELL_EDGE_RIGHT})
        gtk_layer_set_anchor(GTK_WINDOW(window), edge, FALSE);

    apply_app_theme();

    GtkWidget* outer = box(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(outer, 16);
    gtk_widget_set_margin_bottom(outer, 16);
    gtk_widget_set_margin_start(outer, 16);
    gtk_widget_set_margin_end(outer, 16);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "What's on your mind?");
    gtk_widget_add_css_class(entry, "popup-entry");
    gtk_widget_set_hexpand(entry, TRUE);

    auto selection = std::make_shared<NoteType>(NoteType::parse(type_name ? *type_name : config->settings.default_type));

    GtkWidget* chip_row = box(GTK_ORIENTATION_HORIZONTAL, 4);
    const auto chips = build_type_chips();
    std::vector<GtkWidget*> buttons;
    std::vector<ChipRef> chip_refs;
    for (const auto& chip : chips) {
        buttons.push_back(chip.button);
        chip_refs.push_back({chip.button, chip.note_type});
    }
    for (const auto& chip : chips) {
        connect_with_state(chip.button, "clicked", G_CALLBACK(on_type_chip_clicked),
                           ChipClick{buttons, chip.note_type, selection});
        gtk_box_append(GTK_BOX(chip_row), chip.button);
    }
    mark_chips(chip_refs, *selection);
    connect_with_state(entry, "changed", G_CALLBACK(on_entry_changed), PrefixWatch{chip_refs, selection});

    // Hidden until a line cannot be kept.
    GtkWidget* notice = gtk_label_new("");
    gtk_widget_add_css_class(notice, "capture-notice");
    gtk_label_set_xalign(GTK_LABEL(notice), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(notice), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(notice), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_visible(notice, FALSE);

    GtkWidget* hint = gtk_label_new("td: \u00b7 rem: \u00b7 idea: \u00b7 note: \u00b7 q:");
    gtk_widget_add_css_class(hint, "prefix-hint");
    gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);

    GtkWidget* confirm = gtk_button_new_with_label("\u2713");
    gtk_widget_add_css_class(confirm, "confirm-button");
    GtkWidget* confirm_wrap = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(confirm_wrap, "confirm-wrap");
    gtk_box_append(GTK_BOX(confirm_wrap), confirm);

    GtkWidget* button_row = box(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* spacer = box(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(button_row), chip_row);
    gtk_box_append(GTK_BOX(button_row), spacer);
    gtk_box_append(GTK_BOX(button_row), confirm_wrap);

    gtk_box_append(GTK_BOX(outer), entry);
    gtk_box_append(GTK_BOX(outer), notice);
    gtk_box_append(GTK_BOX(outer), hint);
    gtk_box_append(GTK_BOX(outer), button_row);
    gtk_window_set_child(GTK_WINDOW(window), outer);
    reserve_active_widths(chips);

    const CaptureForm form{std::move(workspace), entry, window, notice, selection, config, no_classify};
    connect_with_state(confirm, "clicked", G_CALLBACK(on_confirm_clicked), form);
    connect_with_state(entry, "activate", G_CALLBACK(on_entry_activate), form);

    // The controller belongs to the window, so the window it points at outlives it. The
    // window serves popup after popup: it gets its one controller with its first.
    static constexpr const char* kEscapeKey = "quillet-escape";
    if (!g_object_get_data(G_OBJECT(window), kEscapeKey)) {
        GtkEventController* keys = gtk_event_controller_key_new();
        g_signal_connect(keys, "key-pressed", G_CALLBACK(on_popup_key_pressed), window);
        gtk_widget_add_controller(window, keys);
        g_object_set_data(G_OBJECT(window), kEscapeKey, keys);
    }

    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
}

Status run_capture_app(std::optional<std::string> type_name, bool no_classify, std::shared_ptr<const Config> config) {
    prefer_cairo_renderer();
    // The compositor's tool runs while the display is opened; the popup is still
    // built only after it has answered or run out of time.
    WorkspaceQuery query;
    if (auto display = open_display(); !display) return display;
    const CaptureLaunch launch{query.wait(), std::move(type_name), config, no_classify};
    const auto make_app = [&]() -> GApplication* {
        GtkApplication* app = gtk_application_new(kCaptureAppId, G_APPLICATION_DEFAULT_FLAGS);
        connect_with_state(app, "startup", G_CALLBACK(on_capture_startup), CaptureStartup{config});
        connect_with_state(app, "activate", G_CALLBACK(on_capture_activate), launch);
        add_launch_action(G_APPLICATION(app), kCaptureAction, kCaptureLaunchType, G_CALLBACK(on_capture_launch),
                          CaptureServe{app, config});
        return G_APPLICATION(app);
    };
    auto status = run_single_instance(make_app, kCaptureAction, [&] { return capture_launch_variant(launch); });
    end_signals_after_run();
    if (!status) return fail(std::move(status.error()).context("GTK application exited with error"));
    if (*status != 0) return fail("GTK application exited with error");
    return {};
}

}  // namespace quillet
