#pragma once
// The ten colours of a sorrel theme: read from the wal palette file, or built in.

#include <map>
#include <string>
#include <string_view>

namespace sorrel {

// Colour texts exactly as the palette file holds them: not validated or normalised.
struct Palette {
    std::string background;
    std::string foreground;
    std::string color0;
    std::string color1;
    std::string color2;
    std::string color3;
    std::string color4;
    std::string color5;
    std::string color6;
    std::string color7;

    bool operator==(const Palette&) const = default;
};

using ColorMap = std::map<std::string, std::string, std::less<>>;

Palette default_palette();

// Reads wal/colors.json in the cache folder. Never fails and never logs: a file that
// cannot be read or is not a valid wal palette gives the default palette, and a
// colour the file lacks gives that colour's default.
Palette load_wal_palette();

// The text `colors` holds under exactly `key`, else `fallback`.
std::string palette_color_or_default(const ColorMap& colors, std::string_view key, std::string_view fallback);

// WCAG relative luminance of "#rrggbb" (any number of leading '#'), in 32-bit floats.
// Channels the text is too short for, or that do not read as hexadecimal, count as 0.
float relative_luminance(std::string_view color);

// The two inks that ink_for chooses between.
inline constexpr std::string_view dark_ink = "#11111b";
inline constexpr std::string_view light_ink = "#f5f5f5";

// The text colour that stays legible on `background`: dark on light, light on dark.
std::string_view ink_for(std::string_view background);

}  // namespace sorrel
