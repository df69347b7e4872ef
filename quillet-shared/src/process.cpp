#include <quillet/process.hpp>

#include <gio/gio.h>

#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quillet::process {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using SubprocessPtr = std::unique_ptr<GSubprocess, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// GLib folds the errno of a failed start into its own codes; this undoes that so the
// error reads like every other system error of quillet.
std::optional<int> spawn_errno(GSpawnError code) {
    switch (code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return std::nullopt;
    }
}

Error from_gerror(const GError& error) {
    if (error.domain == G_SPAWN_ERROR) {
        if (auto errnum = spawn_errno(static_cast<GSpawnError>(error.code))) return Error::os(*errnum);
    }
    return Error(error.message ? error.message : "unknown error");
}

Outcome outcome_of(GSubprocess* child) {
    Outcome outcome;
    if (g_subprocess_get_if_exited(child)) outcome.code = g_subprocess_get_exit_status(child);
    else if (g_subprocess_get_if_signaled(child)) outcome.signal = g_subprocess_get_term_sig(child);
    return outcome;
}

std::string bytes_text(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return data ? std::string(data, size) : std::string();
}

// The process groups of the children that `run` waits for. Each child leads a group of
// its own, so that what it starts in turn ends with it.
std::mutex running_mutex;
std::set<pid_t> running_groups;

void lead_own_group(gpointer) { ::setpgid(0, 0); }

struct RunningChild {
    explicit RunningChild(GSubprocess* child) {
        const char* identifier = g_subprocess_get_identifier(child);
        if (!identifier) return;
        group = static_cast<pid_t>(std::atoi(identifier));
        // Also from this side: a kill may come before the child has made its group.
        ::setpgid(group, group);
        std::lock_guard lock(running_mutex);
        running_groups.insert(group);
    }
    ~RunningChild() {
        if (group <= 0) return;
        std::lock_guard lock(running_mutex);
        running_groups.erase(group);
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    pid_t group = 0;
};

}  // namespace

void end_running_children() {
    std::lock_guard lock(running_mutex);
    for (const pid_t group : running_groups) {
        if (::kill(-group, SIGKILL) != 0) ::kill(group, SIGKILL);
    }
}

Result<Outcome> run(const std::vector<std::string>& argv, Stdout out) {
    return run(argv, Streams{.capture_stdout = out == Stdout::capture});
}

Result<Outcome> run(const std::vector<std::string>& argv, const Streams& streams) {
    assert(!argv.empty());
    // The C argument vector would cut such an argument short without a word.
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return fail("nul byte found in provided data");
    }
    std::vector<const gchar*> c_argv;
    c_argv.reserve(argv.size() + 1);
    for (const auto& arg : argv) c_argv.push_back(arg.c_str());
    c_argv.push_back(nullptr);

    // GLib's default for standard input is /dev/null; a child of quillet gets ours
    // unless asked for an empty one.
    const auto flags = static_cast<GSubprocessFlags>(
        (streams.empty_stdin ? 0 : G_SUBPROCESS_FLAGS_STDIN_INHERIT) |
        (streams.capture_stdout ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0) |
        (streams.capture_stderr ? G_SUBPROCESS_FLAGS_STDERR_PIPE : 0));
    GError* raw_error = nullptr;
    std::unique_ptr<GSubprocessLauncher, ObjectUnref> launcher(g_subprocess_launcher_new(flags));
    g_subprocess_launcher_set_child_setup(launcher.get(), lead_own_group, nullptr, nullptr);
    SubprocessPtr child(g_subprocess_launcher_spawnv(launcher.get(), c_argv.data(), &raw_error));
    if (!child) {
        ErrorPtr error(raw_error);
        return fail(from_gerror(*error));
    }
    const RunningChild running(child.get());

    // communicate() also waits for the child's end; it accepts an output buffer only
    // when the output is piped.
    GBytes* raw_output = nullptr;
    GBytes* raw_errors = nullptr;
    if (!g_subprocess_communicate(child.get(), nullptr, nullptr, streams.capture_stdout ? &raw_output : nullptr,
                                  streams.capture_stderr ? &raw_errors : nullptr, &raw_error)) {
        ErrorPtr error(raw_error);
        return fail(from_gerror(*error));
    }
    BytesPtr output(raw_output);
    BytesPtr errors(raw_errors);

    Outcome outcome = outcome_of(child.get());
    outcome.output = bytes_text(output.get());
    outcome.error_output = bytes_text(errors.get());
    return outcome;
}

}  // namespace quillet::process
