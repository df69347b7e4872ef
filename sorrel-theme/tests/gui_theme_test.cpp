// The theme library against a real display: a headless sway compositor.
#include <sorrel/stylesheet.hpp>
#include <sorrel/theme.hpp>
#include <sorrel/theme_watch.hpp>
#include <support/temp_env.hpp>

#include <gtk_desktop.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using quillet::testing::TempHome;
using namespace std::chrono_literals;
using quillet::e2e::pump_for;
using quillet::e2e::pump_until;

// Each test needs a GTK display on the shared headless desktop; SetUp stops the test if
// gtk_on_shared_desktop returns any non-empty message.
class ThemeOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quillet::e2e::gtk_on_shared_desktop(), "");
        home_.emplace();
        builds_ = 0;
    }

    // Static so that the capture-less generator lambdas can count rebuilds; SetUp zeroes it for
    // each test.
    static int builds_;
    std::optional<TempHome> home_;  // made after GTK's, so that it is the one in force
};

int ThemeOnDisplay::builds_ = 0;

// Returns the colour GTK resolves for a fresh label with the class; ref_sink takes the floating
// reference, so the unref frees the label.
GdkRGBA color_of(const char* css_class) {
    GtkWidget* label = g_object_ref_sink(gtk_label_new("x"));
    gtk_widget_add_css_class(label, css_class);
    GdkRGBA color{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_get_color(gtk_widget_get_style_context(label), &color);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(label);
    return color;
}

// Exact float comparison works because the probe colours use only 0 and 255 per channel, which map
// to exactly 0.0 and 1.0.
bool is_pure(const GdkRGBA& c, float r, float g, float b) { return c.red == r && c.green == g && c.blue == b; }

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST_F(ThemeOnDisplay, ApplyingTwiceReloadsTheOneProvider) {
    sorrel::set_css_generator([] { return std::optional<std::string>(".probe-a { color: #ff0000; }"); });
    sorrel::apply_theme();
    GtkCssProvider* first = sorrel::theme_provider();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(is_pure(color_of("probe-a"), 1, 0, 0));

    sorrel::set_css_generator([] { return std::optional<std::string>(".probe-b { color: #00ff00; }"); });
    sorrel::apply_theme();
    // The same pointer: apply_theme reloads the provider it already added rather than adding a
    // second one, which is why the first text's rules disappear.
    EXPECT_EQ(sorrel::theme_provider(), first);
    EXPECT_FALSE(is_pure(color_of("probe-a"), 1, 0, 0)) << "the first text's rules are still on the display";
    EXPECT_TRUE(is_pure(color_of("probe-b"), 0, 1, 0));

    // A generator without text leaves the styling alone.
    sorrel::set_css_generator([] { return std::optional<std::string>(); });
    sorrel::apply_theme();
    EXPECT_TRUE(is_pure(color_of("probe-b"), 0, 1, 0));
}

TEST_F(ThemeOnDisplay, TextIsReadUpToItsFirstNul) {
    sorrel::ProviderSlot slot;
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL inside the string, so only probe-c, before it, should
    // take effect.
    sorrel::load_css_into_display(".probe-c { color: #0000ff; }\0.probe-d { color: #0000ff; }"s, slot);
    ASSERT_NE(slot.provider, nullptr);
    EXPECT_TRUE(is_pure(color_of("probe-c"), 0, 0, 1));
    EXPECT_FALSE(is_pure(color_of("probe-d"), 0, 0, 1));
}

// Loads the whole default stylesheet into a provider that is never added to the display, and
// counts the parsing-error signals; each one also reports where in the text it fell.
TEST_F(ThemeOnDisplay, GtkParsesTheThemeStylesheet) {
    sorrel::ObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    int errors = 0;
    g_signal_connect(provider.get(), "parsing-error",
                     G_CALLBACK(+[](GtkCssProvider*, GtkCssSection* section, GError* error, int* count) {
                         ++*count;
                         char* where = gtk_css_section_to_string(section);
                         ADD_FAILURE() << where << ": " << error->message;
                         g_free(where);
                     }),
                     &errors);
    const std::string css = sorrel::css_for_palette(sorrel::default_palette());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1);
    EXPECT_EQ(errors, 0);
}

TEST_F(ThemeOnDisplay, WatchRebuildsWhenAnEventNamesTheThemeFile) {
    sorrel::set_css_generator([] {
        ++builds_;
        return std::optional<std::string>("window { border-radius: 0; }");
    });
    // Calling it twice must keep the first monitor, since a watch is only started while none is
    // held.
    sorrel::ensure_theme_watcher();
    GFileMonitor* monitor = sorrel::theme_monitor();
    ASSERT_NE(monitor, nullptr);
    sorrel::ensure_theme_watcher();
    EXPECT_EQ(sorrel::theme_monitor(), monitor) << "a second watch was started";

    const fs::path theme = sorrel::theme_css_path();
    // TempHome sets the runtime folder, so the stylesheet path lands under it.
    EXPECT_EQ(theme, home_->runtime() / "sorrel/theme.css");
    ASSERT_TRUE(fs::is_directory(theme.parent_path())) << "the watch creates its folder";

    // A file beside it whose name only begins with theme.css changes nothing.
    write_file(theme.string() + ".bak", "x");
    // Waits long enough for any event on theme.css.bak to be delivered, so that the zero count
    // shows it was not matched.
    pump_for(1000ms);
    EXPECT_EQ(builds_, 0);

    // Written through a temporary file renamed onto it: the rename's other file names it.
    write_file(theme.string() + ".tmp", "x");
    pump_for(300ms);
    ASSERT_EQ(builds_, 0);
    ASSERT_EQ(std::rename((theme.string() + ".tmp").c_str(), theme.c_str()), 0);
    // pump_until keeps the main loop running, which is what delivers the monitor's signal.
    EXPECT_TRUE(pump_until([] { return builds_ > 0; }, 10s)) << "no rebuild after the rename";

    // Lets trailing events from the rename settle before the count is reset, so the next check
    // sees only the direct write.
    pump_for(1000ms);
    builds_ = 0;
    write_file(theme, "y");
    EXPECT_TRUE(pump_until([] { return builds_ > 0; }, 10s)) << "no rebuild after a direct write";
}

}  // namespace
