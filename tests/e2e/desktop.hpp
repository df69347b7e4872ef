#pragma once
// A headless Wayland desktop for GUI tests (scripts/headless-desktop): sway on the
// headless backend as an unprivileged user, with a private session bus. Programs
// started with env() show their windows there; wtype types into the focused window
// and grim takes screenshots.
//
// For GTK inside the test process itself, use Desktop::shared() and export_to()
// before gtk_init: GTK connects once per process, so one desktop serves them all.

#include <support/temp_env.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::e2e {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel

    struct Rgb {
        std::uint8_t r, g, b;
        bool operator==(const Rgb&) const = default;
    };
    Rgb at(int x, int y) const;
};

class Desktop {
public:
    // Starts a desktop, or gives none with the reason in `error`.
    static std::unique_ptr<Desktop> start(std::string& error);
    // One desktop for the whole process, started at the first call and stopped soon
    // after the process has ended.
    static Desktop* shared(std::string& error);

    ~Desktop();  // stops the compositor and the bus
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& wayland_display() const { return wayland_display_; }  // absolute socket path
    const std::string& bus_address() const { return bus_address_; }
    const std::string& sway_socket() const { return sway_socket_; }

    // For a program that should run on this desktop: WAYLAND_DISPLAY,
    // DBUS_SESSION_BUS_ADDRESS, SWAYSOCK, GDK_BACKEND=wayland, GSK_RENDERER=cairo, and
    // no DISPLAY. GTK 4.8 also needs XDG_RUNTIME_DIR set (to anything) to open a display.
    std::vector<std::pair<std::string, std::optional<std::string>>> env() const;
    void export_to(quillet::testing::ScopedEnv& into) const;

    // Types `text` into the focused window.
    bool type(const std::string& text) const;
    // Presses and releases these keys (xkb names: "Tab", "Return") one after another
    // into the focused window, with one virtual keyboard, calling `meanwhile` until
    // they are all in: a window of this process sees the new keyboard only while it
    // reads the compositor's events.
    bool press(const std::vector<std::string>& keys, const std::function<void()>& meanwhile) const;
    // Moves a pointer onto the point `x`,`y` of the output, of `width` x `height`, and a
    // pixel on, calling `meanwhile` until it is done; the pointer goes away afterwards.
    bool point(int x, int y, int width, int height, const std::function<void()>& meanwhile) const;
    // The whole output as it is now.
    std::optional<Image> screenshot() const;
    // Only the box at `x`,`y` of `width` x `height`: quicker to take and to compare.
    std::optional<Image> screenshot(int x, int y, int width, int height) const;
    // swaymsg with these arguments; its standard output, or none when it failed.
    std::optional<std::string> swaymsg(const std::vector<std::string>& args) const;

private:
    Desktop() = default;
    std::optional<std::string> tool(const std::vector<std::string>& argv) const;

    std::string state_dir_;
    std::string wayland_display_;
    std::string bus_address_;
    std::string sway_socket_;
};

}  // namespace quillet::e2e
