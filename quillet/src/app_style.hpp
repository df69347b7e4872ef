#pragma once
// The look of quillet's windows: the theme library's stylesheet, then quillet's own
// component rules, then the user's style.css, as one text on one CSS provider, so
// that later rules win over earlier ones of equal specificity.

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
// floors where `palette` leaves them below; empty when it leaves none there.
std::string legibility_rules(const sorrel::Palette& palette);

// Theme text, the built-in component rules, their legibility rules, then (when there
// is one, empty or not) a newline and the user's text.
std::string compose_stylesheet(const sorrel::Palette& palette, const std::optional<std::string>& user_css);

}  // namespace quillet
