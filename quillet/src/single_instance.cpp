#include "single_instance.hpp"

#include <fmt/format.h>

namespace quillet {

Status open_display() {
    if (gtk_init_check()) return {};
    return fail("cannot open display");
}

Result<int> run_single_instance(GApplication* app, const char* action, const std::function<GVariant*()>& make_launch) {
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        Error failure(fmt::format("failed to register: {}", error->message));
        g_error_free(error);
        return fail(std::move(failure));
    }
    if (!g_application_get_is_remote(app)) return g_application_run(app, 0, nullptr);
    GVariant* launch = g_variant_ref_sink(make_launch());
    g_action_group_activate_action(G_ACTION_GROUP(app), action, launch);
    g_variant_unref(launch);
    // The call leaves only when the connection is flushed, and this process ends now.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
}

Result<int> run_single_instance(GApplication* app, const char* action, GVariant* launch) {
    g_variant_ref_sink(launch);
    // Sinking it again there takes one more reference, which that call gives back.
    auto run = run_single_instance(app, action, [launch] { return launch; });
    g_variant_unref(launch);
    return run;
}

}  // namespace quillet
