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
        // The focused option is drawn #999aa6.
        {"close", close,
         heading + ".prefix-hint { color: alpha(@fg, 0.44); }\n"
                   ".snooze-option:focus { background: mix(@blue, #ffffff, 0.38); color: #11111b; }\n"},
        // The text is drawn #717171, the quiet labels #8e8e8e.
        {"faint", faint,
         heading + ".popup-entry { color: mix(@fg, #000000, 0.41); }\n"
                   ".reminder-body { color: mix(@fg, #000000, 0.41); }\n"
                   ".reminder-snooze > button { color: mix(@fg, #000000, 0.41); }\n"
                   ".snooze-option { color: mix(@fg, #000000, 0.41); }\n"
                   ".type-chip { color: mix(@fg, #000000, 0.26); }\n.prefix-hint { color: mix(@fg, #000000, 0.26); }\n"
                   ".popup-entry > text > placeholder { color: mix(@fg, #000000, 0.26); }\n"
                   ".reminder-title { color: mix(@fg, #000000, 0.26); }\n"
                   ".reminder-time { color: mix(@fg, #000000, 0.26); }\n"
                   ".reminder-dismiss { color: mix(@fg, #000000, 0.26); }\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(legibility_rules(c.palette), c.rules) << c.name;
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
