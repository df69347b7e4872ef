#include "single_instance.hpp"

#include <quillet/log.hpp>

#include <fmt/format.h>

namespace quillet {

Status open_display() {
    if (gtk_init_check()) return {};
    return fail("cannot open display");
}

namespace {

// What a registration meets while the running instance ends: its objects are already
// gone from the bus while it still holds the name, for a few milliseconds, or it leaves
// the bus while the question is on its way.
bool instance_ending(const GError* error) {
    for (GDBusError code : {G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_UNKNOWN_OBJECT, G_DBUS_ERROR_UNKNOWN_METHOD,
                            G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_REPLY})
        if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
    return false;
}

// Asked again, the bus names the ending instance no more and this launch becomes the
// first; the limit only keeps a name holder that never serves from hanging a launch.
constexpr gint64 kHandOverLimitUs = 3 * G_USEC_PER_SEC;
constexpr gulong kHandOverStepUs = 10'000;

Status register_app(GApplication* app, gint64 deadline) {
    while (true) {
        GError* error = nullptr;
        if (g_application_register(app, nullptr, &error)) return {};
        const bool again = instance_ending(error) && g_get_monotonic_time() < deadline;
        Error failure(fmt::format("failed to register: {}", error->message));
        g_error_free(error);
        if (!again) return fail(std::move(failure));
        g_usleep(kHandOverStepUs);
    }
}

// The object path GApplication exports its actions at: the identifier with "." as "/".
std::string object_path(const char* app_id) {
    std::string path = std::string("/") + app_id;
    for (char& c : path)
        if (c == '.') c = '/';
        else if (c == '-') c = '_';
    return path;
}

// Activates `action` of the running instance and waits for its answer, which comes
// once the action has run there. False (with `error`) when no instance served it.
bool activate_remote(GApplication* app, const char* action, GVariant* launch, GError** error) {
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (!bus) return g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED, "no session bus"), false;
    const char* id = g_application_get_application_id(app);
    GVariant* item = g_variant_new_variant(launch);
    GVariant* parameters = g_variant_new_array(G_VARIANT_TYPE_VARIANT, &item, 1);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, id, object_path(id).c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(s@av@a{sv})", action, parameters, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

Result<int> run_single_instance(const AppMaker& make_app, const char* action, const LaunchMaker& make_launch) {
    GVariant* launch = nullptr;  // made for the first hand-over, kept for a retry
    const gint64 deadline = g_get_monotonic_time() + kHandOverLimitUs;
    Result<int> outcome = 0;
    while (true) {
        GApplication* app = make_app();
        if (auto registered = register_app(app, deadline); !registered) {
            g_object_unref(app);
            outcome = fail(std::move(registered.error()));
            break;
        }
        if (!g_application_get_is_remote(app)) {
            outcome = g_application_run(app, 0, nullptr);
            g_object_unref(app);
            break;
        }
        if (!launch) launch = g_variant_ref_sink(make_launch());
        GError* error = nullptr;
        const bool served = activate_remote(app, action, launch, &error);
        g_object_unref(app);
        // The running instance ended between the registration and the launch: the
        // next attempt finds its successor, or none and serves the launch itself.
        const bool again = !served && instance_ending(error) && g_get_monotonic_time() < deadline;
        if (!served && !again) log::warn("quillet", "the running instance did not take the launch: {}", error->message);
        if (error) g_error_free(error);
        if (!again) break;
        g_usleep(kHandOverStepUs);
    }
    if (launch) g_variant_unref(launch);
    return outcome;
}

}  // namespace quillet
