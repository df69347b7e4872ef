#pragma once
// Small helpers around the ONNX Runtime C API, for the modules that call into it.

#include <quillet/error.hpp>

#include <onnxruntime_c_api.h>

#include <memory>
#include <string>

namespace quillet::ort {

// A runtime call's outcome: success, or its error message (the status is released).
inline Status check(const OrtApi& api, OrtStatus* status) {
    if (!status) return {};
    std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    return fail(std::move(message));
}

// Owning handles that release through the API table they came from.
template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
    const OrtApi* api = nullptr;
    void operator()(T* object) const noexcept {
        if (object) (api->*Release)(object);
    }
};
using SessionOptions = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using Value = std::unique_ptr<OrtValue, Releaser<OrtValue, &OrtApi::ReleaseValue>>;
using MemoryInfo = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using TensorInfo = std::unique_ptr<OrtTensorTypeAndShapeInfo,
                                   Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

}  // namespace quillet::ort
