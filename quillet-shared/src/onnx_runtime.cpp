/*
 * Loads the ONNX Runtime shared library at run time and hands out one process-wide runtime: its C
 * API table and a logging environment. init_onnx_runtime may preload a library named by the
 * configuration; otherwise the first onnx_runtime call opens the one named by ORT_DYLIB_PATH or
 * the default name. Both routes meet in a single mutex-guarded state. The first attempt's outcome,
 * success or failure, is then handed to every later caller, the session deleter included.
 */
#include <quillet/file.hpp>
#include <quillet/log.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/path_text.hpp>

#include "ort_support.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quillet {
namespace {

constexpr const char* target = "quillet";
// The C API version asked of the library's base table; a release that does not offer it makes
// start_runtime fail.
constexpr uint32_t api_version = 24;
constexpr const char* default_library = "libonnxruntime.so";

struct Library {
    const OrtApiBase* base = nullptr;
    std::string version;
};

// The process's runtime: the library init_onnx_runtime opened, if any, and the
// outcome of the first call into the runtime, kept for every later call.
struct RuntimeState {
    std::mutex mutex;
    // Set either by load_configured_runtime before first use or by start_runtime; it is only
    // consulted while runtime is still empty.
    std::optional<Library> library;
    // Empty until the first onnx_runtime call; once filled it is never replaced, so a failure is
    // not retried.
    std::optional<Result<OrtRuntime>> runtime;
};

RuntimeState& state() {
    static RuntimeState instance;  // never destroyed before the sessions that use it
    return instance;
}

bool file_exists(const Path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<Path> program_folder() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not terminate the text, so the length comes from n; a result that fills the
    // whole buffer may be cut off and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    Path exe(buffer.data(), static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    if (slash == Path::npos) return std::nullopt;
    // For /usr/bin/quillet this gives /usr/bin; a program directly under the root gives "/" rather
    // than an empty path.
    return exe.substr(0, slash == 0 ? 1 : slash);
}

// An installed program keeps its private libraries in lib/quillet beside its bin/
// folder; the folder the kernel reports has its links resolved, so the parent is real.
Path installed_library_folder(const Path& bin_folder) {
    const auto slash = bin_folder.rfind('/');
    // From /opt/q/bin this joins lib/quillet onto /opt/q.
    return join_path(bin_folder.substr(0, slash == Path::npos ? 0 : slash), "lib/quillet");
}

Result<Library> open_library(const Path& path) {
    // A relative name is first looked for beside the program and then in its installed library
    // folder.
    const Path location = runtime_library_location(path, program_folder());
    // A name without a slash is the loader's to look for; a path it opens as given.
    if (location.find('/') != Path::npos) {
        if (auto regular = refuse_irregular_file(location); !regular) return fail(std::move(regular.error()));
    }
    // RTLD_NOW resolves every symbol at load so a broken library fails here, and RTLD_LOCAL keeps
    // its symbols out of the global namespace.
    void* handle = ::dlopen(location.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();  // names the file it tried
        return fail(reason ? reason : fmt::format("cannot open {}", plain_path(location)));
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto* get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    if (!get_base) {
        ::dlclose(handle);
        return fail(fmt::format("{} has no entry point OrtGetApiBase", plain_path(location)));
    }
    const OrtApiBase* base = get_base();
    const char* version = base ? base->GetVersionString() : nullptr;
    if (!version || !runtime_release_supported(version)) {
        return fail(fmt::format("{} is ONNX Runtime {}; release 1.24 or later is needed",
                                plain_path(location), version ? version : "of unknown release"));
    }
    return Library{base, version};
}

void log_runtime_message(void*, OrtLoggingLevel severity, const char* category, const char*,
                         const char*, const char* message) {
    // Any severity not named below, error included, is logged at error level.
    log::Level level = log::Level::error;
    switch (severity) {
        case ORT_LOGGING_LEVEL_VERBOSE: level = log::Level::trace; break;
        case ORT_LOGGING_LEVEL_INFO: level = log::Level::debug; break;
        case ORT_LOGGING_LEVEL_WARNING: level = log::Level::warn; break;
        default: break;
    }
    log::event(level, "ort", "{}: {}", category ? category : "", message ? message : "");
}

// The first call into the runtime; runs with the state's lock held.
Result<OrtRuntime> start_runtime(RuntimeState& s) {
    if (!s.library) {
        const char* from_env = std::getenv("ORT_DYLIB_PATH");
        // An empty ORT_DYLIB_PATH counts as unset, so the default name is left to the loader's
        // search.
        auto library = open_library(from_env && *from_env ? Path(from_env) : Path(default_library));
        if (!library) return fail(std::move(library.error()));
        s.library = std::move(*library);
    }
    const OrtApi* api = s.library->base->GetApi(api_version);
    if (!api) {
        return fail(fmt::format("ONNX Runtime {} does not offer C API version {}", s.library->version,
                                api_version));
    }
    OrtEnv* env = nullptr;
    // The environment reports through log_runtime_message at warning level and above, under the
    // log id default.
    if (auto created = ort::check(*api, api->CreateEnvWithCustomLogger(log_runtime_message, nullptr,
                                                                       ORT_LOGGING_LEVEL_WARNING,
                                                                       "default", &env));
        !created) {
        return fail(std::move(created.error()));
    }
    return OrtRuntime{api, env};
}

void load_configured_runtime(const Config& config) {
    const auto path = config.model.resolved_ort_dylib_path();
    // No configured path leaves loading to the first onnx_runtime call.
    if (!path) return;
    if (!file_exists(*path)) {
        log::warn(target, "ORT dylib not found at {}; Tier 2 disabled", plain_path(*path));
        return;
    }
    log::info(target, "loading ONNX Runtime from {}", plain_path(*path));
    auto library = open_library(*path);
    if (!library) {
        // A failed open only gives up on this path; the first onnx_runtime call still tries
        // ORT_DYLIB_PATH or the default name.
        log::warn(target, "ORT init failed: {}; Tier 2 disabled", library.error().message());
        return;
    }
    {
        RuntimeState& s = state();
        std::lock_guard lock(s.mutex);
        // A library already stored or a runtime already started stays in place, so a preloaded
        // library never replaces the one in use.
        if (!s.runtime && !s.library) s.library = std::move(*library);
    }
    (void)onnx_runtime();  // creates the environment; its outcome shows at first use
}

}  // namespace

void init_onnx_runtime(const Config& config) {
    static std::once_flag once;
    // Only the first call's configuration is used; later calls return at once.
    std::call_once(once, [&] { load_configured_runtime(config); });
}

Result<OrtRuntime> onnx_runtime() {
    RuntimeState& s = state();
    std::lock_guard lock(s.mutex);
    // The lock is held through start_runtime, so concurrent first callers create one environment
    // between them.
    if (!s.runtime) s.runtime = start_runtime(s);
    return *s.runtime;
}

Path runtime_library_location(const Path& path, const std::optional<Path>& program_folder) {
    // Absolute paths, and every path when the program's folder is unknown, come back unchanged.
    if (path.starts_with('/') || !program_folder) return path;
    for (const Path& folder : {*program_folder, installed_library_folder(*program_folder)}) {
        Path candidate = join_path(folder, path);
        if (file_exists(candidate)) return candidate;
    }
    // With neither candidate present, a bare name is left to the loader's search and a relative
    // path with a slash is opened against the working directory.
    return path;
}

// Accepts "1.24.0" and "2.0"; refuses "1.9", "1.", "1.24rc1" and text without a dot after the
// major number.
bool runtime_release_supported(std::string_view version) {
    unsigned major = 0, minor = 0;
    const char* end = version.data() + version.size();
    auto [after_major, e1] = std::from_chars(version.data(), end, major);
    if (e1 != std::errc() || after_major == end || *after_major != '.') return false;
    auto [after_minor, e2] = std::from_chars(after_major + 1, end, minor);
    if (e2 != std::errc() || after_minor == after_major + 1) return false;
    if (after_minor != end && *after_minor != '.') return false;
    return major > 1 || (major == 1 && minor >= 24);
}

void SessionRelease::operator()(OrtSession* session) const noexcept {
    if (!session) return;
    // Releases through the API table of the cached runtime, taking the state lock briefly.
    if (auto runtime = onnx_runtime()) runtime->api->ReleaseSession(session);
}

}  // namespace quillet
