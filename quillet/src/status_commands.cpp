// --status, model-info and download-model: reports on the note store and the model,
// and the model's folders. The reports share standard output with the log lines, so
// whatever the classifier logs while it loads comes before them.
#include "commands.hpp"

#include <quillet/classifier.hpp>
#include <quillet/onnx_runtime.hpp>
#include <quillet/path_text.hpp>
#include <quillet/store.hpp>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace quillet {
namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

const char* provider_name(const Classifier& classifier) { return classifier.on_cpu ? "CPU" : "ROCm (iGPU)"; }

Classifier load_classifier(const Config& config) {
    auto [model, tokenizer] = config.model.resolved_paths();
    return Classifier::make(config.reminders.default_morning, std::move(model), tokenizer);
}

bool is_folder(const Path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder holding `path`: none for "/" and "", "" (the current folder) for a bare
// name; trailing slashes do not count.
std::optional<Path> parent_folder(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return Path();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    return Path(parent.empty() ? "/" : parent);
}

// `folder` and every missing folder above it (0777 before the umask); a folder that
// exists already is fine, anything else in the way is the system's error.
Status create_folders(const Path& folder) {
    if (folder.empty()) return {};
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        if (const auto parent = parent_folder(folder)) {
            if (auto made = create_folders(*parent); !made) return made;
        }
        if (::mkdir(folder.c_str(), 0777) == 0) return {};
        err = errno;
    }
    if (is_folder(folder)) return {};
    return fail_os(err);
}

}  // namespace

Status cmd_status(const Config& config) {
    init_onnx_runtime(config);
    auto store = Store::make();
    if (!store) return fail(std::move(store.error()));
    auto notes = store->load();
    if (!notes) return fail(std::move(notes.error()));
    const Classifier classifier = load_classifier(config);
    const std::string model = classifier.session
                                  ? fmt::format("loaded ({})", quoted_path(classifier.model_path))
                                  : std::string("not loaded \u2014 run 'quillet download-model'");
    print(fmt::format("quillet status\n  notes: {}\n  model: {}\n  execution provider: {}\n", notes->size(), model,
                      provider_name(classifier)));
    return {};
}

Status cmd_model_info(const Config& config) {
    init_onnx_runtime(config);
    const Classifier classifier = load_classifier(config);
    print(fmt::format("model path: {}\nexecution provider: {}\nmodel available: {}\n",
                      quoted_path(classifier.model_path), provider_name(classifier),
                      classifier.session ? "yes" : "no"));
    return {};
}

Status cmd_download_model(const Config& config) {
    const auto [model, tokenizer] = config.model.resolved_paths();
    for (const Path& path : {model, tokenizer}) {
        if (const auto parent = parent_folder(path)) {
            if (auto made = create_folders(*parent); !made) return made;
        }
    }
    print(fmt::format("Model path: {}\nTokenizer path: {}\n"
                      "Place the classifier ONNX and tokenizer JSON at those paths.\n"
                      "(Automatic download not yet configured \u2014 set a model URL in quillet.toml)\n",
                      plain_path(model), plain_path(tokenizer)));
    return {};
}

}  // namespace quillet
