#include "workspace.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quillet {

std::optional<std::string> workspace_from_answer(std::string_view answer) {
    const auto value = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // also what a parse error gives
    const auto id = value.find("id");
    if (id == value.end()) return std::nullopt;
    if (id->is_number_unsigned()) {
        const auto n = id->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(n);
    }
    if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    return std::nullopt;
}

// The child's pipes and exit are watched on a main context of the query's own, so that
// waiting for it dispatches nothing of the application's (no activation, no redraw).
struct WorkspaceQuery::State {
    GMainContext* context = g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    GThread* starter = nullptr;  // until joined, the only user of everything below
    GSubprocess* child = nullptr;
    pid_t group = 0;  // the tool's own process group, its children included
    gint64 deadline_us = 0;
    bool pending = false;  // the communicate call has not reported back yet
    std::optional<std::string> answer;

    ~State() {
        join_starter();
        if (child) {
            if (pending) end_group();
            g_object_unref(child);
        }
        g_cancellable_cancel(cancellable);
        // Lets the cancelled call report back before the context goes.
        while (pending && g_main_context_iteration(context, FALSE)) {
        }
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    // Sent from this thread, so it is out before the caller goes on (and before the
    // process can exit); GLib's own kill goes through its worker thread and only the
    // tool itself. While the query is pending the group still has a member (the tool
    // unreaped, or a child holding its pipe), so its number is not yet reused.
    void end_group() const {
        if (group > 0) ::kill(-group, SIGKILL);
        else g_subprocess_force_exit(child);
    }

    // Forking a process of this size holds the calling thread for milliseconds, which
    // the main thread spends opening the display instead.
    void start() {
        starter = g_thread_new("hyprctl", [](gpointer data) -> gpointer {
            static_cast<State*>(data)->spawn();
            return nullptr;
        }, this);
    }

    void join_starter() {
        if (starter) g_thread_join(std::exchange(starter, nullptr));
    }

    void spawn() {
        g_main_context_push_thread_default(context);
        const char* argv[] = {"hyprctl", "activeworkspace", "-j", nullptr};
        // Standard input stays GLib's default, /dev/null: the tool reads nothing.
        GSubprocessLauncher* launcher =
            g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
        g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { ::setpgid(0, 0); }, nullptr, nullptr);
        child = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
        g_object_unref(launcher);
        if (child) {
            if (const char* pid = g_subprocess_get_identifier(child)) group = static_cast<pid_t>(std::atol(pid));
            pending = true;
            g_subprocess_communicate_async(child, nullptr, cancellable, &State::on_communicated, this);
        }
        g_main_context_pop_thread_default(context);
    }

    static void on_communicated(GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<State*>(data);
        GBytes* output = nullptr;
        // Its exit status and standard error are not looked at: only what it printed counts.
        if (g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &output, nullptr, nullptr) && output) {
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(output, &size));
            state->answer = workspace_from_answer(std::string_view(bytes ? bytes : "", size));
        }
        if (output) g_bytes_unref(output);
        state->pending = false;
    }
};

WorkspaceQuery::WorkspaceQuery(std::chrono::milliseconds limit) : state_(std::make_unique<State>()) {
    state_->deadline_us = g_get_monotonic_time() + std::chrono::microseconds(limit).count();
    state_->start();
}

WorkspaceQuery::~WorkspaceQuery() = default;

std::optional<std::string> WorkspaceQuery::wait() {
    State& state = *state_;
    state.join_starter();
    if (state.pending) {
        bool late = false;
        const gint64 left_ms = std::max<gint64>(0, (state.deadline_us - g_get_monotonic_time() + 999) / 1000);
        GSource* limit = g_timeout_source_new(static_cast<guint>(left_ms));
        g_source_set_callback(
            limit, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late, nullptr);
        g_source_attach(limit, state.context);
        while (state.pending && !late) g_main_context_iteration(state.context, TRUE);
        g_source_destroy(limit);
        g_source_unref(limit);
    }
    if (state.pending) {
        // Too late: whatever it prints now is not used. Its own children may hold the
        // pipe open, so the read is cancelled rather than waited for.
        state.end_group();
        g_cancellable_cancel(state.cancellable);
        while (state.pending) g_main_context_iteration(state.context, TRUE);
        state.answer.reset();
    }
    return state.answer;
}

std::optional<std::string> query_active_workspace() { return WorkspaceQuery().wait(); }

}  // namespace quillet
