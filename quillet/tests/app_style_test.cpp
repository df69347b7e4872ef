#include "app_style.hpp"

#include <quillet/paths.hpp>
#include <sorrel/stylesheet.hpp>
#include <support/temp_env.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quillet {
namespace {

using testing::TempHome;

constexpr std::string_view builtin_start =
    "\n"
    "/* quillet/tandrel-specific components */\n"
    "window {\n"
    "    border-radius: 8px;\n"
    "}\n"
    "\n"
    ".popup-entry {\n";
constexpr std::string_view builtin_end =
    ".popup-entry > text > placeholder {\n"
    "    color: alpha(@fg, 0.6);\n"
    "    opacity: 1;\n"
    "}\n";

// What follows the built-in rules with the default palette: their legibility rules,
// then `tail`.
std::string after_builtin(const std::string& tail) {
    return std::string(builtin_end) + legibility_rules(sorrel::default_palette()) + tail;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(ComposeStylesheet, ThemeThenBuiltInThenUserText) {
    const sorrel::Palette palette = sorrel::default_palette();
    const std::string theme = sorrel::css_for_palette(palette);
    struct Case {
        std::optional<std::string> user;
        std::string tail;  // what follows the built-in rules
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", "\n"},
        {".confirm-button { background: red; }", "\n.confirm-button { background: red; }"},
    };
    for (const auto& c : cases) {
        const std::string css = compose_stylesheet(palette, c.user);
        ASSERT_TRUE(css.starts_with(theme)) << c.user.value_or("(none)");
        const std::string_view rest = std::string_view(css).substr(theme.size());
        EXPECT_TRUE(rest.starts_with(builtin_start)) << rest.substr(0, 200);
        ASSERT_TRUE(rest.ends_with(after_builtin(c.tail))) << rest.substr(rest.size() - 400);
    }
}

// Palettes whose accent is of middle brightness: neither ink stands off it as it is.
sorrel::Palette mid_accent_light() {
    sorrel::Palette p = sorrel::default_palette();
    p.background = "#fbf1c7", p.foreground = "#3c3836", p.color0 = "#ebdbb2";
    p.color4 = "#458588", p.color6 = "#689d6a", p.color7 = "#7c6f64";
    return p;
}

sorrel::Palette mid_accent_dark() {
    sorrel::Palette p = sorrel::default_palette();
    p.background = "#002b36", p.foreground = "#839496", p.color0 = "#073642", p.color4 = "#6c71c4";
    return p;
}

sorrel::Palette light_palette() {
    sorrel::Palette p = sorrel::default_palette();
    p.background = "#f4f1ec", p.foreground = "#3b3a36", p.color0 = "#e6e1d8";
    p.color4 = "#2f5f9f", p.color6 = "#1f7a78";
    return p;
}

// Only the colours that a palette leaves below their floor get a rule, derived from
// the same palette colour and named by it; the rest keep the built-in rules' colours.
TEST(LegibilityRules, RaiseOnlyWhatFallsBelowTheFloor) {
    const sorrel::Palette light = light_palette();
    sorrel::Palette plain = sorrel::default_palette();  // black on white, a far teal
    plain.background = "#ffffff", plain.foreground = "#000000", plain.color0 = "#ffffff";
    plain.color4 = "#000080", plain.color6 = "#a0f0f0";
    sorrel::Palette named = light;  // colour names: nothing to derive from
    named.background = "white", named.color4 = "navy";
    sorrel::Palette faint = plain;  // a foreground too faint even opaque
    faint.foreground = "#c0c0c0";
    sorrel::Palette close = sorrel::default_palette();  // an accent that hardly stands off the surface
    close.color4 = "#5a5c70";
    sorrel::Palette grey = sorrel::default_palette();  // an accent not even black or white stands off
    grey.color4 = "#767676";
    const std::string heading =
        "\n/* The colours above that this palette leaves below their contrast floor: the\n"
        "   same colours, faded less or moved away from what is behind them. */\n";
    const struct {
        const char* name;
        sorrel::Palette palette;
        std::string rules;
    } cases[] = {
        // The border is drawn #56719e.
        {"default", sorrel::default_palette(),
         heading + ".prefix-hint { color: alpha(@fg, 0.44); }\n"
                   ".popup-entry { border-color: mix(@blue, #000000, 0.37); }\n"},
        // The border is drawn #c3d1e3.
        {"light", light,
         heading + ".prefix-hint { color: alpha(@fg, 0.59); }\n.reminder-time { color: alpha(@fg, 0.59); }\n"
                   ".popup-entry { border-color: mix(@blue, #ffffff, 0.71); }\n"},
        // Even black on white fades the hint below the floor; everything else holds.
        {"plain", plain, heading + ".prefix-hint { color: alpha(@fg, 0.45); }\n"},
        {"named", named, ""},
        // The focused option is drawn #999aa6, which the theme's light ink does not stand off.
        {"close", close,
         heading + ".snooze-option:selected { background: mix(@blue, #ffffff, 0.38); color: #11111b; }\n"
                   ".prefix-hint { color: alpha(@fg, 0.44); }\n"},
        // The text is drawn #717171, the quiet labels #8e8e8e.
        {"faint", faint,
         heading + ".popup-entry { color: mix(@fg, #000000, 0.41); }\n"
                   ".reminder-body { color: mix(@fg, #000000, 0.41); }\n"
                   ".reminder-snooze { color: mix(@fg, #000000, 0.41); }\n"
                   ".capture-notice { color: mix(@fg, #000000, 0.41); }\n"
                   ".reminder-notice { color: mix(@fg, #000000, 0.41); }\n"
                   ".snooze-option { color: mix(@fg, #000000, 0.41); }\n"
                   ".type-chip { color: mix(@fg, #000000, 0.26); }\n.prefix-hint { color: mix(@fg, #000000, 0.26); }\n"
                   ".popup-entry > text > placeholder { color: mix(@fg, #000000, 0.26); }\n"
                   ".reminder-title { color: mix(@fg, #000000, 0.26); }\n"
                   ".reminder-time { color: mix(@fg, #000000, 0.26); }\n"
                   ".reminder-dismiss { color: mix(@fg, #000000, 0.26); }\n"},
        // The dark ink darkened for the accent; the focused option's fill, darkened away
        // from the light surface, takes a light ink.
        {"mid accent light", mid_accent_light(),
         heading + "@define-color on-accent #07070c;\n"
                   ".snooze-option:selected { background: mix(@blue, #000000, 0.07); color: #ffffff; }\n"
                   ".prefix-hint { color: alpha(@fg, 0.59); }\n.reminder-time { color: alpha(@fg, 0.59); }\n"
                   ".popup-entry { border-color: mix(@blue, #000000, 0.48); }\n"},
        // The accent itself lightened, until black stands off it.
        {"grey accent", grey,
         heading + "@define-color accent #797979;\n@define-color blue #797979;\n@define-color on-accent #020204;\n"
                   ".snooze-option:selected { background: mix(@blue, #ffffff, 0.25); color: @on-accent; }\n"
                   ".prefix-hint { color: alpha(@fg, 0.44); }\n"
                   ".popup-entry { border-color: mix(@blue, #000000, 0.07); }\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(legibility_rules(c.palette), c.rules) << c.name;
}

// Every text on an accent fill stands 4.5 off it, as drawn: Done and the confirm button
// (also under the pointer), and the focused snooze option, whose fill also stands out
// from the popover's surface. Palettes whose theme ink stands off already keep it.
TEST(AccentInks, StandOffEveryFillOnAnyPalette) {
    const auto with_accent = [](const char* surface, const char* accent) {
        sorrel::Palette p = sorrel::default_palette();
        p.color0 = surface, p.color4 = accent;
        return p;
    };
    const struct {
        const char* name;
        sorrel::Palette palette;
        bool theme_ink;  // the theme's own ink and accent, unchanged
    } cases[] = {
        {"default", sorrel::default_palette(), true},
        {"light", light_palette(), true},
        {"mid accent light", mid_accent_light(), false},
        {"mid accent dark", mid_accent_dark(), false},
        {"grey accent", with_accent("#45475a", "#767676"), false},
        {"grey accent on a light surface", with_accent("#e6e1d8", "#7a7a7a"), false},
        {"accent close to a light surface", with_accent("#e6e1d8", "#c8c0b0"), true},
        {"accent close to a dark surface", with_accent("#45475a", "#5a5c70"), true},
        {"white accent", with_accent("#45475a", "#ffffff"), true},
        {"black accent", with_accent("#ffffff", "#000000"), true},
        {"mid red", with_accent("#303030", "#d04040"), false},
    };
    for (const auto& c : cases) {
        const auto inks = accent_inks(c.palette);
        ASSERT_TRUE(inks) << c.name;
        const auto hex = [](sorrel::Rgb colour) { return sorrel::hex_color(colour); };
        const auto [fill, hover, ink, focus_fill, focus_ink] = *inks;
        EXPECT_GE(sorrel::contrast_ratio(ink, fill), 4.5) << c.name << ": " << hex(ink) << " on " << hex(fill);
        EXPECT_GE(sorrel::contrast_ratio(ink, hover), 4.5) << c.name << ": " << hex(ink) << " on " << hex(hover);
        EXPECT_GE(sorrel::contrast_ratio(focus_ink, focus_fill), 4.5)
            << c.name << ": " << hex(focus_ink) << " on " << hex(focus_fill);
        EXPECT_GE(sorrel::contrast_ratio(focus_fill, *sorrel::parse_hex_color(c.palette.color0)), 3.0) << c.name;
        if (!c.theme_ink) continue;
        EXPECT_EQ(hex(fill), c.palette.color4) << c.name;
        EXPECT_EQ(hex(ink), sorrel::ink_for(c.palette.color4)) << c.name;
    }
    sorrel::Palette named = sorrel::default_palette();
    named.color4 = "navy";
    EXPECT_EQ(accent_inks(named), std::nullopt);
}

TEST(BuildAppStylesheet, ReadsTheUserStylesheetBesideTheSettings) {
    TempHome home;
    const std::filesystem::path style = home.config() / "quillet/style.css";
    ASSERT_EQ(style_path(), style.string());
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string tail;
    };
    const Case cases[] = {
        {"absent", std::nullopt, ""},
        {"empty", "", "\n"},
        {"one line", ".reminder-body { color: @red; }\n", "\n.reminder-body { color: @red; }\n"},
        {"not UTF-8", ".reminder-body { color: @red; } /* \xff */\n", ""},  // left out whole
    };
    for (const auto& c : cases) {
        std::filesystem::remove(style);
        if (c.file) write_file(style, *c.file);
        const std::string css = build_app_stylesheet();
        EXPECT_TRUE(css.ends_with(after_builtin(c.tail))) << c.name;
    }
    // A path that is there but cannot be read as a file is left out as well (no abort,
    // and no wait on a FIFO).
    std::filesystem::remove(style);
    std::filesystem::create_directory(style);
    EXPECT_TRUE(build_app_stylesheet().ends_with(after_builtin(""))) << "a folder";
    std::filesystem::remove(style);
    ASSERT_EQ(mkfifo(style.c_str(), 0600), 0);
    EXPECT_TRUE(build_app_stylesheet().ends_with(after_builtin(""))) << "a FIFO";
}

TEST(BuildAppStylesheet, TakesItsColoursFromTheWalPalette) {
    TempHome home;
    write_file(home.cache() / "wal/colors.json", R"({"special": {"background": "#ffffff"}})");
    const std::string css = build_app_stylesheet();
    EXPECT_TRUE(css.starts_with("@define-color bg #ffffff;\n")) << css.substr(0, 100);
    EXPECT_NE(css.find("@define-color on-bg #11111b;\n"), std::string::npos);
}

}  // namespace
}  // namespace quillet
