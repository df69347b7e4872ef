#include "reminder_app.hpp"

#include "app_ids.hpp"
#include "app_style.hpp"
#include "commands.hpp"
#include "gtk_ref.hpp"
#include "overlay_window.hpp"
#include "single_instance.hpp"

#include <quillet/log.hpp>
#include <quillet/recurrence.hpp>
#include <quillet/scheduler.hpp>
#include <quillet/store.hpp>
#include <quillet/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace quillet {
namespace {

using SharedNote = std::shared_ptr<const Note>;
using SharedConfig = std::shared_ptr<const Config>;

struct ReminderLaunch {
    SharedNote note;
    SharedConfig config;
};

// The button states point at the window (and the popover) they sit in without owning
// them: a reference from inside would keep every closed window alive. A button's
// handler runs only while it is in its window, and its state goes with the button.

struct DoneAction {
    SharedConfig config;
    SharedNote note;
    GtkWidget* window;
    GtkWidget* notice;  // the window's line that says why a button did not work
};

struct SnoozeAction {
    std::string key;
    SharedConfig config;
    SharedNote note;
    GtkWidget* popover;
    GtkWidget* window;
    GtkWidget* notice;
};

Result<Store> open_store(const Config& config) {
    auto store = Store::make();
    if (!store) return fail(store.error());
    return std::move(*store).with_config(config);
}

void on_dismiss_clicked(GtkButton*, GtkWindow* window) { gtk_window_close(window); }

// Each button changes only its own fields of the note as stored now (which for a series
// `fire` has already moved on), in one locked store call, so a `fire` of the same note
// meanwhile is never undone; a note the store no longer holds falls back to the
// window's copy.
Status change_stored_note(const Config& config, const Note& shown, const std::function<void(Note&)>& change) {
    auto store = open_store(config);
    if (!store) return fail(std::move(store.error()));
    auto changed = store->modify(shown, change);
    if (!changed) return fail(std::move(changed.error()));
    return {};
}

// A click that could not be stored (a full disk) keeps the window, so that the reminder
// is not lost without a word: the line says why, and the button can be tried again.
void tell_not_stored(GtkWidget* notice, std::string_view what, const Note& note, const Error& why) {
    log::error("quillet", "reminder {} not {}: {}", note.id, what, why.message());
    gtk_label_set_text(GTK_LABEL(notice), fmt::format("Not {}: {}", what, why.message()).c_str());
    gtk_widget_set_visible(notice, TRUE);
}

void on_done_clicked(GtkButton*, DoneAction* action) {
    auto done = change_stored_note(*action->config, *action->note, [](Note& note) { note.mark_done(); });
    if (!done) return tell_not_stored(action->notice, "marked done", *action->note, done.error());
    gtk_window_close(GTK_WINDOW(action->window));
}

void on_snooze_option_clicked(GtkButton*, SnoozeAction* action) {
    gtk_popover_popdown(GTK_POPOVER(action->popover));
    if (auto until = snooze_target(action->key, *action->config)) {
        // The stored moment first: a timer at a moment the note does not hold would
        // find the reminder long past and show nothing.
        auto snoozed = change_stored_note(*action->config, *action->note, [&](Note& note) { note.snoozed_until = until; });
        if (snoozed) snoozed = schedule_reminder(action->note->id, *until);
        if (!snoozed) return tell_not_stored(action->notice, "snoozed", *action->note, snoozed.error());
    }
    gtk_window_close(GTK_WINDOW(action->window));
}

GtkWidget* label_with_class(const std::string& text, const char* css_class) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_add_css_class(label, css_class);
    return label;
}

void set_margins(GtkWidget* widget, int top, int bottom, int start, int end) {
    gtk_widget_set_margin_top(widget, top);
    gtk_widget_set_margin_bottom(widget, bottom);
    gtk_widget_set_margin_start(widget, start);
    gtk_widget_set_margin_end(widget, end);
}

GtkWidget* build_header(const Note& note) {
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    set_margins(header, 16, 8, 20, 20);
    gtk_box_append(GTK_BOX(header), label_with_class(std::string(type_emoji(note.type.as_str())), "reminder-emoji"));
    GtkWidget* title = label_with_class("Reminder", "reminder-title");
    gtk_widget_set_hexpand(title, TRUE);
    gtk_widget_set_halign(title, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
    gtk_box_append(GTK_BOX(header), title);
    if (const auto due = due_instant(note))
        gtk_box_append(GTK_BOX(header), label_with_class(local_clock_text(*due), "reminder-time"));
    return header;
}

// A few lines of the body at most, so that the window stays within any output and its
// buttons on screen. Only the start of a long body reaches Pango: laying out and
// drawing the whole of a body of tens of thousands of characters froze the window or
// crashed the renderer, for text that the lines could never show.
constexpr int kBodyLines = 8;
constexpr std::size_t kBodyChars = 1000;  // more than the lines hold at the window's width
// The longest emoji sequence (a couple with two skin tones) has 10 code points, and a
// letter with its marks fewer: a longer cluster is a pile-up that Pango cannot break,
// and what is left of it fits a line however wide the font draws each part.
constexpr std::size_t kClusterChars = 10;

constexpr std::string_view kEllipsis = "\u2026";
// Pango caps the lines of each paragraph, not of the whole text: the body's lines are
// joined into one paragraph, which this character still breaks into lines.
constexpr std::string_view kLineSeparator = "\u2028";

// How long the line break at the start of `text` is (CR LF is one), 0 for none.
std::size_t line_break_at(std::string_view text) {
    static constexpr std::string_view breaks[] = {"\r\n", "\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"};
    for (const std::string_view line_break : breaks)
        if (text.starts_with(line_break)) return line_break.size();
    return 0;
}

}  // namespace

std::string shown_body(std::string_view body) {
    const std::string_view start = text::first_chars(body, kBodyChars);
    bool cut = start.size() < body.size();
    std::string joined;
    int lines = 1;
    for (std::size_t at = 0; at < start.size();) {
        const std::size_t line_break = line_break_at(start.substr(at));
        if (line_break == 0) {
            joined += start[at++];
            continue;
        }
        at += line_break;
        if (lines == kBodyLines) {
            cut = at < start.size() || cut;
            break;
        }
        ++lines;
        joined += kLineSeparator;
    }
    // A cluster that cannot break would widen the window past the output.
    std::string shown = text::cap_clusters(joined, kClusterChars, kEllipsis);
    // The lines might hold all of the start; a cut cluster at its end is marked already.
    if (cut && !shown.ends_with(kEllipsis)) shown += kEllipsis;
    return shown;
}

namespace {

GtkWidget* build_body(std::string_view body) {
    GtkWidget* label = label_with_class(shown_body(body), "reminder-body");
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // A word longer than the line (a link, a run without spaces) breaks too.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_lines(GTK_LABEL(label), kBodyLines);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    set_margins(label, 0, 16, 20, 20);
    return label;
}

// Hidden until a button's change cannot be stored.
GtkWidget* build_notice() {
    GtkWidget* notice = label_with_class("", "reminder-notice");
    gtk_label_set_wrap(GTK_LABEL(notice), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(notice), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(notice), 0.0f);
    set_margins(notice, 0, 12, 20, 20);
    gtk_widget_set_visible(notice, FALSE);
    return notice;
}

// The snooze menu keeps one highlight, as menus do: on the option that has the focus,
// which is the one Return picks. GTK's focus state cannot carry it: while the menu
// holds the keyboard the window counts as inactive, and its focus widget loses that
// state though keys still go to it. So the option the window's focus is on carries
// the selected state, which nothing else sets, whether the window is active or not.
void on_focus_moved(GtkWindow* window, GParamSpec*, GtkWidget* option) {
    if (gtk_window_get_focus(window) == option) gtk_widget_set_state_flags(option, GTK_STATE_FLAG_SELECTED, FALSE);
    else gtk_widget_unset_state_flags(option, GTK_STATE_FLAG_SELECTED);
}

// The pointer moves the focus, and so the highlight, by moving over an option; one
// that merely rests under it as the menu opens does not take the focus from the first.
void on_pointer_moved(GtkEventControllerMotion* motion, double, double) {
    GtkWidget* option = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(motion));
    if (gtk_root_get_focus(gtk_widget_get_root(option)) != option) gtk_widget_grab_focus(option);
}

void highlight_with_focus(GtkWidget* option, GtkWidget* window) {
    // Ends with the option, so that the window never touches an option already gone.
    g_signal_connect_object(window, "notify::focus-widget", G_CALLBACK(on_focus_moved), option, G_CONNECT_DEFAULT);
    GtkEventController* motion = gtk_event_controller_motion_new();
    g_signal_connect(motion, "motion", G_CALLBACK(on_pointer_moved), nullptr);
    gtk_widget_add_controller(option, motion);
}

GtkWidget* build_snooze_button(const SharedNote& note, const SharedConfig& config, GtkWidget* window,
                               GtkWidget* notice) {
    GtkWidget* snooze = gtk_menu_button_new();
    gtk_menu_button_set_label(GTK_MENU_BUTTON(snooze), "Snooze");
    gtk_widget_add_css_class(snooze, "reminder-snooze");
    GtkWidget* popover = gtk_popover_new();
    GtkWidget* options = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    set_margins(options, 8, 8, 8, 8);
    for (const auto& key : config->settings.snooze_options) {
        GtkWidget* option = gtk_button_new_with_label(snooze_option_label(key).c_str());
        gtk_widget_add_css_class(option, "snooze-option");
        highlight_with_focus(option, window);
        connect_with_state(option, "clicked", G_CALLBACK(on_snooze_option_clicked),
                           SnoozeAction{key, config, note, popover, window, notice});
        gtk_box_append(GTK_BOX(options), option);
    }
    gtk_popover_set_child(GTK_POPOVER(popover), options);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(snooze), popover);
    return snooze;
}

}  // namespace

void build_reminder_window(GtkApplication* app, const SharedNote& note, const SharedConfig& config) {
    GtkWidget* window = new_overlay_window(app, "quillet reminder", 420);

    apply_app_theme();

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(outer, "reminder-window");
    gtk_box_append(GTK_BOX(outer), build_header(*note));

    gtk_box_append(GTK_BOX(outer), build_body(note->body));
    GtkWidget* notice = build_notice();
    gtk_box_append(GTK_BOX(outer), notice);
    gtk_box_append(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    set_margins(buttons, 12, 12, 16, 16);
    GtkWidget* dismiss = gtk_button_new_with_label("Dismiss");
    gtk_widget_add_css_class(dismiss, "reminder-dismiss");
    g_signal_connect(dismiss, "clicked", G_CALLBACK(on_dismiss_clicked), window);
    GtkWidget* done = gtk_button_new_with_label("Done  \u2713");
    gtk_widget_add_css_class(done, "confirm-button");
    gtk_widget_add_css_class(done, "reminder-done");
    gtk_widget_set_hexpand(done, TRUE);
    connect_with_state(done, "clicked", G_CALLBACK(on_done_clicked), DoneAction{config, note, window, notice});
    gtk_box_append(GTK_BOX(buttons), dismiss);
    gtk_box_append(GTK_BOX(buttons), build_snooze_button(note, config, window, notice));
    gtk_box_append(GTK_BOX(buttons), done);
    gtk_box_append(GTK_BOX(outer), buttons);

    gtk_window_set_child(GTK_WINDOW(window), outer);
    gtk_window_present(GTK_WINDOW(window));
}

namespace {

constexpr const char* kShowNoteAction = "show-note";

struct ShowNote {
    GtkApplication* app;  // owns the action and so this state
    SharedConfig config;
};

void on_reminder_activate(GtkApplication* app, ReminderLaunch* launch) {
    build_reminder_window(app, launch->note, launch->config);
}

// A note for the running reminder process, made only when one runs. Only what its
// window can show goes over the bus (a longer body is cut one character past that, so
// the window still marks it cut), so no note is ever too large to hand over; the
// buttons change the note as stored, not this copy.
GVariant* handed_over(const Note& note) {
    Note shown = note;
    shown.body = std::string(text::first_chars(note.body, kBodyChars + 1));
    return g_variant_new_string(shown.to_json().c_str());
}

// The largest note a later reminder may hand over, in its note-file form: room for a
// body of 10 MB and its escapes. Any session-bus client can call the action, and a
// larger text is not read, so that it cannot stall the windows already open.
constexpr gsize kMaxHandedOverNote = 16 * 1024 * 1024;

// A later reminder's note, as that process found it, in its note-file form.
void on_show_note(GSimpleAction*, GVariant* parameter, ShowNote* show) {
    gsize size = 0;
    const char* json = g_variant_get_string(parameter, &size);
    if (size > kMaxHandedOverNote) {
        log::error("quillet", "failed to show reminder: a note of {} bytes is over the limit of {} bytes", size,
                   kMaxHandedOverNote);
        return;
    }
    auto note = Note::from_json(std::string_view(json, size));
    if (!note) {
        log::error("quillet", "failed to show reminder: {}", note.error().message());
        return;
    }
    build_reminder_window(show->app, std::make_shared<const Note>(std::move(*note)), show->config);
}

}  // namespace

std::string snooze_option_label(std::string_view key) {
    if (key == "15m") return "15 minutes";
    if (key == "1h") return "1 hour";
    if (key == "tomorrow_morning") return "Tomorrow morning";
    return std::string(key);
}

std::string_view type_emoji(std::string_view type_name) {
    if (type_name == "todo") return "\u2705";
    if (type_name == "reminder") return "\U0001F514";
    if (type_name == "idea") return "\U0001F4A1";
    if (type_name == "question") return "\u2753";
    return "\U0001F4DD";
}

std::vector<std::uint32_t> parse_clock_parts(std::string_view text) {
    std::vector<std::uint32_t> parts;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        if (auto n = text::parse_unsigned(text.substr(start, colon - start))) parts.push_back(*n);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return parts;
}

std::optional<Instant> snooze_target(std::string_view key, const Config& config) {
    return snooze_target(key, config, now_utc());
}

std::optional<Instant> snooze_target(std::string_view key, const Config& config, Instant now) {
    using namespace std::chrono;
    if (key == "15m") return now + seconds(900);
    if (key == "1h") return now + seconds(3600);
    if (key != "tomorrow_morning") return std::nullopt;
    const auto parts = parse_clock_parts(config.reminders.default_morning);
    const std::uint32_t hour = parts.size() > 0 ? parts[0] : 8;
    const std::uint32_t minute = parts.size() > 1 ? parts[1] : 0;
    if (hour > 23 || minute > 59) return std::nullopt;
    const auto today = floor<days>(utc_to_local(now));
    return local_to_utc(today + days(1) + hours(hour) + minutes(minute));
}

std::string local_clock_text(Instant instant) {
    using namespace std::chrono;
    const LocalTime local = utc_to_local(instant);
    const auto since_midnight = floor<minutes>(local - floor<days>(local));
    return fmt::format("{:02}:{:02}", since_midnight.count() / 60, since_midnight.count() % 60);
}

namespace {

// A series moves on to its next occurrence after the one that fired, with a timer for
// it: that timer is all that brings the series back, so this happens whether or not the
// occurrence that fired is shown. The timer comes first: a stored time moved on without
// a timer would leave the series waiting for good, while a timer whose move could not be
// stored (a full disk) still shows its occurrence (see `fired_occurrence`). The change is
// made to the note as stored, under the store's lock, so a Done or a snooze of the same
// note meanwhile stays. Counting from the fired occurrence when it is still ahead (a
// timer a few seconds early) keeps the series from staying on it; a stored time later
// still is kept, so a series never moves back.
Status move_series_on(const Store& store, const Note& stored, const Note& fired, const Config& config, Instant now) {
    if (!fired.rrule) return {};
    const auto due = due_instant(fired);
    const auto next = next_occurrence(fired, config.reminders.default_morning, due ? std::max(now, *due) : now);
    if (!next) return {};
    const auto holds_next = [&](const Note& note) { return note.time && *note.time >= *next; };
    // A snooze of an occurrence fires after the series has moved on: the next occurrence
    // is then the stored `time`, whose timer is already waiting.
    if (!holds_next(stored)) {
        if (auto scheduled = schedule_reminder(fired.id, *next); !scheduled) return scheduled;
    }
    auto moved = store.modify(stored, [&](Note& note) {
        if (!holds_next(note)) note.time = next;
        note.snoozed_until.reset();
    });
    if (!moved) return fail(std::move(moved.error()));
    return {};
}

// The occurrence that this fire stands for: the note as stored, or, for a series whose
// stored due instant is past the grace because its move to this occurrence could not
// be stored, the occurrence that its timer was asked for. That is the first occurrence
// that lies within the grace before now, or at most a minute ahead (a timer a little
// early); shown, not missed.
Note fired_occurrence(const Note& stored, const Config& config, Instant now) {
    const auto due = due_instant(stored);
    if (!stored.rrule || !due) return stored;
    // Capped, so that no setting can take the count below the clock's range.
    constexpr std::int64_t longest_grace = std::int64_t(100) * 366 * 24 * 60;
    const auto grace = std::chrono::minutes(std::clamp<std::int64_t>(config.reminders.missed_grace_minutes, 0,
                                                                      longest_grace));
    // Within the grace it is the occurrence itself (or one a little ahead).
    if (*due >= now - grace) return stored;
    const auto occurrence = next_occurrence(stored, config.reminders.default_morning, now - grace);
    if (!occurrence || *occurrence > now + std::chrono::minutes(1)) return stored;
    Note fired = stored;
    fired.time = occurrence;
    fired.snoozed_until.reset();
    return fired;
}

}  // namespace

Status cmd_fire(const std::string& id, const Config& config) {
    auto store = open_store(config);
    if (!store) return fail(store.error());
    auto found = store->find(id);
    if (!found) return fail(found.error());
    if (!*found) {
        log::error("quillet", "note {} not found", id);
        return {};
    }
    const Note& stored = **found;
    const Instant now = now_utc();
    // A timer from before the note moved on or was snoozed to later (two timers that
    // elapsed while the machine slept) finds nothing due yet, and leaves it all alone.
    if (!is_due(stored, now)) return {};
    const auto note = std::make_shared<const Note>(fired_occurrence(stored, config, now));
    // A timer that ran late (a machine asleep over the due time) shows nothing.
    const bool missed = !within_grace(*note, config.reminders.missed_grace_minutes, now);
    auto moved = move_series_on(*store, stored, *note, config, now);
    if (missed) return moved;
    // The reminder that is due is shown all the same; the failure is told at once and
    // ends the command once the window has gone.
    if (!moved) log::error("quillet", "reminder {} not moved on to its next occurrence: {}", id, moved.error().message());
    auto shown = run_reminder_app(note, std::make_shared<const Config>(config));
    if (moved) return shown;
    if (!shown) log::error("quillet", "{}", shown.error().message());
    return moved;
}

Status run_reminder_app(const std::shared_ptr<const Note>& note, const std::shared_ptr<const Config>& config) {
    prefer_cairo_renderer();
    if (auto display = open_display(); !display) return display;
    const auto make_app = [&]() -> GApplication* {
        GtkApplication* app = gtk_application_new(kReminderAppId, G_APPLICATION_DEFAULT_FLAGS);
        connect_with_state(app, "activate", G_CALLBACK(on_reminder_activate), ReminderLaunch{note, config});
        add_launch_action(G_APPLICATION(app), kShowNoteAction, "s", G_CALLBACK(on_show_note), ShowNote{app, config});
        return G_APPLICATION(app);
    };
    // A reminder window already open: that process shows this note too. The run's own
    // status is not looked at: the reminder has been handled either way.
    const auto run = run_single_instance(make_app, kShowNoteAction, [&note] { return handed_over(*note); });
    if (!run) return fail(run.error());
    return {};
}

}  // namespace quillet
