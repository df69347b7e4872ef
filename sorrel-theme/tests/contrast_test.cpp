#include <sorrel/contrast.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using sorrel::Rgb;

constexpr Rgb black{0, 0, 0}, white{255, 255, 255};

TEST(HexColor, ReadsOnlyOneHashAndSixDigits) {
    const struct {
        const char* text;
        std::optional<std::string> read;  // as written back
    } cases[] = {
        {"#1e1e2e", "#1e1e2e"}, {"#FFffFF", "#ffffff"}, {"#fff", std::nullopt},      {"red", std::nullopt},
        {"##000000", std::nullopt}, {"#12345g", std::nullopt}, {"#1234567", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto color = sorrel::parse_hex_color(c.text);
        EXPECT_EQ(color ? std::optional(sorrel::hex_color(*color)) : std::nullopt, c.read) << c.text;
    }
}

TEST(Contrast, TheWcagRatio) {
    EXPECT_DOUBLE_EQ(sorrel::contrast_ratio(black, white), 21.0);
    EXPECT_DOUBLE_EQ(sorrel::contrast_ratio(white, black), 21.0);
    EXPECT_DOUBLE_EQ(sorrel::contrast_ratio(white, white), 1.0);
    EXPECT_NEAR(sorrel::contrast_ratio(*sorrel::parse_hex_color("#767676"), white), 4.54, 0.01);
}

TEST(Contrast, OpacityRisesOnlyAsFarAsTheFloorNeeds) {
    EXPECT_EQ(sorrel::opacity_for_contrast(black, white, 0.6, 3.0), 0.6);  // met already
    const auto raised = sorrel::opacity_for_contrast(black, white, 0.4, 3.0);
    ASSERT_TRUE(raised);
    EXPECT_GT(*raised, 0.4);
    EXPECT_GE(sorrel::contrast_ratio(sorrel::blend(black, white, *raised), white), 3.0);
    EXPECT_LT(sorrel::contrast_ratio(sorrel::blend(black, white, *raised - 0.01), white), 3.0);
    EXPECT_EQ(sorrel::opacity_for_contrast(*sorrel::parse_hex_color("#c0c0c0"), white, 0.5, 3.0), std::nullopt);
}

TEST(Contrast, ApartFromMovesAwayFromTheOtherColour) {
    const Rgb blue = *sorrel::parse_hex_color("#2f5f9f"), teal = *sorrel::parse_hex_color("#1f7a78");
    const auto apart = [](Rgb color, Rgb other, double floor) {
        return sorrel::moved(color, sorrel::apart_from(color, other, floor));
    };
    EXPECT_EQ(sorrel::hex_color(apart(blue, white, 3.0)), "#2f5f9f");  // apart already
    EXPECT_EQ(sorrel::apart_from(blue, white, 3.0).amount, 0);
    for (const Rgb other : {teal, *sorrel::parse_hex_color("#94e2d5"), *sorrel::parse_hex_color("#808080")}) {
        const Rgb moved = apart(blue, other, 3.0);
        EXPECT_GE(sorrel::contrast_ratio(moved, other), 3.0) << sorrel::hex_color(other);
        // By the least that does.
        sorrel::Move less = sorrel::apart_from(blue, other, 3.0);
        if (less.amount == 0) continue;
        less.amount -= 0.01;
        EXPECT_LT(sorrel::contrast_ratio(sorrel::moved(blue, less), other), 3.0) << sorrel::hex_color(other);
    }
    // Towards white from a dark colour, towards black from a light one.
    EXPECT_GT(apart(blue, teal, 3.0).b, blue.b);
    const Rgb light_blue = *sorrel::parse_hex_color("#89b4fa");
    EXPECT_LT(apart(light_blue, *sorrel::parse_hex_color("#94e2d5"), 3.0).b, light_blue.b);
    // Where not even black or white stands that far, all the way.
    const sorrel::Move all = sorrel::apart_from(blue, *sorrel::parse_hex_color("#767676"), 4.75);
    EXPECT_EQ(all.amount, 1);
    EXPECT_EQ(all.end, black);
}

// What GTK draws for shade() of these (the hover fills among them are measured on
// screen too, by the looks tests).
TEST(Shade, AsTheStylesheetDrawsIt) {
    const struct {
        const char* color;
        double factor;
        const char* drawn;
    } cases[] = {
        {"#458588", 1.1, "#489699"},
        {"#2f5f9f", 1.1, "#2e68b5"},
        {"#89b4fa", 1.1, "#abcbff"},
        {"#1e1e2e", 1.2, "#222239"},
        {"#6c71c4", 0.7, "#4b4e8a"},
        {"#808080", 1.1, "#8d8d8d"},
        {"#ffffff", 1.1, "#ffffff"},
        {"#000000", 1.1, "#000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorrel::hex_color(sorrel::shade(*sorrel::parse_hex_color(c.color), c.factor)), c.drawn)
            << c.color << " " << c.factor;
}

TEST(InkOn, StandsApartFromEveryFillByTheFloor) {
    const auto rgb = [](const char* hex) { return *sorrel::parse_hex_color(hex); };
    const Rgb dark_ink = rgb("#11111b"), light_ink = rgb("#f5f5f5");
    const struct {
        const char* name;
        std::vector<Rgb> fills;
        double floor;
        std::optional<Rgb> kept;  // where one of the two inks stands off the fills as it is
    } cases[] = {
        {"white", {white}, 4.75, dark_ink},
        {"black", {black}, 4.75, light_ink},
        {"light accent", {rgb("#89b4fa"), sorrel::shade(rgb("#89b4fa"), 1.1)}, 4.75, dark_ink},
        {"dark accent", {rgb("#2f5f9f"), sorrel::shade(rgb("#2f5f9f"), 1.1)}, 4.75, light_ink},
        // Mid-brightness accents: neither ink as it is.
        {"teal", {rgb("#458588"), sorrel::shade(rgb("#458588"), 1.1)}, 4.75, std::nullopt},
        {"violet", {rgb("#6c71c4")}, 4.75, std::nullopt},
        {"mid grey at the plain floor", {rgb("#767676")}, 4.5, std::nullopt},
        // The better ink is the light one here, though the theme's rule gives the dark.
        {"just above the theme's turn", {rgb("#767676")}, 4.1, light_ink},
    };
    for (const auto& c : cases) {
        const auto ink = sorrel::ink_on(c.fills, c.floor);
        ASSERT_TRUE(ink) << c.name;
        for (const Rgb fill : c.fills)
            EXPECT_GE(sorrel::contrast_ratio(*ink, fill), c.floor) << c.name << " on " << sorrel::hex_color(fill);
        if (c.kept) {
            EXPECT_EQ(*ink, *c.kept) << c.name;
            continue;
        }
        // Moved by the least that does: no further above the floor than a step.
        double least = 21;
        for (const Rgb fill : c.fills) least = std::min(least, sorrel::contrast_ratio(*ink, fill));
        EXPECT_LT(least, c.floor + 0.1) << c.name << ": " << sorrel::hex_color(*ink);
    }
    // Not even black or white: a fill in the middle at a high floor, or fills on both sides.
    EXPECT_EQ(sorrel::ink_on(std::vector{rgb("#767676")}, 4.75), std::nullopt);
    EXPECT_EQ(sorrel::ink_on(std::vector{white, black}, 3.0), std::nullopt);
}

}  // namespace
