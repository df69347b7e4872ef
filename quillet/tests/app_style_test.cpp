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
    ".snooze-option:hover,\n"
    ".snooze-option:focus {\n"
    "    background: shade(@bg, 1.2);\n"
    "}\n";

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
        ASSERT_TRUE(rest.ends_with(std::string(builtin_end) + c.tail)) << rest.substr(rest.size() - 200);
    }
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
        EXPECT_TRUE(css.ends_with(std::string(builtin_end) + c.tail)) << c.name;
    }
    // A path that is there but cannot be read as a file is left out as well (no abort,
    // and no wait on a FIFO).
    std::filesystem::remove(style);
    std::filesystem::create_directory(style);
    EXPECT_TRUE(build_app_stylesheet().ends_with(builtin_end)) << "a folder";
    std::filesystem::remove(style);
    ASSERT_EQ(mkfifo(style.c_str(), 0600), 0);
    EXPECT_TRUE(build_app_stylesheet().ends_with(builtin_end)) << "a FIFO";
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
