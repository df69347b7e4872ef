#pragma once
// The settings record and its TOML file quillet.toml.

#include <quillet/error.hpp>
#include <quillet/paths.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet {

struct Settings {
    std::string default_type = "note";
    bool workspace_tag = true;
    std::vector<std::string> snooze_options = {"15m", "1h", "tomorrow_morning"};
    std::int64_t archive_after_days = 30;
    bool operator==(const Settings&) const = default;
};

struct OllamaConfig {
    std::string endpoint = "http://127.0.0.1:11434";
    std::string model = "fastflowlm";
    float confidence_threshold = 0.6f;
    bool enabled = true;
    bool operator==(const OllamaConfig&) const = default;
};

struct ModelConfig {
    std::string path = "~/.local/share/quillet/model/classifier.onnx";
    std::string tokenizer = "~/.local/share/quillet/model/tokenizer.json";
    std::string ort_dylib_path;
    OllamaConfig ollama;

    // (model file, tokenizer file), each through expand_tilde, untrimmed.
    std::pair<Path, Path> resolved_paths() const;
    // `ort_dylib_path` trimmed of Unicode white space; blank gives none.
    std::optional<Path> resolved_ort_dylib_path() const;
    bool operator==(const ModelConfig&) const = default;
};

struct RemindersConfig {
    std::string default_morning = "08:00";
    std::int64_t missed_grace_minutes = 60;
    bool operator==(const RemindersConfig&) const = default;
};

struct CalendarConfig {
    bool enabled = false;
    std::string url;
    std::string username;
    std::string password;
    bool operator==(const CalendarConfig&) const = default;
};

struct Config {
    Settings settings;
    ModelConfig model;
    RemindersConfig reminders;
    CalendarConfig calendar;

    // Reads config_path(); a missing file is written with the defaults first.
    static Result<Config> load();
    // Writes this record to config_path() (folder 0700, file 0600: it holds a password).
    Status save() const;

    // The TOML reading and writing behind load and save, for tests.
    static Result<Config> from_toml(std::string_view text);
    std::string to_toml() const;

    bool operator==(const Config&) const = default;
};

}  // namespace quillet
