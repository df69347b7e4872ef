#pragma once
// WCAG contrast between colours, and colours derived from a palette's so that text
// and focus marks keep a contrast floor on any palette.

#include <optional>
#include <string>
#include <string_view>

namespace sorrel {

// Channels 0 to 255.
struct Rgb {
    double r = 0, g = 0, b = 0;
};

// "#rrggbb" (one hash sign, six hexadecimal digits); none for anything else, a colour
// name included, so that nothing is derived from a colour this cannot read.
std::optional<Rgb> parse_hex_color(std::string_view text);

// "#rrggbb", each channel rounded.
std::string hex_color(Rgb color);

// The WCAG contrast ratio, from 1 to 21.
double contrast_ratio(Rgb a, Rgb b);

// `top` drawn at `opacity` (0 to 1) over `bottom`.
Rgb blend(Rgb top, Rgb bottom, double opacity);

// The least opacity from `opacity` up, in hundredths, at which `ink` over `background`
// stands `floor` apart from the background; none when even opaque ink does not.
std::optional<double> opacity_for_contrast(Rgb ink, Rgb background, double opacity, double floor);

// `color` itself when it stands `floor` apart from `other`, else the least mix of it
// towards black or white (whichever lies further from `other`) that does. Every colour
// stands 4.5 apart from black or from white, so any floor up to that is met.
Rgb apart_from(Rgb color, Rgb other, double floor);

}  // namespace sorrel
