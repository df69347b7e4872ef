#include "single_instance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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
// first; the limit keeps a name holder that never serves (one that is frozen, or ends
// without letting the name go) from hanging a launch.
constexpr int kHandOverLimitSeconds = 3;
constexpr gint64 kHandOverLimitUs = kHandOverLimitSeconds * G_USEC_PER_SEC;
constexpr gulong kHandOverStepUs = 10'000;

// What a launch that no process served ends with.
Error not_taken(std::string reason) {
    return Error(std::move(reason)).context(fmt::format("no instance took the launch within {} s", kHandOverLimitSeconds));
}

// Cancels its cancellable at `deadline` unless it is gone first. A registration that
// meets a running instance asks it for its actions with GDBus's default wait of 25 s,
// and takes a cancellable but no time limit.
class CancelAt {
public:
    explicit CancelAt(gint64 deadline) : cancellable_(g_cancellable_new()) {
        try {
            watch_ = std::thread([this, deadline] {
                std::unique_lock lock(mutex_);
                const auto left = std::chrono::microseconds(std::max<gint64>(deadline - g_get_monotonic_time(), 0));
                if (!changed_.wait_for(lock, left, [this] { return done_; })) g_cancellable_cancel(cancellable_);
            });
        } catch (const std::system_error&) {
            // Without a thread to spare the wait keeps GDBus's own limit.
        }
    }
    ~CancelAt() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (watch_.joinable()) watch_.join();
        g_object_unref(cancellable_);
    }
    CancelAt(const CancelAt&) = delete;
    CancelAt& operator=(const CancelAt&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watch_;
};

Status register_app(GApplication* app, gint64 deadline) {
    CancelAt cancel(deadline);
    while (true) {
        GError* error = nullptr;
        if (g_application_register(app, cancel.get(), &error)) return {};
        const bool ending = instance_ending(error);
        const bool again = ending && g_get_monotonic_time() < deadline;
        Error failure = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                            ? not_taken("the running instance did not answer")
                        : ending ? not_taken(error->message)
                                 : Error(fmt::format("failed to register: {}", error->message));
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

enum class HandOver { served, instance_ending, failed };

// Activates `action` of the running instance and waits, until `deadline` at most, for
// its answer, which comes once the action has run there. An instance that is ending has
// removed the action, and answers that it knows no such action: the launch is then
// still to be served, by the process that takes the name the instance let go.
HandOver activate_remote(GApplication* app, const char* action, GVariant* launch, gint64 deadline,
                         std::string& why) {
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (!bus) return why = "no session bus", HandOver::failed;
    const char* id = g_application_get_application_id(app);
    GVariant* item = g_variant_new_variant(launch);
    GVariant* parameters = g_variant_new_array(G_VARIANT_TYPE_VARIANT, &item, 1);
    const gint64 left_ms = std::max<gint64>((deadline - g_get_monotonic_time()) / 1000, 1);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, id, object_path(id).c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(s@av@a{sv})", action, parameters, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left_ms), nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return HandOver::served;
    }
    const bool refused = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS);
    const bool ending = refused || instance_ending(error);
    why = refused ? "the running instance is ending"
          : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? "the running instance did not answer"
                                                                     : error->message;
    g_error_free(error);
    return ending ? HandOver::instance_ending : HandOver::failed;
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
        std::string why;
        const HandOver handed = activate_remote(app, action, launch, deadline, why);
        g_object_unref(app);
        if (handed == HandOver::served) break;
        // The running instance ends, or ended between the registration and the launch:
        // the next attempt finds its successor, or none and serves the launch itself.
        if (handed == HandOver::failed || g_get_monotonic_time() >= deadline) {
            outcome = fail(not_taken(std::move(why)));
            break;
        }
        g_usleep(kHandOverStepUs);
    }
    if (launch) g_variant_unref(launch);
    return outcome;
}

void stop_serving_launches(GApplication* app, const char* action) {
    // Removed rather than disabled: a disabled action answers an activation like any
    // other, so the launch could not tell that it went unserved.
    g_action_map_remove_action(G_ACTION_MAP(app), action);
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (!bus || g_dbus_connection_is_closed(bus)) return;
    // Not waited for: the answer changes nothing here.
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", g_application_get_application_id(app)), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace quillet
