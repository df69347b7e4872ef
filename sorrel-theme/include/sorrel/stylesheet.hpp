#pragma once
// The theme stylesheet: the sixteen theme colours, then the base widget rules.

#include <sorrel/palette.hpp>

#include <string>

namespace sorrel {

// "@define-color" lines for bg, fg, surface, overlay, accent, red, green, yellow, blue,
// pink, teal, on-bg, on-surface, on-accent, on-red, on-overlay, then one line per rule.
// Ends with a newline.
std::string css_for_palette(const Palette& palette);

}  // namespace sorrel
