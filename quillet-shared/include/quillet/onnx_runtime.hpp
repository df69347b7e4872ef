#pragma once
// The ONNX Runtime library, opened with dlopen once per process: from the configured
// `ort_dylib_path` by init_onnx_runtime, else at the first call into the runtime from
// ORT_DYLIB_PATH or the name libonnxruntime.so. Nothing links against the library.
// Log target "quillet"; the runtime's own messages go to the target "ort".

#include <quillet/config.hpp>
#include <quillet/error.hpp>
#include <quillet/paths.hpp>

#include <memory>
#include <optional>
#include <string_view>

struct OrtApi;
struct OrtEnv;
struct OrtSession;

namespace quillet {

// Loads the runtime from the configured library when one is set and the file exists,
// logging a missing file or a failed load as a warning. Only the first call of a
// process does anything, whatever its outcome; nothing records that outcome.
void init_onnx_runtime(const Config& config);

// The runtime's C API (version 24) and its process-wide environment "default". The
// first call loads the default library when init_onnx_runtime loaded none; whatever
// that first load gives, every later call gives too.
struct OrtRuntime {
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
};
Result<OrtRuntime> onnx_runtime();

// Where a library is opened from: an absolute `path` as it stands; a relative one from
// `program_folder` when the file exists there, else from the installed layout's
// `program_folder`/../lib/quillet when it exists there, else unchanged for the
// dynamic loader.
Path runtime_library_location(const Path& path, const std::optional<Path>& program_folder);

// Whether a release text such as "1.24.1" is 1.24 or later.
bool runtime_release_supported(std::string_view version);

// An inference session, released through the runtime that built it. Null: no session.
struct SessionRelease {
    void operator()(OrtSession* session) const noexcept;
};
using OnnxSession = std::unique_ptr<OrtSession, SessionRelease>;

}  // namespace quillet
