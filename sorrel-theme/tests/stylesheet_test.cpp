/*
 * Checks the CSS text built from a palette: a block of sixteen @define-color lines in a fixed
 * order, then the fixed rules. It also checks that palette texts go in as written, that the on-*
 * inks follow from those texts, and that the metric lines read exactly as given. Later rules refer
 * to colours only by these defined names, so the defines must come first.
 */
#include <sorrel/stylesheet.hpp>

#include <gtest/gtest.h>

namespace {

TEST(ThemeStylesheet, StartsWithTheSixteenColoursOfTheDefaultPalette) {
    const std::string css = sorrel::css_for_palette(sorrel::default_palette());
    // Both accent and blue carry the palette's color4, which the next test confirms by changing
    // color4 alone.
    EXPECT_TRUE(css.starts_with("@define-color bg #1e1e2e;\n"
                                "@define-color fg #cdd6f4;\n"
                                "@define-color surface #45475a;\n"
                                "@define-color overlay #bac2de;\n"
                                "@define-color accent #89b4fa;\n"
                                "@define-color red #f38ba8;\n"
                                "@define-color green #a6e3a1;\n"
                                "@define-color yellow #f9e2af;\n"
                                "@define-color blue #89b4fa;\n"
                                "@define-color pink #f5c2e7;\n"
                                "@define-color teal #94e2d5;\n"
                                "@define-color on-bg #f5f5f5;\n"
                                "@define-color on-surface #f5f5f5;\n"
                                "@define-color on-accent #11111b;\n"
                                "@define-color on-red #11111b;\n"
                                "@define-color on-overlay #11111b;\n"
                                "window, tooltip { font-family: 'Varela Round', sans-serif; font-size: 14px; }\n"
                                "/* "))
        << css.substr(0, 800);
    // The sheet must end with the monospace and text view rules, and with a final newline.
    EXPECT_TRUE(css.ends_with("\n"
                              "textview, .mono { font-family: monospace; }\n"
                              "textview text { background-color: @surface; color: @on-surface; }\n"))
        << css.substr(css.size() - 300);
}

TEST(ThemeStylesheet, InsertsPaletteTextsUnchangedAndInksFromThem) {
    sorrel::Palette palette = sorrel::default_palette();
    palette.background = "#ffffff";
    // Text that is no colour still goes in unchanged; its pairs do not read as hex, so it counts
    // as dark and its ink becomes the light "#f5f5f5".
    palette.color4 = "not a colour";
    const std::string css = sorrel::css_for_palette(palette);
    EXPECT_NE(css.find("@define-color bg #ffffff;\n"), std::string::npos);
    EXPECT_NE(css.find("@define-color accent not a colour;\n"), std::string::npos);
    EXPECT_NE(css.find("@define-color blue not a colour;\n"), std::string::npos);
    // A white background is light, so its ink turns from the default's light to the dark
    // "#11111b".
    EXPECT_NE(css.find("@define-color on-bg #11111b;\n"), std::string::npos);
    EXPECT_NE(css.find("@define-color on-accent #f5f5f5;\n"), std::string::npos);
}

TEST(ThemeStylesheet, WritesTheMetrics) {
    const std::string css = sorrel::css_for_palette(sorrel::default_palette());
    for (const char* line : {
             "button { background-color: @surface; background-image: none; color: @on-surface; border: none; "
             "border-radius: 8px; padding: 8px 16px; }\n",
             "entry, spinbutton { background-color: @surface; color: @on-surface; border: 1px solid @overlay; "
             "border-radius: 6px; padding: 4px 8px; caret-color: @on-surface; }\n",
             ".sidebar .section-header { padding: 12px 12px 4px 12px; font-size: 12px; font-weight: bold; "
             "opacity: 0.55; }\n",
             ".chip, .pill { background-color: @overlay; color: @on-overlay; border-radius: 999px; "
             "padding: 4px 12px; font-size: 12px; }\n",
         }) {
        // Each rule is searched as a whole line, so any change to a value or to the order of
        // declarations fails here.
        EXPECT_NE(css.find(line), std::string::npos) << line;
    }
    // No bare `label` rule: it would override the containers' inks on their own labels.
    EXPECT_EQ(css.find("\nlabel"), std::string::npos);
}

}  // namespace
