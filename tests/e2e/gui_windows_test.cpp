// The popup's and the reminder window's widgets and handlers, built in this process on
// a real (headless) Wayland desktop and driven through their signals.
#include "capture_app.hpp"
#include "gtk_desktop.hpp"
#include "harness.hpp"
#include "reminder_app.hpp"
#include "support/temp_env.hpp"

#include <quillet/store.hpp>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace fs = std::filesystem;
using quillet::Config;
using quillet::Note;
using quillet::NoteType;

namespace {

using quillet::e2e::collect;
using quillet::e2e::with_class;

// A button with no label gives null from GTK, and a std::string cannot be built from null, so the
// GNU `?:` turns null into an empty string. Any widget that is not a label, button or menu button
// also gives an empty string.
std::string label_of(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_BUTTON(widget)) return gtk_button_get_label(GTK_BUTTON(widget)) ?: "";
    if (GTK_IS_MENU_BUTTON(widget)) return gtk_menu_button_get_label(GTK_MENU_BUTTON(widget)) ?: "";
    return "";
}

// Dispatches every pending event without blocking and stops at the first iteration that finds
// nothing to do. Destroys, idle callbacks and follow-up signals have then all run before the test
// looks.
void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Which of the objects it is shown are still alive, through weak references.
class Survivors {
public:
    Survivors() = default;
    Survivors(const Survivors&) = delete;
    Survivors& operator=(const Survivors&) = delete;
    // Drops the weak references still held, so that an object outliving this tracker never calls
    // `gone` on a destroyed one.
    ~Survivors() {
        for (GObject* object : alive_) g_object_weak_unref(object, &Survivors::gone, this);
    }
    // The set's insert reports whether the pointer is new, so watching an object twice adds only
    // one weak reference.
    void watch(gpointer object) {
        if (alive_.insert(G_OBJECT(object)).second) g_object_weak_ref(G_OBJECT(object), &Survivors::gone, this);
    }
    // Their type names in order, so that a failure says what stayed.
    std::string alive() const {
        // A multiset sorts the names and keeps duplicates, so two live buttons read "GtkButton
        // GtkButton" and the text does not depend on pointer order.
        std::multiset<std::string> names;
        for (GObject* object : alive_) names.insert(G_OBJECT_TYPE_NAME(object));
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : " ") + name;
        return list;
    }

private:
    // GObject calls this while finalizing a watched object. The pointer serves only as a key to
    // erase and is never dereferenced.
    static void gone(gpointer self, GObject* object) { static_cast<Survivors*>(self)->alive_.erase(object); }
    // The watched objects not yet finalized.
    std::set<GObject*> alive_;
};

// The window and every widget in it, popovers included.
void watch_window(Survivors& survivors, GtkWidget* window) {
    // The popups reuse one window, so watching it again each round adds no second weak reference.
    collect(window, [&](GtkWidget* widget) { survivors.watch(widget); });
}

// Runs the main loop until only the `expected` objects are left and the states holding
// `shares` have let go of them (a handler state holds the settings and the note); the
// objects left.
template <class... Shares>
std::string survivors_after_close(const Survivors& survivors, const std::string& expected, const Shares&... shares) {
    // Waits up to 5 s for the condition. The fold asks that every share be held only by the
    // caller's own pointer. The text below is returned whether or not the condition came true.
    quillet::e2e::pump_until([&] { return survivors.alive() == expected && ((shares.use_count() == 1) && ...); },
                             std::chrono::seconds(5));
    // Each share still held elsewhere appends " (a handler state)". A success therefore returns
    // exactly `expected`, for example "GdkWaylandToplevel GtkApplicationWindow" once the config's
    // use count is back to 1.
    std::string left = survivors.alive();
    ((left += shares.use_count() == 1 ? "" : " (a handler state)"), ...);
    return left;
}

// One GtkApplication serves the whole suite on the shared desktop. Each test builds its windows
// into it, and TearDown destroys them all.
class Windows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A non-empty text is the reason GTK could not start. It leaves app_ null, so every test
        // then fails in SetUp with that reason.
        failure_ = quillet::e2e::gtk_on_shared_desktop();
        if (!failure_.empty()) return;
        // NON_UNIQUE keeps registration from handing off to, or waiting on, another instance with
        // the same id.
        app_ = gtk_application_new("dev.sorrel.quillet.test", G_APPLICATION_NON_UNIQUE);
        GError* failure = nullptr;
        // A failed registration leaves app_ null, so every test then fails in SetUp.
        if (!g_application_register(G_APPLICATION(app_), nullptr, &failure)) {
            g_clear_error(&failure);
            app_ = nullptr;
        }
        // Keep the application alive between windows.
        if (app_) g_application_hold(G_APPLICATION(app_));
    }

    // A fatal failure in SetUp makes gtest skip the test body.
    void SetUp() override {
        if (!app_) FAIL() << "no headless desktop: " << failure_;
    }

    // Each destroy removes the window from the application's list, so the loop takes the head
    // until the list is null. Tests also call this between cases so that only_window sees a single
    // window.
    void TearDown() override {
        if (!app_) return;
        while (GList* windows = gtk_application_get_windows(app_)) gtk_window_destroy(GTK_WINDOW(windows->data));
        settle();
    }

    // The count is only an expectation. The first window is returned anyway, or null when there is
    // none, so callers assert on the result.
    GtkWidget* only_window() {
        GList* windows = gtk_application_get_windows(app_);
        EXPECT_EQ(g_list_length(windows), 1u);
        return windows ? GTK_WIDGET(windows->data) : nullptr;
    }

    // The labels of the chips carrying the "active" class, in widget order.
    std::vector<std::string> active_chips(GtkWidget* window) {
        std::vector<std::string> active;
        for (GtkWidget* chip : with_class(window, "type-chip"))
            if (gtk_widget_has_css_class(chip, "active")) active.push_back(label_of(chip));
        return active;
    }

    // The first chip whose label is `name`, or null when none has it.
    GtkWidget* chip(GtkWidget* window, const std::string& name) {
        for (GtkWidget* c : with_class(window, "type-chip"))
            if (label_of(c) == name) return c;
        return nullptr;
    }

    // Set once in SetUpTestSuite and shared by every test of both fixtures.
    static inline std::string failure_;
    static inline GtkApplication* app_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(Windows, ThePopupMarksTheSelectedChip) {
    struct Case {
        std::optional<std::string> preset;
        std::string default_type;
        Names active;
    };
    // A preset is matched regardless of case ("Idea" marks idea). A preset that names no chip
    // ("shopping") marks none. With no preset, default_type decides.
    const Case cases[] = {
        {std::nullopt, "note", {"note"}},
        {"Idea", "note", {"idea"}},
        {"shopping", "note", {}},
        {std::nullopt, "question", {"question"}},
    };
    for (const auto& c : cases) {
        auto config = std::make_shared<Config>();
        config->settings.default_type = c.default_type;
        quillet::build_capture_popup(app_, config, "3", c.preset, false);
        GtkWidget* window = only_window();
        ASSERT_TRUE(window);
        EXPECT_EQ(active_chips(window), c.active) << c.preset.value_or("-") << " / " << c.default_type;
        // There are five chips whatever the preset.
        EXPECT_EQ(with_class(window, "type-chip").size(), 5u);
        // Clears the window so the next case's only_window finds one again.
        TearDown();
    }
}

TEST_F(Windows, ThePopupsWidgets) {
    quillet::build_capture_popup(app_, std::make_shared<Config>(), std::nullopt, std::nullopt, false);
    GtkWidget* window = only_window();
    ASSERT_TRUE(window);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "quillet");
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window)));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
    Names chips;
    for (GtkWidget* c : with_class(window, "type-chip")) chips.push_back(label_of(c));
    EXPECT_EQ(chips, (Names{"todo", "reminder", "idea", "note", "question"}));
    ASSERT_EQ(with_class(window, "prefix-hint").size(), 1u);
    EXPECT_EQ(label_of(with_class(window, "prefix-hint")[0]), "td: \u00b7 rem: \u00b7 idea: \u00b7 note: \u00b7 q:");
    ASSERT_EQ(with_class(window, "confirm-button").size(), 1u);
    EXPECT_EQ(label_of(with_class(window, "confirm-button")[0]), "\u2713");
    EXPECT_EQ(with_class(window, "confirm-wrap").size(), 1u);
    ASSERT_EQ(with_class(window, "popup-entry").size(), 1u);
    GtkWidget* entry = with_class(window, "popup-entry")[0];
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)), "What's on your mind?");
}

// A prefix switches the type only with its colon ("td" alone leaves note). Deleting the prefix
// keeps the last choice. A chip click overrides the prefix, and a later prefix overrides the
// click.
TEST_F(Windows, PrefixesAndChipClicksMoveTheSelection) {
    quillet::build_capture_popup(app_, std::make_shared<Config>(), std::nullopt, std::nullopt, false);
    GtkWidget* window = only_window();
    ASSERT_TRUE(window);
    GtkWidget* entry = with_class(window, "popup-entry")[0];
    gtk_editable_set_text(GTK_EDITABLE(entry), "td");
    EXPECT_EQ(active_chips(window), Names{"note"});
    gtk_editable_set_text(GTK_EDITABLE(entry), "td: buy milk");
    EXPECT_EQ(active_chips(window), Names{"todo"});
    gtk_editable_set_text(GTK_EDITABLE(entry), "buy milk");  // the prefix deleted: todo stays
    EXPECT_EQ(active_chips(window), Names{"todo"});
    g_signal_emit_by_name(chip(window, "idea"), "clicked");
    EXPECT_EQ(active_chips(window), Names{"idea"});
    gtk_editable_set_text(GTK_EDITABLE(entry), "q: why");
    EXPECT_EQ(active_chips(window), Names{"question"});
}

// Sends Escape to the window's own key controllers; gives whether one took it.
bool press_escape(GtkWidget* window) {
    // The list model and each item taken from it carry a reference, hence both unrefs. The loop
    // stops at the first key controller that reports the key as handled.
    GListModel* controllers = gtk_widget_observe_controllers(window);
    gboolean handled = FALSE;
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !handled; ++i) {
        GObject* controller = G_OBJECT(g_list_model_get_item(controllers, i));
        if (GTK_IS_EVENT_CONTROLLER_KEY(controller))
            g_signal_emit_by_name(controller, "key-pressed", guint(GDK_KEY_Escape), 0u, GdkModifierType(0), &handled);
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    return handled;
}

// A closed popup goes with all its widgets and handler states, however it closed, so
// that a process serving many captures does not grow with each. Its window (and the
// window's surface, which GTK would not free) is kept and shows the next popup, which
// starts afresh.
TEST_F(Windows, AClosedPopupIsFreedWithItsWidgetsAndHandlers) {
    const std::map<std::string, std::function<void(GtkWidget*)>> ways = {
        {"Enter on blank text", [](GtkWidget* w) { g_signal_emit_by_name(with_class(w, "popup-entry")[0], "activate"); }},
        {"confirm on blank text", [](GtkWidget* w) { g_signal_emit_by_name(with_class(w, "confirm-button")[0], "clicked"); }},
        {"Escape", [](GtkWidget* w) { EXPECT_TRUE(press_escape(w)); }},
        {"a second launch", [](GtkWidget* w) { gtk_window_close(GTK_WINDOW(w)); }},
    };
    for (const auto& [way, close] : ways) {
        // One config serves all five popups, so its use count afterwards shows whether any handler
        // state still holds it.
        auto config = std::make_shared<const Config>();
        Survivors survivors;
        // Five rounds on the reused window: the objects watched pile up, and at the end only the
        // kept window and surface may remain.
        for (int i = 0; i < 5; ++i) {
            quillet::build_capture_popup(app_, config, "3", std::nullopt, false);
            GtkWidget* window = only_window();
            ASSERT_TRUE(window);
            watch_window(survivors, window);
            // The surface is not a widget, so collect does not see it and it is watched on its
            // own.
            survivors.watch(gtk_native_get_surface(GTK_NATIVE(window)));
            GtkWidget* entry = with_class(window, "popup-entry")[0];
            // Every round must start with empty text and the default chip, which shows that
            // nothing carries over from the last popup.
            EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "") << way;
            EXPECT_EQ(active_chips(window), Names{"note"}) << way;
            gtk_editable_set_text(GTK_EDITABLE(entry), "td: ");  // the prefix watch and a chip have run
            // Index 2 is the idea chip, given the chip order the widgets test checks.
            g_signal_emit_by_name(with_class(window, "type-chip")[2], "clicked");
            // A lone space leaves blank text, so the Enter and confirm ways close the popup, as
            // the check after settle requires.
            gtk_editable_set_text(GTK_EDITABLE(entry), " ");
            close(window);
            settle();
            ASSERT_EQ(gtk_application_get_windows(app_), nullptr) << way;
        }
        // Exactly one surface and one application window stay after five rounds. The same window
        // is shown again rather than one kept per popup.
        const std::string kept = "GdkWaylandToplevel GtkApplicationWindow";
        EXPECT_EQ(survivors_after_close(survivors, kept, config), kept) << way;
    }
}

// ---- the reminder window ---------------------------------------------------------

class Reminder : public Windows {
protected:
    // SetUp of the base class is called directly, so a FAIL there only returns from it.
    // HasFatalFailure catches that case before the store is touched.
    void SetUp() override {
        Windows::SetUp();
        if (HasFatalFailure()) return;
        // The fake systemd-run and QUILLET_BIN go into the temporary home's environment, so a
        // scheduling call leaves its files in bin_ instead of arming a real timer.
        for (const auto& [name, value] : quillet::e2e::fake_systemd_run(bin_.str())) home_.env().set(name, value);
        home_.env().set("QUILLET_BIN", "/bin/true");
        note_.id = "7c41d09e2fa3";
        note_.body = "water the plants";
        note_.type = NoteType::reminder();
        note_.time = quillet::Instant(std::chrono::seconds(1800000000));
        auto store = quillet::Store::make();
        ASSERT_TRUE(store);
        // The note must be in the store, since stored() and update() look it up by id.
        ASSERT_TRUE(store->append(note_));
    }

    // The note and the config are passed as shared const objects, whose use counts the leak test
    // later checks.
    GtkWidget* show(const Note& note, Config config = {}) {
        quillet::build_reminder_window(app_, std::make_shared<const Note>(note), std::make_shared<const Config>(config));
        return only_window();
    }

    // Both levels of the lookup must hold. When either fails, the expectation records it and a
    // default Note comes back, so later comparisons fail instead of dereferencing nothing.
    Note stored() {
        auto found = quillet::Store::make()->find(note_.id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : Note{};
    }

    // The options live in the snooze menu button's popover, not in the window tree. at(0) throws
    // when the window has no snooze button.
    GtkWidget* snooze_option(GtkWidget* window, const std::string& label) {
        GtkWidget* snooze = with_class(window, "reminder-snooze").at(0);
        GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(snooze));
        for (GtkWidget* option : with_class(GTK_WIDGET(popover), "snooze-option"))
            if (label_of(option) == label) return option;
        return nullptr;
    }

    // Settles first: a handler's close finishes in the main loop, not within the signal emission.
    bool closed() {
        settle();
        return gtk_application_get_windows(app_) == nullptr;
    }

    quillet::testing::TempHome home_;
    quillet::testing::TempDir bin_;
    Note note_;
};

TEST_F(Reminder, TheWindowShowsTheNote) {
    // The time label is formatted in the local zone, so UTC makes it predictable.
    quillet::testing::ScopedTz tz("UTC");
    GtkWidget* window = show(note_);
    ASSERT_TRUE(window);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "quillet reminder");
    EXPECT_EQ(label_of(with_class(window, "reminder-emoji").at(0)), "\U0001F514");
    EXPECT_EQ(label_of(with_class(window, "reminder-title").at(0)), "Reminder");
    EXPECT_EQ(label_of(with_class(window, "reminder-time").at(0)), "08:00");  // 1800000000 s is 08:00 UTC
    EXPECT_EQ(label_of(with_class(window, "reminder-body").at(0)), "water the plants");
    EXPECT_EQ(label_of(with_class(window, "reminder-dismiss").at(0)), "Dismiss");
    EXPECT_EQ(label_of(with_class(window, "reminder-snooze").at(0)), "Snooze");
    EXPECT_EQ(label_of(with_class(window, "reminder-done").at(0)), "Done  \u2713");
    EXPECT_TRUE(snooze_option(window, "15 minutes") && snooze_option(window, "1 hour") &&
                snooze_option(window, "Tomorrow morning"));
    TearDown();

    Note snoozed = note_;
    // A snoozed note shows its snooze instant: 08:00 plus 75 minutes reads 09:15.
    snoozed.snoozed_until = *note_.time + std::chrono::minutes(75);
    snoozed.type = NoteType::tag("garden");
    window = show(snoozed);
    EXPECT_EQ(label_of(with_class(window, "reminder-time").at(0)), "09:15");
    EXPECT_EQ(label_of(with_class(window, "reminder-emoji").at(0)), "\U0001F4DD");
    TearDown();

    Note untimed = note_;
    untimed.time.reset();
    window = show(untimed);
    // A note without a time gets no time label at all.
    EXPECT_TRUE(with_class(window, "reminder-time").empty());
}

TEST_F(Reminder, DoneMarksTheNoteAndKeepsItsTimes) {
    GtkWidget* window = show(note_);
    g_signal_emit_by_name(with_class(window, "reminder-done").at(0), "clicked");
    EXPECT_TRUE(closed());
    const Note done = stored();
    EXPECT_TRUE(done.done);
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(done.time, note_.time);
    // The fake systemd-run writes systemd-run.args only when called, so its absence shows that
    // Done arms no timer.
    EXPECT_FALSE(fs::exists(bin_.path() / "systemd-run.args"));
}

TEST_F(Reminder, SnoozeStoresAndSchedulesTheSnoozeInstant) {
    GtkWidget* window = show(note_);
    const auto before = quillet::now_utc();
    g_signal_emit_by_name(snooze_option(window, "15 minutes"), "clicked");
    EXPECT_TRUE(closed());
    const Note snoozed = stored();
    ASSERT_TRUE(snoozed.snoozed_until);
    // The snooze is counted from the click: at least 15 and under 16 minutes after `before`.
    EXPECT_GE(*snoozed.snoozed_until, before + std::chrono::minutes(15));
    EXPECT_LT(*snoozed.snoozed_until, before + std::chrono::minutes(16));
    EXPECT_EQ(snoozed.time, note_.time);
    // The armed unit is named after the note's id.
    EXPECT_NE(quillet::testing::read_file(bin_.path() / "systemd-run.args").find("quillet-reminder-7c41d09e2fa3"),
              std::string::npos);
}

// `fire` has moved the series on before the window opened: the buttons must leave the
// next occurrence in place and change only their own fields.
TEST_F(Reminder, DoneAndSnoozeKeepASeriesMovedOn) {
    Note moved = note_;
    moved.rrule = "RRULE:FREQ=DAILY;BYHOUR=8;BYMINUTE=0;BYSECOND=0";
    moved.time = *note_.time + std::chrono::days(1);
    ASSERT_TRUE(quillet::Store::make()->update(moved));
    Note shown = moved;
    shown.time = note_.time;  // the occurrence that fired

    g_signal_emit_by_name(snooze_option(show(shown), "1 hour"), "clicked");
    EXPECT_TRUE(closed());
    Note snoozed = stored();
    EXPECT_EQ(snoozed.time, moved.time);
    ASSERT_TRUE(snoozed.snoozed_until);
    snoozed.snoozed_until.reset();
    // With the snooze cleared, the stored note equals the moved series. Snooze changed no other
    // field, not even the time.
    EXPECT_EQ(snoozed, moved);

    g_signal_emit_by_name(with_class(show(shown), "reminder-done").at(0), "clicked");
    EXPECT_TRUE(closed());
    const Note done = stored();
    EXPECT_TRUE(done.done && done.completed);
    EXPECT_EQ(done.time, moved.time);
    EXPECT_TRUE(done.snoozed_until);  // Done leaves the snooze as stored
}

// "2h" is not among the options these checks treat as known, and it only closes the window, just
// as Dismiss does. The store stays as appended and no timer is armed.
TEST_F(Reminder, DismissAndUnknownOptionsOnlyClose) {
    Config config;
    config.settings.snooze_options = {"2h"};
    GtkWidget* window = show(note_, config);
    ASSERT_TRUE(snooze_option(window, "2h"));
    g_signal_emit_by_name(snooze_option(window, "2h"), "clicked");
    EXPECT_TRUE(closed());
    window = show(note_);
    g_signal_emit_by_name(with_class(window, "reminder-dismiss").at(0), "clicked");
    EXPECT_TRUE(closed());
    EXPECT_EQ(stored(), note_);
    EXPECT_FALSE(fs::exists(bin_.path() / "systemd-run.args"));
}

TEST_F(Reminder, AClosedWindowIsFreedWithItsWidgetsAndHandlers) {
    // A lambda without captures fits a plain function pointer. With snooze_options {"2h"}, the
    // first option is the 2h one.
    GtkWidget* (*const snooze_2h)(GtkWidget*) = [](GtkWidget* window) {
        GtkWidget* snooze = with_class(window, "reminder-snooze").at(0);
        return with_class(GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(snooze))), "snooze-option").at(0);
    };
    const std::map<std::string, std::function<void(GtkWidget*)>> ways = {
        {"Dismiss", [](GtkWidget* w) { g_signal_emit_by_name(with_class(w, "reminder-dismiss").at(0), "clicked"); }},
        {"Done", [](GtkWidget* w) { g_signal_emit_by_name(with_class(w, "reminder-done").at(0), "clicked"); }},
        {"a snooze option", [&](GtkWidget* w) { g_signal_emit_by_name(snooze_2h(w), "clicked"); }},
        {"closed from outside", [](GtkWidget* w) { gtk_window_close(GTK_WINDOW(w)); }},
    };
    for (const auto& [way, close] : ways) {
        Config options;
        options.settings.snooze_options = {"2h"};  // one that only closes
        auto config = std::make_shared<const Config>(options);
        // Shared across the five windows, so their use counts reveal a handler state that outlived
        // its window.
        auto note = std::make_shared<const Note>(note_);
        Survivors survivors;
        for (int i = 0; i < 5; ++i) {
            quillet::build_reminder_window(app_, note, config);
            GtkWidget* window = only_window();
            ASSERT_TRUE(window);
            watch_window(survivors, window);
            close(window);
            ASSERT_TRUE(closed()) << way;
        }
        // Unlike the popup, nothing of the reminder window may stay, and its surface is not
        // watched.
        EXPECT_EQ(survivors_after_close(survivors, "", config, note), "") << way;
    }
}

// With no snooze options, the menu button is still built and its popover holds no options.
TEST_F(Reminder, AnEmptySnoozeListGivesAnEmptyMenu) {
    Config config;
    config.settings.snooze_options = {};
    GtkWidget* window = show(note_, config);
    GtkWidget* snooze = with_class(window, "reminder-snooze").at(0);
    EXPECT_TRUE(with_class(GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(snooze))), "snooze-option").empty());
}

}  // namespace
