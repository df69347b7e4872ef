// The popup and the reminder window as users see them, measured from screenshots of a
// headless sway desktop: legible text (the WCAG contrast ratio from the pixels), the
// focus colour on the focused entry, the chips' own font size and a chip row that
// keeps still. Run with the default palette, a light wal palette and two whose accents
// are of middle brightness; and a user's own colour definitions on top of a palette.
#include "app_style.hpp"
#include "capture_app.hpp"
#include "reminder_app.hpp"

#include <quillet/config.hpp>
#include <quillet/note.hpp>
#include <quillet/paths.hpp>
#include <sorrel/palette.hpp>
#include <support/temp_env.hpp>

#include <gtk_desktop.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using e2e::Image;
using namespace std::chrono_literals;

// ---- pixels ------------------------------------------------------------------------

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

double channel(std::uint8_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Image::Rgb c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }

double contrast(Image::Rgb a, Image::Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string hex(Image::Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

template <class Visit>
void each_pixel(const Image& shot, Box box, Visit visit) {
    for (int y = std::max(box.y, 0); y < std::min(box.y + box.h, shot.height); ++y)
        for (int x = std::max(box.x, 0); x < std::min(box.x + box.w, shot.width); ++x) visit(shot.at(x, y));
}

// What is behind the text: the commonest colour of the box.
Image::Rgb background_of(const Image& shot, Box box) {
    std::map<std::uint32_t, int> counts;
    each_pixel(shot, box, [&](Image::Rgb c) { ++counts[(c.r << 16) | (c.g << 8) | c.b]; });
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == counts.end()) return {};
    return {static_cast<std::uint8_t>(most->first >> 16), static_cast<std::uint8_t>(most->first >> 8),
            static_cast<std::uint8_t>(most->first)};
}

struct Legibility {
    double ratio = 0;
    Image::Rgb text, behind;
};

// The text is the pixel that stands out most from the background: the core of a glyph's
// stroke, where antialiasing has not mixed in the background.
Legibility legibility(const Image& shot, Box box) {
    Legibility seen{1.0, {}, background_of(shot, box)};
    each_pixel(shot, box, [&](Image::Rgb c) {
        if (const double r = contrast(c, seen.behind); r > seen.ratio) seen.ratio = r, seen.text = c;
    });
    return seen;
}

std::string describe(const Legibility& l) {
    return fmt::format("{:.2f}:1 ({} on {})", l.ratio, hex(l.text), hex(l.behind));
}

// The figure goes to the output as well, for the record.
Legibility measured(const Image& shot, Box box, const std::string& what) {
    const Legibility seen = legibility(shot, box);
    fmt::print("contrast {}: {}\n", what, describe(seen));
    return seen;
}

// ---- widgets on screen -----------------------------------------------------------

using e2e::collect;
using e2e::with_class;

GtkWidget* first_of_type(GtkWidget* root, GType type) {
    GtkWidget* found = nullptr;
    collect(root, [&](GtkWidget* w) {
        if (!found && G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found = w;
    });
    return found;
}

// Where a native's surface is on the output: the top-level window is centred on the
// output, a popover's surface sits at its popup position within its parent's.

Box surface_box(GtkWidget* native_widget, const Box& window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(native_widget));
    Box box{window.x, window.y, gdk_surface_get_width(surface), gdk_surface_get_height(surface)};
    if (GDK_IS_POPUP(surface)) {
        box.x += gdk_popup_get_position_x(GDK_POPUP(surface));
        box.y += gdk_popup_get_position_y(GDK_POPUP(surface));
    }
    return box;
}

// The widget's box on the output, given where its window is.
Box on_screen(GtkWidget* widget, const Box& window) {
    GtkNative* native = gtk_widget_get_native(widget);
    const Box surface = surface_box(GTK_WIDGET(native), window);
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(native), &bounds)) return {};
    return {surface.x + static_cast<int>(std::lround(sx + bounds.origin.x)),
            surface.y + static_cast<int>(std::lround(sy + bounds.origin.y)),
            static_cast<int>(std::lround(bounds.size.width)), static_cast<int>(std::lround(bounds.size.height))};
}

Box inset(Box b, int by) { return {b.x + by, b.y + by, b.w - 2 * by, b.h - 2 * by}; }

// ---- palettes ----------------------------------------------------------------------

struct PaletteCase {
    const char* name;
    const char* wal_json;  // none: the theme's defaults
    const char* accent;    // color4
    const char* teal;      // color6
};

void PrintTo(const PaletteCase& c, std::ostream* out) { *out << c.name; }

const PaletteCase kPalettes[] = {
    {"default", nullptr, "#89b4fa", "#94e2d5"},
    {"light",
     R"({"special":{"background":"#f4f1ec","foreground":"#3b3a36"},
         "colors":{"color0":"#e6e1d8","color1":"#a8433b","color2":"#4f7a35","color3":"#8f6a1e",
                   "color4":"#2f5f9f","color5":"#8a4f8e","color6":"#1f7a78","color7":"#5c5a55"}})",
     "#2f5f9f", "#1f7a78"},
    // Accents of middle brightness, which neither ink stands off as it is.
    {"mid_accent_light",
     R"({"special":{"background":"#fbf1c7","foreground":"#3c3836"},
         "colors":{"color0":"#ebdbb2","color4":"#458588","color6":"#689d6a","color7":"#7c6f64"}})",
     "#458588", "#689d6a"},
    {"mid_accent_dark",
     R"({"special":{"background":"#002b36","foreground":"#839496"},"colors":{"color0":"#073642","color4":"#6c71c4"}})",
     "#6c71c4", "#94e2d5"},
};

// The quillet windows on the shared desktop, each test with its own HOME.
class OnDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (app_ || !failure_.empty()) return;
        failure_ = e2e::gtk_on_shared_desktop();
        if (!failure_.empty()) return;
        std::string error;
        desktop_ = e2e::Desktop::shared(error);
        // A still caret, so that two screenshots in a row can agree.
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
        app_ = gtk_application_new("dev.sorrel.quillet.looks", G_APPLICATION_NON_UNIQUE);
        if (!g_application_register(G_APPLICATION(app_), nullptr, nullptr)) app_ = nullptr;
        if (app_) g_application_hold(G_APPLICATION(app_));
    }

    void SetUp() override {
        if (!app_ || !desktop_) GTEST_SKIP() << "no headless desktop: " << failure_;
        home_.emplace();
    }

    void TearDown() override {
        if (!app_) return;
        close_windows();
    }

    // Menus first, as the snooze options do before they close the window: sway gives
    // no later window the keyboard after one went with its menu open.
    static void close_windows() {
        for (GList* window = gtk_application_get_windows(app_); window; window = window->next)
            collect(GTK_WIDGET(window->data), [](GtkWidget* w) {
                if (GTK_IS_POPOVER(w)) gtk_popover_popdown(GTK_POPOVER(w));
            });
        e2e::pump_for(200ms);
        while (GList* windows = gtk_application_get_windows(app_)) gtk_window_destroy(GTK_WINDOW(windows->data));
        e2e::pump_for(100ms);
    }

    // The wal palette file, or none for the theme's defaults.
    void use_palette(const char* wal_json) {
        const fs::path file = home_->cache() / "wal" / "colors.json";
        fs::remove(file);
        if (!wal_json) return;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << wal_json;
    }

    GtkWidget* only_window() {
        GList* windows = gtk_application_get_windows(app_);
        return windows ? GTK_WIDGET(windows->data) : nullptr;
    }

    // A screenshot once the window is on screen and two pictures in a row agree; the
    // window's box (centred on the output) comes with it.
    std::optional<Image> settled_shot(GtkWidget* window, Box& where, const std::string& name) {
        std::optional<Image> last;
        const bool settled = e2e::pump_until(
            [&] {
                auto shot = desktop_->screenshot();
                if (!shot) return false;
                const bool same = last && last->rgb == shot->rgb;
                last = std::move(shot);
                return same && gtk_widget_get_mapped(window);
            },
            10s);
        if (!settled || !last) return std::nullopt;
        const int w = gtk_widget_get_width(window), h = gtk_widget_get_height(window);
        where = {(last->width - w) / 2, (last->height - h) / 2, w, h};
        if (const char* dir = std::getenv("QUILLET_LOOKS_DIR")) save(*last, fs::path(dir) / (name + ".ppm"));
        return last;
    }

    static void save(const Image& shot, const fs::path& path) {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << shot.width << ' ' << shot.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
    }

    static inline std::string failure_;
    static inline GtkApplication* app_ = nullptr;
    static inline e2e::Desktop* desktop_ = nullptr;
    std::optional<testing::TempHome> home_;
};

class Looks : public OnDesktop, public ::testing::WithParamInterface<PaletteCase> {
protected:
    void SetUp() override {
        OnDesktop::SetUp();
        if (IsSkipped()) return;
        use_palette(GetParam().wal_json);
    }

    std::optional<Image> settled_shot(GtkWidget* window, Box& where, const char* name) {
        return OnDesktop::settled_shot(window, where, fmt::format("{}-{}", name, GetParam().name));
    }
};

GtkWidget* label_in(GtkWidget* button) { return first_of_type(button, GTK_TYPE_LABEL); }

std::string label_text(GtkWidget* button) { return gtk_label_get_text(GTK_LABEL(label_in(button))); }

int font_px(GtkWidget* label) {
    const PangoFontDescription* font = pango_context_get_font_description(gtk_widget_get_pango_context(label));
    return static_cast<int>(std::lround(pango_font_description_get_size(font) / double(PANGO_SCALE)));
}

TEST_P(Looks, ThePopupsTextIsLegibleAndItsFocusShows) {
    build_capture_popup(app_, std::make_shared<Config>(), std::nullopt, std::nullopt, false);
    GtkWidget* window = only_window();
    ASSERT_TRUE(window);
    GtkWidget* entry = with_class(window, "popup-entry").at(0);
    std::string line;
    while (line.size() < 200) line += "the quick brown fox jumps over the lazy dog ";
    gtk_editable_set_text(GTK_EDITABLE(entry), line.c_str());
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);  // what Ctrl+A does
    Box where;
    const auto shot = settled_shot(window, where, "popup");
    ASSERT_TRUE(shot);
    ASSERT_TRUE(gtk_widget_has_focus(gtk_root_get_focus(GTK_ROOT(window)))) << "the entry never got the focus";

    for (GtkWidget* chip : with_class(window, "type-chip")) {
        const bool active = gtk_widget_has_css_class(chip, "active");
        // The unselected chips are a quiet ghost on purpose.
        const double needed = active ? 4.5 : 3.0;
        const auto seen = measured(*shot, on_screen(label_in(chip), where), "chip " + label_text(chip));
        EXPECT_GE(seen.ratio, needed) << "chip " << label_text(chip) << ": " << describe(seen);
    }
    GtkWidget* confirm = with_class(window, "confirm-button").at(0);
    const auto confirm_seen = measured(*shot, on_screen(label_in(confirm), where), "confirm button");
    EXPECT_GE(confirm_seen.ratio, 4.5) << "confirm button: " << describe(confirm_seen);

    // The selection covers the text node from end to end; the band of its middle rows is
    // inside the selection's line height.
    const Box t = on_screen(first_of_type(entry, GTK_TYPE_TEXT), where);
    const auto selected = measured(*shot, {t.x, t.y + t.h / 2 - 4, t.w, 8}, "selected text");
    EXPECT_GE(selected.ratio, 4.5) << "selected text: " << describe(selected);

    // The border's middle on the left side, clear of the rounded corners.
    const Box e = on_screen(entry, where);
    const Image::Rgb border = shot->at(e.x + 1, e.y + e.h / 2);
    EXPECT_EQ(hex(border), GetParam().teal) << "the focused entry's border";
}

// The quiet labels of the empty popup, and the entry's border with and without the
// focus: the change is what shows where typing goes.
TEST_P(Looks, ThePopupsQuietLabelsAreLegibleAndTheEntryFocusShows) {
    build_capture_popup(app_, std::make_shared<Config>(), std::nullopt, std::nullopt, false);
    GtkWidget* window = only_window();
    ASSERT_TRUE(window);
    GtkWidget* entry = with_class(window, "popup-entry").at(0);
    Box where;
    const auto focused = settled_shot(window, where, "popup-empty");
    ASSERT_TRUE(focused);
    ASSERT_TRUE(gtk_widget_has_focus(gtk_root_get_focus(GTK_ROOT(window)))) << "the entry never got the focus";

    const Box e = on_screen(entry, where);
    const Image::Rgb focus_border = focused->at(e.x + 1, e.y + e.h / 2);
    gtk_widget_grab_focus(with_class(window, "confirm-button").at(0));
    const auto unfocused = settled_shot(window, where, "popup-unfocused");
    ASSERT_TRUE(unfocused);
    const Image::Rgb border = unfocused->at(e.x + 1, e.y + e.h / 2);
    const double apart = contrast(focus_border, border);
    fmt::print("contrast entry border focused vs not: {:.2f}:1 ({} vs {})\n", apart, hex(focus_border), hex(border));
    EXPECT_GE(apart, 3.0) << "focused " << hex(focus_border) << " vs " << hex(border);

    // Measured without the focus, so that the caret is not taken for placeholder text.
    const struct {
        const char* what;
        GtkWidget* label;
    } quiet[] = {
        {"prefix hint", with_class(window, "prefix-hint").at(0)},
        {"placeholder", first_of_type(first_of_type(entry, GTK_TYPE_TEXT), GTK_TYPE_LABEL)},
    };
    for (const auto& q : quiet) {
        ASSERT_TRUE(q.label) << q.what;
        const auto seen = measured(*unfocused, on_screen(q.label, where), q.what);
        EXPECT_GE(seen.ratio, 3.0) << q.what << ": " << describe(seen);
    }
}

TEST_P(Looks, ChipsHaveTheirOwnSizeAndTheRowKeepsStill) {
    build_capture_popup(app_, std::make_shared<Config>(), std::nullopt, std::nullopt, false);
    GtkWidget* window = only_window();
    ASSERT_TRUE(window);
    Box where;
    ASSERT_TRUE(settled_shot(window, where, "chips"));
    for (GtkWidget* chip : with_class(window, "type-chip")) EXPECT_EQ(font_px(label_in(chip)), 12) << label_text(chip);
    EXPECT_EQ(font_px(label_in(with_class(window, "confirm-button").at(0))), 15);

    GtkWidget* row = gtk_widget_get_parent(with_class(window, "type-chip").at(0));
    std::map<std::string, int> widths;
    for (GtkWidget* chip : with_class(window, "type-chip")) {
        g_signal_emit_by_name(chip, "clicked");
        Box again;
        ASSERT_TRUE(settled_shot(window, again, "chips"));
        widths[label_text(chip)] = gtk_widget_get_width(row);
    }
    for (const auto& [name, width] : widths)
        EXPECT_EQ(width, widths.begin()->second) << "with " << name << " selected";
}

Note reminder_note() {
    Note note;
    note.id = "7c41d09e2fa3";
    note.body = "water the plants";
    note.type = NoteType::reminder();
    note.time = Instant(std::chrono::seconds(1800000000));
    return note;
}

GtkWidget* build_reminder(GtkApplication* app) {
    build_reminder_window(app, std::make_shared<const Note>(reminder_note()), std::make_shared<const Config>());
    GList* windows = gtk_application_get_windows(app);
    return windows ? GTK_WIDGET(windows->data) : nullptr;
}

// Opens the snooze menu; gives its popover.
GtkWidget* pop_up_snooze_menu(GtkWidget* window) {
    GtkWidget* snooze = with_class(window, "reminder-snooze").at(0);
    gtk_menu_button_popup(GTK_MENU_BUTTON(snooze));
    return GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(snooze)));
}

// Whether the screen shows `planned`: GTK's renderer may round a channel either way.
::testing::AssertionResult shows(Image::Rgb seen, sorrel::Rgb planned) {
    const auto near = [](std::uint8_t a, double b) { return std::abs(a - b) <= 1; };
    if (near(seen.r, planned.r) && near(seen.g, planned.g) && near(seen.b, planned.b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shows " << hex(seen) << ", planned " << sorrel::hex_color(planned);
}

bool has_state(GtkWidget* widget, GtkStateFlags state) { return (gtk_widget_get_state_flags(widget) & state) != 0; }

TEST_P(Looks, TheReminderButtonsAndSnoozeMenuAreLegible) {
    GtkWidget* window = build_reminder(app_);
    ASSERT_TRUE(window);
    Box where;
    const auto shot = settled_shot(window, where, "reminder");
    ASSERT_TRUE(shot);
    const struct {
        const char* css_class;
        double needed;
    } labels[] = {
        // The header and Dismiss are quiet on purpose.
        {"reminder-title", 3.0}, {"reminder-time", 3.0},   {"reminder-body", 4.5},
        {"reminder-dismiss", 3.0}, {"reminder-snooze", 4.5}, {"reminder-done", 4.5},
    };
    for (const auto& b : labels) {
        const auto seen = measured(*shot, on_screen(label_in(with_class(window, b.css_class).at(0)), where), b.css_class);
        EXPECT_GE(seen.ratio, b.needed) << b.css_class << ": " << describe(seen);
    }

    // The fills that the ink was chosen for are the ones on screen: Done as it is and
    // under the pointer (its hover shade).
    const auto planned = accent_inks(sorrel::load_wal_palette());
    ASSERT_TRUE(planned);
    GtkWidget* done = with_class(window, "reminder-done").at(0);
    EXPECT_TRUE(shows(legibility(*shot, on_screen(label_in(done), where)).behind, planned->fill));
    gtk_widget_set_state_flags(done, GTK_STATE_FLAG_PRELIGHT, FALSE);
    const auto hovered = settled_shot(window, where, "reminder-hover");
    ASSERT_TRUE(hovered);
    const auto done_hovered = measured(*hovered, on_screen(label_in(done), where), "reminder-done under the pointer");
    EXPECT_GE(done_hovered.ratio, 4.5) << describe(done_hovered);
    EXPECT_TRUE(shows(done_hovered.behind, planned->hover)) << "under the pointer";
    gtk_widget_unset_state_flags(done, GTK_STATE_FLAG_PRELIGHT);

    GtkWidget* popover = pop_up_snooze_menu(window);
    const auto open = settled_shot(window, where, "snooze-menu");
    ASSERT_TRUE(open);
    ASSERT_TRUE(gtk_widget_get_mapped(popover));
    const auto options = with_class(popover, "snooze-option");
    ASSERT_EQ(options.size(), 3u);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    std::vector<Image::Rgb> behind;
    for (GtkWidget* option : options) {
        const std::string what = label_text(option) + (option == focus ? " (focused)" : "");
        const auto seen = measured(*open, on_screen(label_in(option), where), what);
        EXPECT_GE(seen.ratio, 4.5) << what << ": " << describe(seen);
        behind.push_back(background_of(*open, inset(on_screen(option, where), 2)));
    }
    // What Return would pick stands out from the options around it.
    const auto focused = std::find(options.begin(), options.end(), focus);
    ASSERT_NE(focused, options.end()) << "no option has the keyboard focus";
    const std::size_t at = static_cast<std::size_t>(focused - options.begin());
    EXPECT_TRUE(shows(behind[at], planned->focus_fill)) << "the focused option";
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i == at) continue;
        fmt::print("contrast focused option vs {}: {:.2f}:1 ({} vs {})\n", label_text(options[i]),
                   contrast(behind[at], behind[i]), hex(behind[at]), hex(behind[i]));
        EXPECT_GE(contrast(behind[at], behind[i]), 3.0)
            << "focused " << label_text(options[at]) << " " << hex(behind[at]) << " vs " << label_text(options[i])
            << " " << hex(behind[i]);
    }
}

// The reminder window with its snooze menu opened from the keyboard, as a user does
// (Tab to Snooze, Return), and `then` pressed; gives the menu's options.
std::vector<GtkWidget*> open_snooze_menu_with_keys(const e2e::Desktop& desktop, GtkWidget* window,
                                                   std::vector<std::string> then) {
    std::vector<std::string> keys = {"Tab", "Return"};
    keys.insert(keys.end(), then.begin(), then.end());
    EXPECT_TRUE(e2e::press_keys(desktop, keys));
    GtkWidget* snooze = with_class(window, "reminder-snooze").at(0);
    const bool open = e2e::pump_until(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(snooze)))); }, 5s);
    EXPECT_TRUE(open) << "the keys did not open the menu";
    return open ? with_class(window, "snooze-option") : std::vector<GtkWidget*>{};
}

// That option has the focus and the solid fill, and no other option has a fill.
void expect_lit_alone(const Image& shot, const Box& where, const std::vector<GtkWidget*>& options, std::size_t at) {
    const sorrel::Palette palette = sorrel::load_wal_palette();
    const auto planned = accent_inks(palette);
    const auto surface = sorrel::parse_hex_color(palette.color0);
    ASSERT_TRUE(planned && surface);
    ASSERT_LT(at, options.size());
    EXPECT_EQ(gtk_root_get_focus(gtk_widget_get_root(options[at])), options[at])
        << label_text(options[at]) << " does not have the focus";
    for (std::size_t i = 0; i < options.size(); ++i) {
        const Image::Rgb behind = background_of(shot, inset(on_screen(options[i], where), 2));
        if (i == at) EXPECT_TRUE(shows(behind, planned->focus_fill)) << label_text(options[i]) << " (focused)";
        else EXPECT_TRUE(shows(behind, *surface)) << label_text(options[i]) << " has a fill of its own";
    }
}

// The menu lights one option: the focused one, which Return picks, moved by the arrow
// keys; no other option has a fill, whichever one GTK takes to be under the pointer.
// Several times over: GTK's own focus state on the option came and went with the
// order of the compositor's events.
TEST_P(Looks, TheSnoozeMenuFromTheKeyboardLightsTheOptionReturnPicks) {
    for (std::size_t run = 0; run < 3; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run));
        GtkWidget* window = build_reminder(app_);
        ASSERT_TRUE(window);
        Box where;
        ASSERT_TRUE(settled_shot(window, where, "snooze-keys"));
        const auto options = open_snooze_menu_with_keys(*desktop_, window, std::vector<std::string>(run, "Down"));
        ASSERT_EQ(options.size(), 3u);
        const auto shot = settled_shot(window, where, fmt::format("snooze-keys-{}", run).c_str());
        ASSERT_TRUE(shot);
        expect_lit_alone(*shot, where, options, run);
        close_windows();
    }
}

// The pointer moves the same highlight: moving over an option gives it the focus, and
// the keys go on from there.
TEST_P(Looks, ThePointerMovesTheSnoozeMenusOneHighlight) {
    GtkWidget* window = build_reminder(app_);
    ASSERT_TRUE(window);
    Box where;
    ASSERT_TRUE(settled_shot(window, where, "snooze-pointer"));
    const auto options = open_snooze_menu_with_keys(*desktop_, window, {});
    ASSERT_EQ(options.size(), 3u);
    const auto open = settled_shot(window, where, "snooze-pointer-open");
    ASSERT_TRUE(open);
    const Box last = on_screen(options[2], where);
    ASSERT_TRUE(e2e::point_at(*desktop_, last.x + last.w / 2, last.y + last.h / 2, open->width, open->height));
    const auto pointed = settled_shot(window, where, "snooze-pointer-over");
    ASSERT_TRUE(pointed);
    expect_lit_alone(*pointed, where, options, 2);
    ASSERT_TRUE(e2e::press_keys(*desktop_, {"Up"}));
    const auto back = settled_shot(window, where, "snooze-pointer-up");
    ASSERT_TRUE(back);
    expect_lit_alone(*back, where, options, 1);
}

INSTANTIATE_TEST_SUITE_P(Palettes, Looks, ::testing::ValuesIn(kPalettes),
                         [](const auto& info) { return std::string(info.param.name); });

// A user's own definition of a palette colour in style.css reaches every label that the
// colour reaches, also where the palette's own colour had to be raised for contrast.
class UserStylesheet : public OnDesktop {};

bool reddish(Image::Rgb c) { return c.r >= c.g + 0x40 && c.r >= c.b + 0x40; }

TEST_F(UserStylesheet, ItsForegroundReachesTheLabelsOnAnyPalette) {
    fs::create_directories(fs::path(style_path()).parent_path());
    std::ofstream(style_path()) << "@define-color fg #ff0000;\n";
    const struct {
        const char* name;
        const char* wal_json;
    } palettes[] = {
        {"default", nullptr},
        // Its foreground stands too close to its background, so the body's text colour
        // is derived from it.
        {"faint", R"({"special":{"background":"#fdf6e3","foreground":"#657b83"}})"},
    };
    for (const auto& palette : palettes) {
        use_palette(palette.wal_json);
        GtkWidget* window = build_reminder(app_);
        ASSERT_TRUE(window);
        Box where;
        const auto shot = settled_shot(window, where, fmt::format("user-fg-{}", palette.name));
        ASSERT_TRUE(shot);
        for (const char* css_class :
             {"reminder-title", "reminder-time", "reminder-body", "reminder-dismiss", "reminder-snooze"}) {
            const auto seen = legibility(*shot, on_screen(label_in(with_class(window, css_class).at(0)), where));
            EXPECT_TRUE(reddish(seen.text)) << palette.name << ", " << css_class << ": " << describe(seen);
        }
        GtkWidget* popover = pop_up_snooze_menu(window);
        const auto open = settled_shot(window, where, fmt::format("user-fg-menu-{}", palette.name));
        ASSERT_TRUE(open);
        for (GtkWidget* option : with_class(popover, "snooze-option")) {
            if (has_state(option, GTK_STATE_FLAG_SELECTED)) continue;  // in the accent's ink
            const auto seen = legibility(*open, on_screen(label_in(option), where));
            EXPECT_TRUE(reddish(seen.text)) << palette.name << ", " << label_text(option) << ": " << describe(seen);
        }
        close_windows();
    }
}

// A user's rule for the Snooze button's class colours its label, though the button
// draws its face with a button inside it.
TEST_F(UserStylesheet, ItsRuleForTheSnoozeButtonReachesItsLabel) {
    fs::create_directories(fs::path(style_path()).parent_path());
    std::ofstream(style_path()) << ".reminder-snooze { color: #ff0000; }\n";
    GtkWidget* window = build_reminder(app_);
    ASSERT_TRUE(window);
    Box where;
    const auto shot = settled_shot(window, where, "user-snooze-colour");
    ASSERT_TRUE(shot);
    const auto seen = legibility(*shot, on_screen(label_in(with_class(window, "reminder-snooze").at(0)), where));
    EXPECT_TRUE(reddish(seen.text)) << describe(seen);
}

}  // namespace
}  // namespace quillet
