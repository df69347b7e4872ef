#include "app_style.hpp"

#include <quillet/file.hpp>
#include <quillet/paths.hpp>
#include <quillet/text.hpp>

#include <sorrel/contrast.hpp>
#include <sorrel/stylesheet.hpp>
#include <sorrel/theme.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace quillet {
namespace {

// The rules for the classes that quillet's windows (and those of its sibling tandrel)
// put on their widgets. Begins with a newline, so that an empty line parts it from
// the theme's rules.
constexpr std::string_view builtin_css = R"css(
/* quillet/tandrel-specific components */
window {
    border-radius: 8px;
}

.popup-entry {
    background: @bg;
    color: @fg;
    border: 2px solid @blue;
    border-radius: 6px;
    padding: 12px 16px;
    font-size: 14px;
    caret-color: @fg;
}

/* The focus is on the entry's inner text node, so :focus would never match. */
.popup-entry:focus-within {
    outline: none;
    border-color: @teal;
}

/* One language for "selected": unselected things stay quiet (a ghost or outline
   look) and whatever is selected gets a solid, high-contrast accent fill.
   .type-chip.active and .sidebar-row:selected use it alike, so that the two
   programs' windows read as one system. */
.type-chip {
    background: transparent;
    color: alpha(@fg, 0.6);
    border: 1px solid alpha(@fg, 0.18);
    border-radius: 999px;
    padding: 4px 12px;
    font-size: 12px;
    margin: 4px;
}

.type-chip.active {
    background: @blue;
    color: @on-accent;
    border-color: @blue;
    font-weight: 600;
}

/* A tint per note type keeps information badges (note cards, workspace and
   recurrence tags) easy to scan without full-colour emoji. */
.note-card-todo .type-chip {
    color: @green;
    border-color: alpha(@green, 0.4);
}

.note-card-reminder .type-chip {
    color: @yellow;
    border-color: alpha(@yellow, 0.4);
}

.note-card-idea .type-chip {
    color: @pink;
    border-color: alpha(@pink, 0.4);
}

.note-card-question .type-chip {
    color: @teal;
    border-color: alpha(@teal, 0.4);
}

.note-card-note .type-chip {
    color: @blue;
    border-color: alpha(@blue, 0.4);
}

.confirm-button {
    background: @blue;
    color: @on-accent;
    border: none;
    border-radius: 8px;
    padding: 10px 22px;
    min-height: 20px;
    font-size: 15px;
    font-weight: bold;
}

.confirm-button:hover {
    background: shade(@blue, 1.1);
}

/* The wrap sets the primary action apart from the chip row beside it, so that it
   does not read as one more pill. */
.confirm-wrap {
    border-left: 1px solid alpha(@fg, 0.12);
    padding-left: 12px;
    margin-left: 4px;
}

.prefix-hint {
    color: alpha(@fg, 0.4);
    font-size: 10px;
    letter-spacing: 0.3px;
}

/* Why a line or a click was not stored (a full disk): in the plain ink, so that it
   reads on any palette. */
.capture-notice, .reminder-notice {
    color: @fg;
    font-size: 12px;
}

.note-card {
    background: shade(@bg, 1.12);
    border: 1px solid alpha(@fg, 0.07);
    border-radius: 10px;
    padding: 12px;
    margin: 6px 0;
    border-left: 3px solid @blue;
}

.note-card:hover {
    background: shade(@bg, 1.22);
    border-color: alpha(@fg, 0.12);
}

.note-title {
    font-weight: 600;
}

.note-card .action-btn {
    opacity: 0.45;
}

.note-card:hover .action-btn {
    opacity: 1;
}

.search-entry {
    background: shade(@bg, 1.1);
    color: @fg;
    border: 1px solid @overlay;
    border-radius: 6px;
    padding: 5px 10px;
    font-size: 13px;
}

.search-entry:focus {
    border-color: @blue;
    outline: none;
}

.sidebar-row {
    padding: 8px 12px;
    font-size: 14px;
    transition: background 100ms ease;
}

.sidebar-row:hover:not(:selected) {
    background: shade(@bg, 1.1);
}

.sidebar-row:selected {
    background: @blue;
    color: @on-accent;
    font-weight: 600;
}

.sidebar-row-minor {
    opacity: 0.5;
    font-size: 12px;
}

.sidebar-count {
    color: alpha(@fg, 0.45);
    font-size: 11px;
}

.icon-todo {
    color: @green;
}

.icon-reminder {
    color: @yellow;
}

.icon-idea {
    color: @pink;
}

.icon-note {
    color: @blue;
}

.icon-question {
    color: @teal;
}

.sidebar-row:selected .sidebar-count {
    color: alpha(@on-accent, 0.75);
}

.sidebar-section-label {
    color: alpha(@fg, 0.5);
    font-size: 11px;
    font-weight: 600;
    padding: 12px 12px 8px 12px;
    letter-spacing: 0.5px;
}

.action-btn {
    background: transparent;
    border: none;
    border-radius: 6px;
    padding: 3px 8px;
    min-width: 32px;
    min-height: 32px;
    font-size: 16px;
}

.action-btn:hover {
    background: shade(@bg, 1.3);
    opacity: 1;
}

.done-btn {
    color: @green;
}

.done-btn:hover {
    background: alpha(@green, 0.15);
}

.edit-btn {
    color: @blue;
}

.edit-btn:hover {
    background: alpha(@blue, 0.15);
}

.danger-btn {
    color: @red;
}

.danger-btn:hover {
    background: alpha(@red, 0.15);
}

.note-card-todo {
    border-left-color: @green;
}

.note-card-reminder {
    border-left-color: @yellow;
}

.note-card-idea {
    border-left-color: @pink;
}

.note-card-question {
    border-left-color: @teal;
}

.note-card-note {
    border-left-color: @blue;
}

.reminder-window {
    background: @bg;
    border: 1px solid @overlay;
    border-radius: 8px;
}

.reminder-emoji {
    font-size: 20px;
}

.reminder-title {
    font-size: 12px;
    font-weight: bold;
    color: alpha(@fg, 0.6);
    letter-spacing: 0.5px;
}

.reminder-time {
    font-size: 12px;
    color: alpha(@fg, 0.5);
}

.reminder-body {
    font-size: 18px;
    font-weight: bold;
    color: @fg;
}

.reminder-dismiss {
    background: transparent;
    border: 1px solid @overlay;
    border-radius: 8px;
    padding: 8px 16px;
    color: alpha(@fg, 0.6);
}

.reminder-dismiss:hover {
    background: shade(@bg, 1.1);
}

/* A menu button draws its face with the button inside it; the outer node shows
   nothing. Its colour is set on the outer node, where a user's own rule for the class
   reaches it, and the face takes it from there. */
.reminder-snooze {
    color: @fg;
}

.reminder-snooze > button {
    background: transparent;
    border: 1px solid @overlay;
    border-radius: 8px;
    padding: 8px 16px;
    color: inherit;
}

.reminder-snooze > button:hover {
    background: shade(@bg, 1.1);
}

.snooze-option {
    background: transparent;
    border: none;
    border-radius: 6px;
    padding: 8px 12px;
    color: @fg;
}

/* The menu has one highlight, on the option that has the focus (the one Return picks;
   the pointer moves it too): the solid fill of whatever is selected. The option under
   the pointer gets no look of its own, so that the two never light different options.
   GTK's focus ring would come and go on top of it with the window's activity. */
.snooze-option:hover {
    background: transparent;
}

.snooze-option:selected {
    background: @blue;
    color: @on-accent;
    outline: none;
}

/* GTK's own placeholder, faded twice over, is too faint to read. */
.popup-entry > text > placeholder {
    color: alpha(@fg, 0.6);
    opacity: 1;
}
)css";

// Contrast floors (WCAG): text, and quiet text or a focus mark against what is around
// it. Colours are derived with some room above the floor, as antialiased strokes
// rarely reach their full colour on screen.
constexpr double text_floor = 4.5 + 0.25;
constexpr double quiet_floor = 3.0 + 0.25;

// What `.confirm-button:hover` draws its accent fill with.
constexpr double confirm_hover_shade = 1.1;

void rule(std::string& css, std::string_view selector, std::string_view declarations) {
    fmt::format_to(std::back_inserter(css), "{} {{ {} }}\n", selector, declarations);
}

void define_color(std::string& css, std::string_view name, sorrel::Rgb colour) {
    fmt::format_to(std::back_inserter(css), "@define-color {} {};\n", name, sorrel::hex_color(colour));
}

// A palette colour moved, written in terms of its name, so that a user's own
// definition of that name still reaches whatever the rule colours.
std::string mixed(std::string_view name, sorrel::Move move) {
    return fmt::format("mix(@{}, {}, {:.2f})", name, sorrel::hex_color(move.end), move.amount);
}

// Labels drawn in the foreground colour, faded, over the window background.
constexpr struct {
    std::string_view selector;
    double opacity;  // as the rule above gives it
} quiet_labels[] = {
    {".type-chip", 0.6},         {".prefix-hint", 0.4},      {".popup-entry > text > placeholder", 0.6},
    {".reminder-title", 0.6},    {".reminder-time", 0.5},    {".reminder-dismiss", 0.6},
};

// Labels drawn in the foreground colour itself.
constexpr std::string_view text_on_bg[] = {".popup-entry", ".reminder-body", ".reminder-snooze", ".capture-notice",
                                           ".reminder-notice"};
constexpr std::string_view text_on_surface[] = {".snooze-option"};

using sorrel::Rgb;

// The accent fills that carry text (Done, the confirm button and its hover shade, the
// active chip, selected text, the focused snooze option) and their inks, as drawn.
struct AccentPlan {
    Rgb palette_blue, blue;  // blue: the palette's, or moved where no ink stands off it
    Rgb theme_ink, ink;      // on blue and its hover shade
    std::optional<sorrel::Move> focus_move;  // of blue, where it stands too close to the surface
    Rgb focus_fill, focus_ink;
};

std::array<Rgb, 2> confirm_fills(Rgb blue) { return {blue, sorrel::shade(blue, confirm_hover_shade)}; }

bool stands_off(Rgb ink, std::span<const Rgb> fills) {
    return std::ranges::all_of(fills, [&](Rgb fill) { return sorrel::contrast_ratio(ink, fill) >= text_floor; });
}

// The theme's ink where it stands off blue and its hover shade; else a measured one;
// where not even black or white does, blue moves towards the end nearer it by the
// least that lets an ink stand off it (at that end itself the other ink always does).
void plan_confirm(AccentPlan& plan) {
    if (stands_off(plan.theme_ink, confirm_fills(plan.blue))) return;
    const auto inked = [](Rgb blue) { return sorrel::ink_on(confirm_fills(blue), text_floor); };
    if (!inked(plan.blue)) {
        const Rgb towards = sorrel::extreme_apart_from(plan.blue) == sorrel::black ? sorrel::white : sorrel::black;
        const auto move = sorrel::least_move(plan.blue, towards, [&](Rgb blue) { return inked(blue).has_value(); });
        plan.blue = sorrel::moved(plan.blue, *move);
    }
    plan.ink = *inked(plan.blue);
}

// The focused option gets blue's fill where that stands out from the popover's surface,
// else blue moved away from the surface until it does and some ink stands off it (at
// black or white itself both hold).
void plan_focus(AccentPlan& plan, Rgb surface) {
    plan.focus_fill = plan.blue;
    plan.focus_ink = plan.ink;
    if (sorrel::contrast_ratio(plan.blue, surface) >= quiet_floor) return;
    const auto inked = [](const Rgb& fill) { return sorrel::ink_on({&fill, 1}, text_floor); };
    plan.focus_move = sorrel::least_move(plan.blue, sorrel::extreme_apart_from(surface), [&](Rgb fill) {
        return sorrel::contrast_ratio(fill, surface) >= quiet_floor && inked(fill).has_value();
    });
    plan.focus_fill = sorrel::moved(plan.blue, *plan.focus_move);
    if (!stands_off(plan.ink, {&plan.focus_fill, 1})) plan.focus_ink = *inked(plan.focus_fill);
}

std::optional<AccentPlan> plan_accent(const sorrel::Palette& palette) {
    const auto blue = sorrel::parse_hex_color(palette.color4);
    const auto surface = sorrel::parse_hex_color(palette.color0);
    if (!blue || !surface) return std::nullopt;
    const Rgb theme_ink = *sorrel::parse_hex_color(sorrel::ink_for(palette.color4));
    AccentPlan plan{*blue, *blue, theme_ink, theme_ink, std::nullopt, *blue, theme_ink};
    plan_confirm(plan);
    plan_focus(plan, *surface);
    return plan;
}

// A moved accent or a new ink is a new definition of its name, so that every rule
// drawn with it (the theme's too) gets it, and a user's own definition still wins.
void accent_rules(std::string& css, const AccentPlan& plan) {
    if (plan.blue != plan.palette_blue) {
        define_color(css, "accent", plan.blue);
        define_color(css, "blue", plan.blue);
    }
    if (plan.ink != plan.theme_ink) define_color(css, "on-accent", plan.ink);
    if (!plan.focus_move) return;
    const std::string ink = plan.focus_ink == plan.ink ? "@on-accent" : sorrel::hex_color(plan.focus_ink);
    rule(css, ".snooze-option:selected",
         fmt::format("background: {}; color: {};", mixed("blue", *plan.focus_move), ink));
}

}  // namespace

std::optional<AccentInks> accent_inks(const sorrel::Palette& palette) {
    const auto plan = plan_accent(palette);
    if (!plan) return std::nullopt;
    return AccentInks{plan->blue, confirm_fills(plan->blue)[1], plan->ink, plan->focus_fill, plan->focus_ink};
}

std::string legibility_rules(const sorrel::Palette& palette) {
    const auto bg = sorrel::parse_hex_color(palette.background);
    const auto fg = sorrel::parse_hex_color(palette.foreground);
    const auto surface = sorrel::parse_hex_color(palette.color0);
    const auto teal = sorrel::parse_hex_color(palette.color6);
    const auto accent = plan_accent(palette);
    std::string css;
    if (accent) accent_rules(css, *accent);
    const auto text_colour = [&](sorrel::Rgb behind, std::span<const std::string_view> selectors) {
        if (sorrel::contrast_ratio(*fg, behind) >= text_floor) return;
        const std::string colour = mixed("fg", sorrel::apart_from(*fg, behind, text_floor));
        for (const auto selector : selectors) rule(css, selector, fmt::format("color: {};", colour));
    };
    if (fg && bg) {
        text_colour(*bg, text_on_bg);
        if (surface) text_colour(*surface, text_on_surface);
        for (const auto& label : quiet_labels) {
            const auto opacity = sorrel::opacity_for_contrast(*fg, *bg, label.opacity, quiet_floor);
            if (opacity == label.opacity) continue;
            rule(css, label.selector,
                 fmt::format("color: {};", opacity ? fmt::format("alpha(@fg, {:.2f})", *opacity)
                                                   : mixed("fg", sorrel::apart_from(*fg, *bg, quiet_floor))));
        }
    }
    // The focused entry keeps its teal border; the unfocused one gets a quieter one.
    if (accent && teal && sorrel::contrast_ratio(accent->blue, *teal) < quiet_floor) {
        const sorrel::Move border = sorrel::apart_from(accent->blue, *teal, quiet_floor);
        rule(css, ".popup-entry", fmt::format("border-color: {};", mixed("blue", border)));
    }
    if (css.empty()) return css;
    return "\n/* The colours above that this palette leaves below their contrast floor: the\n"
           "   same colours, faded less or moved away from what is behind them. */\n" +
           css;
}

namespace {

// The user stylesheet; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_user_css() {
    auto css = read_text_file(style_path());
    if (!css) return std::nullopt;
    return std::move(*css);
}

}  // namespace

std::string compose_stylesheet(const sorrel::Palette& palette, const std::optional<std::string>& user_css) {
    std::string css = sorrel::css_for_palette(palette);
    css += builtin_css;
    css += legibility_rules(palette);
    if (user_css) {
        css += '\n';
        css += *user_css;
    }
    return css;
}

std::string build_app_stylesheet() {
    return compose_stylesheet(sorrel::load_wal_palette(), read_user_css());
}

void apply_app_theme() {
    sorrel::set_css_generator([] { return std::optional<std::string>(build_app_stylesheet()); });
    sorrel::apply_theme();
    sorrel::ensure_theme_watcher();
}

}  // namespace quillet
