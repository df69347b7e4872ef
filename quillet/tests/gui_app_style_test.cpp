// The application stylesheet on real widgets, on a headless sway compositor.
#include "app_style.hpp"

#include <quillet/paths.hpp>
#include <sorrel/object_ptr.hpp>
#include <sorrel/palette.hpp>
#include <sorrel/theme.hpp>
#include <sorrel/theme_watch.hpp>
#include <support/temp_env.hpp>

#include <gtk_desktop.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using e2e::Image;
using testing::TempHome;
using namespace std::chrono_literals;

// Each test runs GTK on the one shared headless desktop, with a fresh temporary home made only
// after GTK is set up.
class AppStyleOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means GTK is running on the desktop; anything else is the reason it is
        // not.
        ASSERT_EQ(e2e::gtk_on_shared_desktop(), "");
        std::string error;
        desktop_ = e2e::Desktop::shared(error);
        home_.emplace();
    }

    // Writes the user stylesheet where the app will look for it in the temporary home, creating
    // its folder first.
    void write_user_css(const std::string& css) {
        fs::create_directories(fs::path(style_path()).parent_path());
        std::ofstream(style_path(), std::ios::binary) << css;
    }

    e2e::Desktop* desktop_ = nullptr;
    std::optional<TempHome> home_;  // made after GTK's, so that it is the one in force
};

// Both buttons expand, so in a homogeneous row each fills half of the undecorated window.
GtkWidget* button_with(std::initializer_list<const char*> classes) {
    GtkWidget* button = gtk_button_new();
    for (const char* c : classes) gtk_widget_add_css_class(button, c);
    gtk_widget_set_hexpand(button, TRUE);
    gtk_widget_set_vexpand(button, TRUE);
    return button;
}

// Screenshots until the centres of the two halves of the output show `want`.
bool halves_show(const e2e::Desktop& desktop, const std::array<Image::Rgb, 2>& want, std::string& seen) {
    // Polls until both samples match or 10 seconds pass, rebuilding `seen` on each try so that a
    // failure shows the last colours read.
    return e2e::pump_until(
        [&] {
            const auto shot = desktop.screenshot();
            if (!shot) return false;
            seen.clear();
            bool all = true;
            for (int i = 0; i < 2; ++i) {
                // The samples sit at a quarter and three quarters of the width: on a 1920-wide
                // output, x = 480 and x = 1440.
                const Image::Rgb got = shot->at(shot->width * (2 * i + 1) / 4, shot->height / 2);
                seen += fmt::format(" #{:02x}{:02x}{:02x}", got.r, got.g, got.b);
                all = all && got == want[static_cast<std::size_t>(i)];
            }
            return all;
        },
        10s);
}

TEST_F(AppStyleOnDisplay, UserRuleWinsOnTheConfirmAndDoneButtons) {
    apply_app_theme();

    GtkWidget* window = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(row), TRUE);
    gtk_box_append(GTK_BOX(row), button_with({"confirm-button"}));                   // the popup's
    gtk_box_append(GTK_BOX(row), button_with({"confirm-button", "reminder-done"}));  // the reminder's
    gtk_window_set_child(GTK_WINDOW(window), row);
    gtk_window_present(GTK_WINDOW(window));

    std::string seen;
    // The blue is the default palette's accent, which the built-in rule fills confirm buttons
    // with.
    const Image::Rgb blue{0x89, 0xb4, 0xfa}, red{0xff, 0, 0};
    EXPECT_TRUE(halves_show(*desktop_, {blue, blue}, seen)) << "built-in rule not in force; seen:" << seen;

    // The user stylesheet is read again at every rebuild, which any event naming the
    // theme file starts; coming last, its rule wins over the built-in one.
    write_user_css(".confirm-button { background: #ff0000; }\n");
    // Only the write itself matters; the file's content is ignored by the rebuild.
    std::ofstream(sorrel::theme_css_path()) << "changed";
    EXPECT_TRUE(halves_show(*desktop_, {red, red}, seen)) << "user rule not in force; seen:" << seen;

    // Destroyed so that the next test's screenshots show no leftover window.
    gtk_window_destroy(GTK_WINDOW(window));
}

// Calling apply_app_theme again must reuse the provider and file monitor it installed, yet load a
// freshly built stylesheet.
TEST_F(AppStyleOnDisplay, SecondWindowKeepsOneProviderAndOneWatch) {
    apply_app_theme();
    GtkCssProvider* provider = sorrel::theme_provider();
    GFileMonitor* monitor = sorrel::theme_monitor();
    ASSERT_NE(provider, nullptr);
    ASSERT_NE(monitor, nullptr);
    write_user_css(".reminder-body { color: #123456; }\n");
    apply_app_theme();
    EXPECT_EQ(sorrel::theme_provider(), provider);
    EXPECT_EQ(sorrel::theme_monitor(), monitor);
    // The text returned is newly allocated and must be freed with g_free.
    char* loaded = gtk_css_provider_to_string(provider);
    EXPECT_NE(std::string(loaded).find(".reminder-body"), std::string::npos) << "the second build is not loaded";
    g_free(loaded);
}

TEST_F(AppStyleOnDisplay, GtkParsesTheWholeStylesheet) {
    // Every parsing error from GTK becomes a test failure, with the section where it was found;
    // the unary plus turns the lambda into a plain function pointer for G_CALLBACK.
    sorrel::ObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    g_signal_connect(provider.get(), "parsing-error",
                     G_CALLBACK(+[](GtkCssProvider*, GtkCssSection* section, GError* error, gpointer) {
                         char* where = gtk_css_section_to_string(section);
                         ADD_FAILURE() << where << ": " << error->message;
                         g_free(where);
                     }),
                     nullptr);
    // Also with every kind of legibility rule: a redefined accent and ink, colours
    // mixed from the palette's names.
    sorrel::Palette faint = sorrel::default_palette();
    faint.foreground = "#303040", faint.color4 = "#767676";
    // Each load replaces the provider's previous stylesheet; a length of -1 has GTK read up to the
    // terminating NUL.
    for (const sorrel::Palette& palette : {sorrel::default_palette(), faint}) {
        const std::string css = compose_stylesheet(palette, std::nullopt);
        gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1);
    }
}

}  // namespace
}  // namespace quillet
