// A pointer for the headless desktop, which has none of its own:
//   quillet-test-pointer X Y WIDTH HEIGHT
// adds a virtual pointer to the seat, moves it onto the point X,Y of an output of
// WIDTH x HEIGHT and a pixel further, and keeps it there for a moment, so that the
// window under it sees the pointer arrive and move. Speaks the compositor's
// virtual-pointer protocol (wlr-virtual-pointer-unstable-v1), whose few requests are
// written out here instead of generated.
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const wl_interface* no_types[8] = {};

// The requests in the protocol's order: the order gives their opcodes.
const wl_message pointer_requests[] = {
    {"motion", "uff", no_types},
    {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},
    {"axis", "uuf", no_types},
    {"frame", "", no_types},
    {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types},
    {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};
enum : std::uint32_t { motion_absolute = 1, frame = 4, destroy = 8 };

const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};

const wl_interface* create_types[] = {&wl_seat_interface, &pointer_interface};
const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", create_types}};
const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 1, manager_requests, 0, nullptr};

struct Globals {
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
        globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, manager_interface.name) == 0)
        globals->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

std::uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void move_to(wl_proxy* pointer, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    wl_proxy_marshal(pointer, motion_absolute, now_ms(), x, y, width, height);
    wl_proxy_marshal(pointer, frame);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    const auto arg = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };
    const std::uint32_t x = arg(1), y = arg(2), width = arg(3), height = arg(4);
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &globals);
    wl_display_roundtrip(display);
    if (!globals.seat || !globals.manager) {
        std::fprintf(stderr, "the compositor offers no virtual pointer\n");
        return 1;
    }
    auto* pointer = wl_proxy_marshal_constructor(globals.manager, 0, &pointer_interface, globals.seat, nullptr);
    wl_display_roundtrip(display);
    // The windows bind the seat's new pointer before it moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    move_to(pointer, x, y, width, height);
    wl_display_roundtrip(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    move_to(pointer, x + 1, y, width, height);
    wl_display_roundtrip(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wl_proxy_marshal(pointer, destroy);
    wl_proxy_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
