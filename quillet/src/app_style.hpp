#pragma once
// The look of quillet's windows: the theme library's stylesheet, then quillet's own
// component rules, then the user's style.css, as one text on one CSS provider, so
// that later rules win over earlier ones of equal specificity.

#include <sorrel/contrast.hpp>
#include <sorrel/palette.hpp>

#include <optional>
#include <string>

namespace quillet {

// Installs the stylesheet on the display and keeps it current while the theme file
// changes. Call while building each window, after GTK has a display.
void apply_app_theme();

// The whole stylesheet from the wal palette file and the user stylesheet, read now.
std::string build_app_stylesheet();

// Rules that move the built-in rules' text and focus colours above their contrast
// floors where `palette` leaves them below; empty when it leaves none there. They name
// the palette's colours (mix(@fg, ...), alpha(@fg, ...)) wherever a colour is derived
// from one, so that a user's own @define-color of that name still reaches the label.
std::string legibility_rules(const sorrel::Palette& palette);

// The accent fills that carry text and the ink on each, as the stylesheet draws them
// for `palette`; none when its accent or surface is not "#rrggbb".
struct AccentInks {
    sorrel::Rgb fill;   // Done, the confirm button, the active chip, selected text
    sorrel::Rgb hover;  // the confirm button under the pointer
    sorrel::Rgb ink;    // on both
    sorrel::Rgb focus_fill, focus_ink;  // the snooze option that has the keyboard focus
};
std::optional<AccentInks> accent_inks(const sorrel::Palette& palette);

// Theme text, the built-in component rules, their legibility rules, then (when there
// is one, empty or not) a newline and the user's text.
std::string compose_stylesheet(const sorrel::Palette& palette, const std::optional<std::string>& user_css);

}  // namespace quillet
