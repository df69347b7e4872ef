/*
 * Builds the theme stylesheet as one string by appending @define-color lines from the palette
 * first, then rule groups for text, buttons, inputs, lists and surfaces. Each on-* colour comes
 * from ink_for on the same palette field as the fill it sits on, and the rules pair each fill with
 * its matching ink. Later rules win over earlier ones of equal specificity, so the order of rule
 * calls matters.
 */
#include <sorrel/stylesheet.hpp>

#include <fmt/format.h>

#include <string_view>

namespace sorrel {
namespace {

// The theme's metrics, in px.
constexpr int font_size = 14;
constexpr int font_size_small = 12;
constexpr int radius = 8;
constexpr int radius_small = 6;
// CSS scales down radii too large for the box, so 999 gives fully rounded ends at any widget size.
constexpr int radius_pill = 999;
constexpr int space_4 = 4;
constexpr int space_8 = 8;
constexpr int space_12 = 12;
constexpr int space_16 = 16;

void define_color(std::string& css, std::string_view name, std::string_view value) {
    // Palette texts go into the stylesheet as they stand: define_color(css, "bg", "#1e1e2e")
    // appends "@define-color bg #1e1e2e;" and a newline.
    fmt::format_to(std::back_inserter(css), "@define-color {} {};\n", name, value);
}

void rule(std::string& css, std::string_view selector, std::string_view declarations) {
    // Doubled braces print literal ones: rule(css, "row", "x: 1;") appends "row { x: 1; }" and a
    // newline.
    fmt::format_to(std::back_inserter(css), "{} {{ {} }}\n", selector, declarations);
}

void color_block(std::string& css, const Palette& p) {
    define_color(css, "bg", p.background);
    define_color(css, "fg", p.foreground);
    define_color(css, "surface", p.color0);
    define_color(css, "overlay", p.color7);
    define_color(css, "accent", p.color4);
    define_color(css, "red", p.color1);
    define_color(css, "green", p.color2);
    define_color(css, "yellow", p.color3);
    // accent and blue both come from color4, so they always match.
    define_color(css, "blue", p.color4);
    define_color(css, "pink", p.color5);
    define_color(css, "teal", p.color6);
    // Each on-* ink is chosen from the same palette field as the fill it names; on-accent, for
    // instance, comes from color4, like @accent.
    define_color(css, "on-bg", ink_for(p.background));
    define_color(css, "on-surface", ink_for(p.color0));
    define_color(css, "on-accent", ink_for(p.color4));
    define_color(css, "on-red", ink_for(p.color1));
    define_color(css, "on-overlay", ink_for(p.color7));
}

void text_rules(std::string& css) {
    // The base font is set on the top-level nodes and inherited from there: on `*` it
    // would also set every label inside a button or chip, so a class's own size (or a
    // user's) on the button could never reach its text.
    rule(css, "window, tooltip",
         fmt::format("font-family: 'Varela Round', sans-serif; font-size: {}px;", font_size));
    // This text is written into the stylesheet itself as a CSS comment, so it ends up in the
    // installed CSS.
    css += "/* Colour is set on containers and inherited by their labels, so text on any panel,\n"
           "   button or accent gets the legible ink for that background. There is no bare\n"
           "   `label` colour rule: as a type selector it would beat a container's colour on\n"
           "   the container's own labels. */\n";
    rule(css, "window", "background-color: @bg; color: @on-bg;");
    // opacity fades the whole widget, not just its text colour.
    rule(css, ".dim-label, .dim", fmt::format("opacity: 0.6; font-size: {}px;", font_size_small));
    rule(css, ".title", "font-size: 1.4em; font-weight: bold;");
    rule(css, ".heading", "font-weight: bold; opacity: 0.85;");
    rule(css, ".subtitle", fmt::format("opacity: 0.7; font-size: {}px;", font_size_small));
}

void button_rules(std::string& css) {
    // The base GTK theme paints buttons with a background image that a colour alone
    // does not cover: without `background-image: none` a button would keep the base
    // theme's near-white fill under this theme's light ink.
    rule(css, "button",
         fmt::format("background-color: @surface; background-image: none; color: @on-surface; border: none; "
                     "border-radius: {}px; "
                     "padding: {}px {}px;",
                     radius, space_8, space_16));
    // The hover fill replaces @surface with the ink at 14% over whatever lies behind the button,
    // and the text keeps @on-surface.
    rule(css, "button:hover", "background-color: alpha(@on-surface, 0.14);");
    rule(css, "button:active", "background-color: alpha(@on-surface, 0.20);");
    rule(css, "button:disabled", "opacity: 0.5;");
    // A transparent button shows the window behind it, so it takes the window's ink, @on-bg,
    // rather than @on-surface.
    rule(css, "button.flat", "background-color: transparent; color: @on-bg;");
    rule(css, "button.suggested-action", "background-color: @accent; color: @on-accent;");
    // The hover rule sets no colour, so the text keeps @on-accent from the rule above.
    rule(css, "button.suggested-action:hover", "background-color: alpha(@accent, 0.85);");
    rule(css, "button.destructive-action", "background-color: @red; color: @on-red;");
    rule(css, "button.destructive-action:hover", "background-color: alpha(@red, 0.85);");
}

void input_rules(std::string& css) {
    rule(css, "entry, spinbutton",
         fmt::format("background-color: @surface; color: @on-surface; border: 1px solid @overlay; "
                     "border-radius: {}px; padding: {}px {}px; caret-color: @on-surface;",
                     radius_small, space_4, space_8));
    // outline: none removes the focus outline, which leaves the accent border as the only focus
    // mark.
    rule(css, "entry:focus-within, spinbutton:focus-within", "border-color: @accent; outline: none;");
    // Icons in an entry and a spin button's buttons take the entry's ink.
    rule(css, "entry image, spinbutton button", "color: @on-surface;");
    rule(css, "selection", "background-color: @accent; color: @on-accent;");
    rule(css, "dropdown > button",
         fmt::format("background-color: @surface; color: @on-surface; border-radius: {}px;", radius_small));
    rule(css, "popover > contents",
         fmt::format("background-color: @surface; color: @on-surface; border-radius: {}px;", radius));
    rule(css, "switch", fmt::format("background-color: @overlay; border-radius: {}px;", radius_pill));
    rule(css, "switch:checked", "background-color: @accent;");
    rule(css, "switch slider", fmt::format("background-color: @on-surface; border-radius: {}px;", radius_pill));
}

void list_rules(std::string& css) {
    rule(css, "list, listbox", "background-color: transparent;");
    rule(css, "row", fmt::format("border-radius: {}px;", radius_small));
    rule(css, "row:selected, list row:selected", "background-color: @accent; color: @on-accent;");
    rule(css, ".sidebar", "background-color: @surface; color: @on-surface;");
    rule(css, ".sidebar row", fmt::format("padding: {}px {}px;", space_8, space_12));
    rule(css, ".sidebar row:selected", "background-color: @accent; color: @on-accent;");
    // Padding runs top, right, bottom, left: 12, 12, 4 and 12 px, so the header sits close to its
    // rows.
    rule(css, ".sidebar .section-header",
         fmt::format("padding: {}px {}px {}px {}px; font-size: {}px; font-weight: bold; opacity: 0.55;",
                     space_12, space_12, space_4, space_12, font_size_small));
}

void surface_rules(std::string& css) {
    rule(css, ".card",
         fmt::format("background-color: @surface; color: @on-surface; border-radius: {}px; padding: {}px;",
                     radius, space_12));
    rule(css, ".chip, .pill",
         fmt::format("background-color: @overlay; color: @on-overlay; border-radius: {}px; padding: {}px {}px; "
                     "font-size: {}px;",
                     radius_pill, space_4, space_12, font_size_small));
    rule(css, ".chip.active, .pill.active", "background-color: @accent; color: @on-accent;");
    rule(css, "scrollbar", "background-color: transparent;");
    // The slider is a faint wash of the window's ink, so its tone follows the background's
    // lightness.
    rule(css, "scrollbar slider",
         fmt::format("background-color: alpha(@on-bg, 0.25); border-radius: {}px; min-width: 6px; min-height: 6px;",
                     radius_pill));
    rule(css, "scrollbar slider:hover", "background-color: alpha(@on-bg, 0.45);");
    rule(css, "textview, .mono", "font-family: monospace;");
    // The text area inside a textview gets the surface fill with its matching ink.
    rule(css, "textview text", "background-color: @surface; color: @on-surface;");
}

}  // namespace

// Colours come first, so every @name the rules use is already defined. Every appended line ends
// with a newline, so the result does too.
std::string css_for_palette(const Palette& palette) {
    std::string css;
    color_block(css, palette);
    text_rules(css);
    button_rules(css);
    input_rules(css);
    list_rules(css);
    surface_rules(css);
    return css;
}

}  // namespace sorrel
