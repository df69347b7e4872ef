#pragma once
// Shared by the zero-shot tests: where the test models and the real runtime lie, and
// log records rendered one per line for exact comparison.

#include <quillet/log.hpp>

#include <string>
#include <vector>

namespace quillet::testing {

#ifndef QUILLET_ORT_LIBRARY
#define QUILLET_ORT_LIBRARY QUILLET_SOURCE_DIR "/.deps/onnxruntime/libonnxruntime.so.1"
#endif

inline std::string ort_library() { return QUILLET_ORT_LIBRARY; }
inline std::string model_file(const std::string& name) { return std::string(QUILLET_TEST_DATA "/model/") + name; }
inline std::string test_tokenizer() { return model_file("tokenizer.json"); }

inline const char* level_name(log::Level level) {
    switch (level) {
        case log::Level::trace: return "TRACE";
        case log::Level::debug: return "DEBUG";
        case log::Level::info: return "INFO";
        case log::Level::warn: return "WARN";
        case log::Level::error: return "ERROR";
    }
    return "?";
}

// "LEVEL target: message" for each record of the program's own targets (the runtime's
// messages under "ort" are left out).
inline std::vector<std::string> own_lines(const std::vector<log::Record>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) {
        if (r.target.starts_with("quillet")) lines.push_back(std::string(level_name(r.level)) + " " + r.target + ": " + r.message);
    }
    return lines;
}

}  // namespace quillet::testing
