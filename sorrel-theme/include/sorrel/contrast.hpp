#pragma once
// WCAG contrast between colours, and colours derived from a palette's so that text
// and focus marks keep a contrast floor on any palette.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorrel {

// Channels 0 to 255.
struct Rgb {
    double r = 0, g = 0, b = 0;

    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb black{0, 0, 0};
inline constexpr Rgb white{255, 255, 255};

// "#rrggbb" (one hash sign, six hexadecimal digits); none for anything else, a colour
// name included, so that nothing is derived from a colour this cannot read.
std::optional<Rgb> parse_hex_color(std::string_view text);

// "#rrggbb", each channel rounded.
std::string hex_color(Rgb color);

// The WCAG contrast ratio, from 1 to 21.
double contrast_ratio(Rgb a, Rgb b);

// `top` drawn at `opacity` (0 to 1) over `bottom`.
Rgb blend(Rgb top, Rgb bottom, double opacity);

// What a stylesheet's shade(color, factor) draws: the hue kept, the HSL lightness and
// saturation scaled by `factor`; in whole channels.
Rgb shade(Rgb color, double factor);

// A colour moved towards `end`, as a stylesheet's mix(color, end, amount) draws it.
struct Move {
    Rgb end;
    double amount = 0;  // 0 to 1, in whole hundredths
};

// `color` after `move`, in whole channels, as the screen shows it.
Rgb moved(Rgb color, Move move);

// The least move of `color` towards `end` whose result `fits`; none when not even
// `end` itself does.
std::optional<Move> least_move(Rgb color, Rgb end, const std::function<bool(Rgb)>& fits);

// Black or white, whichever stands further from `color`.
Rgb extreme_apart_from(Rgb color);

// The least opacity from `opacity` up, in hundredths, at which `ink` over `background`
// stands `floor` apart from the background; none when even opaque ink does not.
std::optional<double> opacity_for_contrast(Rgb ink, Rgb background, double opacity, double floor);

// The least move of `color` towards black or white (whichever lies further from
// `other`) that stands it `floor` apart from `other`: amount 0 when it is apart
// already, all the way when nothing less does. Every colour stands 4.5 apart from black
// or from white, so any floor up to that is met.
Move apart_from(Rgb color, Rgb other, double floor);

// The ink for text on every one of `fills` (a fill and the shades drawn from it, say):
// of the theme's two inks the one that stands further from them, kept when it stands
// `floor` apart from each, else moved towards black or white (whichever it is nearer)
// by the least that does; then the other ink the same way. None when not even black
// or white stands that far from every fill.
std::optional<Rgb> ink_on(std::span<const Rgb> fills, double floor);

}  // namespace sorrel
