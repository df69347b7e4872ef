// The headless desktop that every GUI test stands on.
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillet::e2e {
namespace {

// Each check rests on the one before it: the socket path must be absolute, because its parent
// directory is what the last check expects to be gone once the desktop has ended.
TEST(HeadlessDesktop, ShowsAnOutputAndStopsWithoutLeftovers) {
    std::string error;
    auto desktop = Desktop::start(error);
    ASSERT_NE(desktop, nullptr) << error;
    const std::string socket = desktop->wayland_display();
    EXPECT_TRUE(socket.starts_with("/")) << socket;
    EXPECT_TRUE(std::filesystem::is_socket(socket));

    const auto outputs = desktop->swaymsg({"-t", "get_outputs"});
    ASSERT_TRUE(outputs.has_value());
    EXPECT_NE(outputs->find("HEADLESS-1"), std::string::npos) << *outputs;
    const auto shot = desktop->screenshot();
    ASSERT_TRUE(shot.has_value());
    EXPECT_GT(shot->width, 0);
    // A screenshot is packed RGB with three bytes per pixel and no row padding, so a 4 by 2 output
    // gives 24 bytes.
    EXPECT_EQ(shot->rgb.size(), static_cast<std::size_t>(shot->width) * static_cast<std::size_t>(shot->height) * 3);

    // The desktop ends here, before the check below: its teardown must remove the directory that
    // held the socket.
    desktop.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path())) << "state left behind";
}

}  // namespace
}  // namespace quillet::e2e
