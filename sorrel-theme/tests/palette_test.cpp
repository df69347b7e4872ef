/*
 * Tests reading a wal colors.json palette from the cache folder, the luminance and ink chosen for
 * a colour text, and exact key lookup. Each WalPalette case writes its file, or none, under a
 * fresh TempHome and expects the default palette changed only by its change function. The cases
 * expect any malformed file, wrong value type, or duplicate top-level or special key to leave the
 * defaults whole. A repeated colour name keeps its last value, and unknown keys are ignored. The
 * Luminance cases pin how hex text is read pair by pair, bad bytes included.
 */
#include <sorrel/palette.hpp>
#include <support/temp_env.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

// Creates the parent folders first, since the wal folder may not exist yet.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

using quillet::testing::TempHome;
using sorrel::Palette;

struct PaletteCase {
    const char* name;
    std::optional<std::string> file;  // wal/colors.json; none: no file
    // Defaults to no change, so a case without one expects exactly the default palette.
    std::function<void(Palette&)> change = [](Palette&) {};  // from the default palette
};

// Lets gtest print the case name instead of the struct's bytes in failure messages.
void PrintTo(const PaletteCase& c, std::ostream* out) { *out << c.name; }

class WalPalette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(WalPalette, Reads) {
    TempHome home;
    const PaletteCase& c = GetParam();
    if (c.file) write_file(home.cache() / "wal/colors.json", *c.file);
    Palette expected = sorrel::default_palette();
    c.change(expected);
    // The loader must find the file in the cache folder that TempHome sets up.
    EXPECT_EQ(sorrel::load_wal_palette(), expected);
}

const PaletteCase palette_cases[] = {
    {"absent", std::nullopt},
    {"invalid_json", R"({"colors": {"color1": "#000000",})"},
    {"not_utf8", "{\"colors\": {\"color1\": \"#00\xff\"}}"},
    {"trailing_value", R"({"colors": {"color1": "#000000"}} {})"},
    {"top_level_array", R"([{"color1": "#000000"}, null])"},
    {"number_among_colors", R"({"colors": {"color1": "#000000", "color2": 7}})"},
    {"colors_null", R"({"colors": null, "special": {"background": "#000000"}})"},
    {"colors_twice", R"({"colors": {"color1": "#000000"}, "colors": {"color2": "#000000"}})"},
    {"special_twice", R"({"special": {"background": "#000000"}, "special": null})"},
    {"background_twice", R"({"special": {"background": "#000000", "background": "#111111"}})"},
    {"special_not_object", R"({"special": ["#000000", "#111111"]})"},
    {"background_not_text", R"({"special": {"background": 0}})"},
    {"only_color4_white", R"({"colors": {"color4": "#ffffff"}})",
     [](Palette& p) { p.color4 = "#ffffff"; }},
    {"special_null", R"({"special": null, "colors": {"color1": "#010101"}})",
     [](Palette& p) { p.color1 = "#010101"; }},
    {"special_without_foreground", R"({"special": {"background": "#000000", "foreground": null}})",
     [](Palette& p) { p.background = "#000000"; }},
    {"both_special_colours", R"({"special": {"foreground": "white", "background": " #000 "}})",
     [](Palette& p) {
         // Special colours are taken as text without checking: "white" and " #000 " with its
         // spaces are kept as written.
         p.foreground = "white";
         p.background = " #000 ";
     }},
    {"colour_name_twice", R"({"colors": {"color3": "#000000", "color3": "#333333"}})",
     [](Palette& p) { p.color3 = "#333333"; }},
    {"unknown_keys_anywhere",
     R"({"wallpaper": {"colors": 1, "x": [1, {"special": 2}]}, "alpha": 100, "alpha": null,
         "special": {"cursor": {"deep": [null]}, "cursor": 5, "foreground": "#eeeeee"},
         "colors": {"color8": "#888888", "Color0": "#000000", "color0 ": "#000000", "color7": "#777777"}})",
     [](Palette& p) {
         // Only these two change the palette: "Color0", "color0 ", color8 and the unknown sections
         // and keys leave it as it is.
         p.foreground = "#eeeeee";
         p.color7 = "#777777";
     }},
};

// The name generator names each instance after its case, so case names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, WalPalette, ::testing::ValuesIn(palette_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WalPalette, APathThatIsNoFileGivesTheDefaults) {
    TempHome home;
    const auto path = home.cache() / "wal/colors.json";
    // A folder and then a FIFO sit at the file's path; with no writer on the FIFO, the loader must
    // return the defaults rather than wait.
    std::filesystem::create_directories(path);
    EXPECT_EQ(sorrel::load_wal_palette(), sorrel::default_palette()) << "a folder";
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(sorrel::load_wal_palette(), sorrel::default_palette()) << "a FIFO";
}

TEST(WalPalette, RelativeCacheVariableFallsBackToHome) {
    TempHome home;
    // A relative XDG_CACHE_HOME is not used, so the file under HOME/.cache is read instead of the
    // one in TempHome's cache folder.
    home.env().set("XDG_CACHE_HOME", "cache");
    write_file(home.cache() / "wal/colors.json", R"({"colors": {"color5": "#000000"}})");
    write_file(home.home() / ".cache/wal/colors.json", R"({"colors": {"color5": "#555555"}})");
    EXPECT_EQ(sorrel::load_wal_palette().color5, "#555555");
}

struct LuminanceCase {
    const char* color;
    float luminance;
    const char* ink;
};

// After every leading '#', a colour reads as up to three two-byte hex pairs, and a pair that is
// short or not hex counts as 0. E.g. "#FFF" gives red 255 and green and blue 0, so its luminance
// is red's weight, 0.2126. Light colours get the dark ink "#11111b", and dark ones get "#f5f5f5".
TEST(Luminance, ReadsTheFirstThreePairs) {
    const LuminanceCase cases[] = {
        {"#FFF", 0.2126f, "#11111b"},         // green and blue too short: 0
        {"##000000", 0.0f, "#f5f5f5"},        // every leading '#' goes
        {"#ffffff", 1.0f, "#11111b"},
        {"#FFFFFFzz", 1.0f, "#11111b"},       // bytes after the sixth are ignored
        {"", 0.0f, "#f5f5f5"},
        {"red", 0.0f, "#f5f5f5"},             // "re" is no number, "d" too short
        {"+f0000", 0.0010156f, "#f5f5f5"},    // "+f" reads as 0x0f
        {"#\xc3\xa9" "ffff", 0.7874f, "#11111b"},  // "é" is a whole pair that does not read
        {"#f\xc3\xa9" "ffff", 0.0722f, "#f5f5f5"},  // the first two pairs split "é": "00"
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(sorrel::relative_luminance(c.color), c.luminance, 1e-4f) << c.color;
        EXPECT_EQ(sorrel::ink_for(c.color), c.ink) << c.color;
    }
    // Exact equality as well: a lone full red channel yields exactly red's weight, with no
    // rounding.
    EXPECT_EQ(sorrel::relative_luminance("#FFF"), 0.2126f);
}

TEST(Luminance, InksOfTheDefaultPalette) {
    const Palette p = sorrel::default_palette();
    EXPECT_EQ(sorrel::ink_for(p.background), "#f5f5f5");
    EXPECT_EQ(sorrel::ink_for(p.color0), "#f5f5f5");
    EXPECT_EQ(sorrel::ink_for(p.color4), "#11111b");
    EXPECT_EQ(sorrel::ink_for(p.color1), "#11111b");
    EXPECT_EQ(sorrel::ink_for(p.color7), "#11111b");
}

// The lookup takes the key exactly: a different case or a mere prefix falls back to the given
// default text.
TEST(PaletteColorOrDefault, MatchesTheKeyExactly) {
    const sorrel::ColorMap colors = {{"color1", "#111111"}};
    EXPECT_EQ(sorrel::palette_color_or_default(colors, "color1", "#x"), "#111111");
    EXPECT_EQ(sorrel::palette_color_or_default(colors, "Color1", "#x"), "#x");
    EXPECT_EQ(sorrel::palette_color_or_default(colors, "color", "#x"), "#x");
}

}  // namespace
