/*
 * Runs a headless desktop through the headless-desktop script and drives it with command-line
 * tools. Desktop::start runs the script's start command and reads NAME=value lines from its output
 * into the socket fields; the destructor runs its stop command on the same state folder. Each tool
 * call goes through spawn, which captures output, or spawn_while, which discards it and keeps
 * calling a callback so this process can go on serving its own windows; both add env() and wrap
 * the command in timeout. Screenshots pass through a PPM file in the state folder, which read_ppm
 * turns into an Image.
 */
#include "desktop.hpp"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace quillet::e2e {
namespace {

constexpr const char* script = QUILLET_SOURCE_DIR "/scripts/headless-desktop";

struct Spawned {
    bool ok = false;
    std::string out;
    std::string err;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Bounded in time, so that a hung tool fails the test instead of stalling it.
std::vector<std::string> bounded(const std::vector<std::string>& argv) {
    // timeout sends TERM after 60 seconds and KILL 5 seconds after that, so {"wtype","x"} becomes
    // {"timeout","--kill-after=5","60","wtype","x"}. A timed-out command exits non-zero and
    // therefore counts as failed.
    std::vector<std::string> out = {"timeout", "--kill-after=5", "60"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The pointers point into argv's own strings, so argv must outlive the result and must not be
// resized. The trailing nullptr ends the list, as g_spawn expects.
std::vector<char*> c_args(std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    return args;
}

// This process's environment with `env` added; free with g_strfreev.
gchar** environment_with(const Env& env) {
    // A nullopt value removes the variable instead of setting it, which is how DISPLAY is dropped.
    // Overwrite is TRUE, so a later pair replaces an earlier one or an inherited value.
    gchar** envp = g_get_environ();
    for (const auto& [name, value] : env) {
        envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE)
                     : g_environ_unsetenv(envp, name.c_str());
    }
    return envp;
}

// Runs argv (looked up on PATH) with `env` added to this process's environment.
Spawned spawn(const std::vector<std::string>& argv, const Env& env) {
    std::vector<std::string> command = bounded(argv);
    std::vector<char*> args = c_args(command);
    gchar** envp = environment_with(env);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    Spawned result;
    // False here means the command could not be started at all, for example when it is not on
    // PATH; only then is `error` set.
    if (g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
        // True only for a normal exit with status 0.
        result.ok = g_spawn_check_wait_status(status, nullptr);
        result.out = out ? out : "";
        result.err = err ? err : "";
    } else {
        result.err = error->message;
        g_error_free(error);
    }
    g_free(out);
    g_free(err);
    g_strfreev(envp);
    return result;
}

// The same without its output, calling `meanwhile` until it has ended; gives whether it
// succeeded.
bool spawn_while(const std::vector<std::string>& argv, const Env& env, const std::function<void()>& meanwhile) {
    std::vector<std::string> command = bounded(argv);
    std::vector<char*> args = c_args(command);
    gchar** envp = environment_with(env);
    GPid pid = 0;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // DO_NOT_REAP_CHILD leaves the exit status for the waitpid loop below to collect.
    const bool started = g_spawn_async(nullptr, args.data(), envp, flags, nullptr, nullptr, &pid, nullptr);
    g_strfreev(envp);
    if (!started) return false;
    int status = 0;
    // waitpid returns 0 while the child is still running, so `meanwhile` runs about every 10 ms
    // until the child ends.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        meanwhile();
        g_usleep(10'000);
    }
    g_spawn_close_pid(pid);
    return g_spawn_check_wait_status(status, nullptr);
}

// A binary PPM (P6, maxval 255), as grim writes it.
std::optional<Image> read_ppm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maxval;
    // Only 8-bit samples are accepted, since a maxval above 255 would take two bytes per sample.
    if (!in || magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
    in.get();  // the one white-space byte before the pixels
    // The product is taken in size_t so large outputs cannot overflow int. A 1920x1080 picture,
    // for example, gives 6,220,800 bytes.
    const auto size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
    const auto start = static_cast<std::size_t>(in.tellg());
    // A truncated picture gives nullopt, while bytes after the pixels are ignored.
    if (data.size() < start + size) return std::nullopt;
    image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                     data.begin() + static_cast<std::ptrdiff_t>(start + size));
    return image;
}

}  // namespace

Image::Rgb Image::at(int x, int y) const {
    // For example, with width 100 the pixel (3,2) starts at (2*100+3)*3 = 609.
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::unique_ptr<Desktop> Desktop::start(std::string& error) {
    // mkdtemp replaces the XXXXXX with a unique name, reserving a state folder for the script.
    std::string state = (std::filesystem::temp_directory_path() / "quillet-desktop-XXXXXX").string();
    if (!mkdtemp(state.data())) {
        error = "mkdtemp failed";
        return nullptr;
    }
    rmdir(state.c_str());  // the script makes the folder itself, with its own mode
    // This process's pid goes to the script, so its watchdog can stop the desktop after this
    // process ends.
    const Spawned started = spawn({script, "start", state, std::to_string(getpid())}, {});
    if (!started.ok) {
        error = "headless desktop did not start: " + started.err;
        return nullptr;
    }
    std::unique_ptr<Desktop> desktop(new Desktop);
    desktop->state_dir_ = state;
    std::istringstream lines(started.out);
    // Lines without '=' are skipped, and a repeated name keeps its last value. SWAYSOCK is
    // optional, while the check below requires the other two.
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "WAYLAND_DISPLAY") desktop->wayland_display_ = value;
        else if (name == "DBUS_SESSION_BUS_ADDRESS") desktop->bus_address_ = value;
        else if (name == "SWAYSOCK") desktop->sway_socket_ = value;
    }
    if (desktop->wayland_display_.empty() || desktop->bus_address_.empty()) {
        error = "headless desktop gave no socket: " + started.out;
        // Returning nullptr destroys `desktop`, whose destructor runs the script's stop on the
        // folder.
        return nullptr;
    }
    return desktop;
}

Desktop* Desktop::shared(std::string& error) {
    // Never stopped from here: GTK's session-bus connection raises SIGTERM in this
    // process when the bus goes away under it. The script's watchdog stops this
    // desktop once the process has ended.
    static Desktop* desktop = nullptr;
    static std::string failure;
    // start runs at most once per process. After a failure the reason stays in `failure` and every
    // later call returns nullptr with it. After a success the desktop is released, so its
    // destructor never runs.
    if (!desktop && failure.empty()) desktop = start(failure).release();
    error = failure;
    return desktop;
}

// The stop command's result is ignored.
Desktop::~Desktop() { spawn({script, "stop", state_dir_}, {}); }

std::vector<std::pair<std::string, std::optional<std::string>>> Desktop::env() const {
    return {
        {"WAYLAND_DISPLAY", wayland_display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"SWAYSOCK", sway_socket_},
        {"GDK_BACKEND", "wayland"},
        // There is no GPU: GL through the software rasteriser only adds seconds a window.
        {"GSK_RENDERER", "cairo"},
        {"DISPLAY", std::nullopt},
    };
}

void Desktop::export_to(quillet::testing::ScopedEnv& into) const {
    // Every pair of env() is passed on, including the nullopt one for DISPLAY.
    for (const auto& [name, value] : env()) into.set(name, value);
}

// Standard error is dropped, and output is returned only when the tool exits with status 0.
std::optional<std::string> Desktop::tool(const std::vector<std::string>& argv) const {
    Spawned result = spawn(argv, env());
    if (!result.ok) return std::nullopt;
    return std::move(result.out);
}

// The "--" makes text that starts with '-' get typed instead of read as an option.
bool Desktop::type(const std::string& text) const { return tool({"wtype", "--", text}).has_value(); }

bool Desktop::press(const std::vector<std::string>& keys, const std::function<void()>& meanwhile) const {
    // A pause first, while the window takes in the new keyboard.
    std::vector<std::string> argv = {"wtype", "-s", "300"};
    // For example, {"Tab","Return"} becomes wtype -s 300 -k Tab -k Return.
    for (const auto& key : keys) {
        argv.push_back("-k");
        argv.push_back(key);
    }
    return spawn_while(argv, env(), meanwhile);
}

bool Desktop::point(int x, int y, int width, int height, const std::function<void()>& meanwhile) const {
    return spawn_while({QUILLET_POINTER_TOOL, std::to_string(x), std::to_string(y), std::to_string(width),
                        std::to_string(height)},
                       env(), meanwhile);
}

std::optional<Image> Desktop::screenshot() const {
    // Through a file: the picture holds NUL bytes, which captured output would cut.
    const std::string path = state_dir_ + "/screenshot.ppm";
    // The same file is overwritten on every call.
    if (!tool({"grim", "-t", "ppm", path})) return std::nullopt;
    return read_ppm(quillet::testing::read_file(path));
}

std::optional<Image> Desktop::screenshot(int x, int y, int width, int height) const {
    const std::string path = state_dir_ + "/screenshot-box.ppm";
    // grim's geometry is "x,y wxh", for example "10,20 300x40".
    const std::string box = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                            std::to_string(height);
    if (!tool({"grim", "-t", "ppm", "-g", box, path})) return std::nullopt;
    return read_ppm(quillet::testing::read_file(path));
}

std::optional<std::string> Desktop::swaymsg(const std::vector<std::string>& args) const {
    // The -s option points swaymsg at this desktop's compositor rather than any other.
    std::vector<std::string> argv = {"swaymsg", "-s", sway_socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool(argv);
}

}  // namespace quillet::e2e
