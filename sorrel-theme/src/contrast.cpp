/*
 * Reads and writes "#rrggbb" colours, measures WCAG contrast from sRGB luminance, and derives
 * colours that meet a contrast floor. least_move and opacity_for_contrast step in whole hundredths
 * from the smallest amount up. They test each candidate after rounding it to whole channels, so
 * the first hit is the least step that still meets the floor on screen. apart_from and ink_on wrap
 * least_move with their own contrast test.
 */
#include <sorrel/contrast.hpp>
#include <sorrel/palette.hpp>

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace sorrel {
namespace {

// Undoes the sRGB transfer curve, taking a channel from 0 to 255 to linear light from 0 to 1, with
// the standard linear segment below 0.04045.
double linear(double channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgb c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

// Clamped before rounding, so -3 writes as 00 and 300 as ff, which keeps hex_color at two digits
// per channel.
int rounded(double channel) { return static_cast<int>(std::lround(std::clamp(channel, 0.0, 255.0))); }

// As the screen shows it: whole channels, which a floor must survive.
Rgb shown(Rgb c) { return {std::round(c.r), std::round(c.g), std::round(c.b)}; }

// Least contrast between `ink` and any of `fills`.
double least_contrast(Rgb ink, std::span<const Rgb> fills) {
    // Starts at 21, the highest possible ratio, so with no fills every ink meets any floor up to
    // 21.
    double least = 21;
    for (const Rgb fill : fills) least = std::min(least, contrast_ratio(ink, fill));
    return least;
}

// One channel of an HSL colour, 0 to 1, from the two lightness bounds and the hue
// (degrees) of that channel.
double hsl_channel(double low, double high, double hue) {
    // Wraps any hue into [0, 360); shade's hue can be negative, about -30 for (255, 0, 128).
    hue = std::fmod(std::fmod(hue, 360.0) + 360.0, 360.0);
    if (hue < 60) return low + (high - low) * hue / 60;
    if (hue < 180) return high;
    if (hue < 240) return low + (high - low) * (240 - hue) / 60;
    return low;
}

}  // namespace

std::optional<Rgb> parse_hex_color(std::string_view text) {
    // Anything but seven bytes starting with '#' is refused before indexing, so the reads below
    // stay in range; "#ff8000" gives (255, 128, 0).
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    double channels[3];
    for (int i = 0; i < 3; ++i) {
        const int high = g_ascii_xdigit_value(text[1 + 2 * i]);
        const int low = g_ascii_xdigit_value(text[2 + 2 * i]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i] = high * 16 + low;
    }
    return Rgb{channels[0], channels[1], channels[2]};
}

std::string hex_color(Rgb color) {
    return fmt::format("#{:02x}{:02x}{:02x}", rounded(color.r), rounded(color.g), rounded(color.b));
}

double contrast_ratio(Rgb a, Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    // The lighter luminance goes over the darker, each plus 0.05, so argument order does not
    // matter: black against white gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb blend(Rgb top, Rgb bottom, double opacity) {
    const auto mix = [opacity](double t, double b) { return t * opacity + b * (1 - opacity); };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)};
}

Rgb shade(Rgb color, double factor) {
    const double r = color.r / 255, g = color.g / 255, b = color.b / 255;
    const double high = std::max({r, g, b}), low = std::min({r, g, b});
    double lightness = (high + low) / 2, saturation = 0, hue = 0;
    // A grey (high equal to low) keeps saturation and hue at 0. Example: (128, 128, 128) with
    // factor 0.5 has lightness about 0.502, scaled to 0.251, so top and bottom are both 0.251 and
    // every channel becomes 64.
    if (high != low) {
        const double range = high - low;
        saturation = lightness <= 0.5 ? range / (high + low) : range / (2 - high - low);
        hue = 60 * (r == high ? (g - b) / range : g == high ? 2 + (b - r) / range : 4 + (r - g) / range);
    }
    lightness = std::clamp(lightness * factor, 0.0, 1.0);
    saturation = std::clamp(saturation * factor, 0.0, 1.0);
    const double top =
        lightness <= 0.5 ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
    const double bottom = 2 * lightness - top;
    return shown({255 * hsl_channel(bottom, top, hue + 120), 255 * hsl_channel(bottom, top, hue),
                  255 * hsl_channel(bottom, top, hue - 120)});
}

Rgb moved(Rgb color, Move move) { return shown(blend(move.end, color, move.amount)); }

std::optional<Move> least_move(Rgb color, Rgb end, const std::function<bool(Rgb)>& fits) {
    // There are 101 candidates with amount 0 first, so a colour that already fits comes back
    // unmoved.
    for (int hundredths = 0; hundredths <= 100; ++hundredths) {
        const Move move{end, hundredths / 100.0};
        if (fits(moved(color, move))) return move;
    }
    return std::nullopt;
}

Rgb extreme_apart_from(Rgb color) {
    // Ties go to white, since black wins only with strictly more contrast.
    return contrast_ratio(black, color) > contrast_ratio(white, color) ? black : white;
}

// Starts at ceil(opacity × 100) hundredths; the 1e-9 keeps 0.3, whose product is slightly above 30
// in doubles, at 30 rather than 31. Each candidate is blended, rounded to whole channels and
// measured against the bare background.
std::optional<double> opacity_for_contrast(Rgb ink, Rgb background, double opacity, double floor) {
    // In whole hundredths, as the stylesheet writes them.
    for (long hundredths = std::lround(std::ceil(opacity * 100 - 1e-9)); hundredths <= 100; ++hundredths) {
        const double at = static_cast<double>(hundredths) / 100.0;
        if (contrast_ratio(shown(blend(ink, background, at)), background) >= floor) return at;
    }
    return std::nullopt;
}

Move apart_from(Rgb color, Rgb other, double floor) {
    const Rgb end = extreme_apart_from(other);
    // The end is taken from `other`, not from `color`: on a white `other` the colour moves towards
    // black whatever it starts as.
    return least_move(color, end, [&](Rgb c) { return contrast_ratio(c, other) >= floor; }).value_or(Move{end, 1});
}

std::optional<Rgb> ink_on(std::span<const Rgb> fills, double floor) {
    std::array inks{*parse_hex_color(dark_ink), *parse_hex_color(light_ink)};
    // The ink with the higher least contrast against all fills is tried first; on a tie the dark
    // ink stays first.
    if (least_contrast(inks[1], fills) > least_contrast(inks[0], fills)) std::swap(inks[0], inks[1]);
    for (const Rgb ink : inks) {
        // Darker for the dark ink, lighter for the light one.
        const Rgb nearer = extreme_apart_from(ink) == black ? white : black;
        const auto move = least_move(ink, nearer, [&](Rgb c) { return least_contrast(c, fills) >= floor; });
        if (move) return moved(ink, *move);
    }
    return std::nullopt;
}

}  // namespace sorrel
