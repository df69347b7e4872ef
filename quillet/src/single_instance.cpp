#include "single_instance.hpp"

#include <fmt/format.h>

namespace quillet {

Status open_display() {
    if (gtk_init_check()) return {};
    return fail("cannot open display");
}

Result<int> run_single_instance(GApplication* app, const char* action, GVariant* launch) {
    g_variant_ref_sink(launch);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        Error failure(fmt::format("failed to register: {}", error->message));
        g_error_free(error);
        g_variant_unref(launch);
        return fail(std::move(failure));
    }
    if (!g_application_get_is_remote(app)) {
        g_variant_unref(launch);
        return g_application_run(app, 0, nullptr);
    }
    g_action_group_activate_action(G_ACTION_GROUP(app), action, launch);
    g_variant_unref(launch);
    // The call leaves only when the connection is flushed, and this process ends now.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
}

}  // namespace quillet
