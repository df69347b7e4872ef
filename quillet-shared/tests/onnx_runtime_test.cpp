// The runtime is loaded once per process, so every test that loads (or must not load)
// it runs its scenario in a forked child; this parent process never loads it.
#include <quillet/classifier.hpp>
#include <quillet/config.hpp>
#include <quillet/log.hpp>
#include <quillet/onnx_runtime.hpp>

#include "model_fixture.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

using quillet::Config;
using quillet::testing::model_file;
using quillet::testing::ort_library;
using quillet::testing::own_lines;
using quillet::testing::TempDir;
using quillet::testing::test_tokenizer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs `scenario` in a child process and returns the lines it reported.
std::vector<std::string> in_child(const std::function<std::vector<std::string>()>& scenario) {
    // The pipe carries the scenario's lines from child to parent: the child writes to fds[1] and
    // the parent reads fds[0] until end of file.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // Each line gets a trailing newline so the parent can split the text again with getline,
        // so a line that itself holds a newline comes back as two lines.
        for (const auto& line : scenario()) out += line + "\n";
        // write may take fewer bytes than asked, so the loop advances done by what was written. An
        // error or a zero-byte write ends the child with status 2, which the parent's exit check
        // reports. _exit skips the atexit handlers and stdio buffers copied from the parent.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(2);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // The parent closed its own write end first, so read returns 0 once the child has exited and
    // this loop ends; with that copy still open it would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashes, is killed or exits nonzero fails the test here, yet the lines it did
    // write are still returned for the caller's own checks.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline yields no empty last element for the final newline, so n lines written come back as
    // exactly n entries.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool runtime_mapped() {
    // /proc/self/maps lists this process's mappings, so a line whose path contains libonnxruntime
    // shows the runtime library is mapped in.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("libonnxruntime") != std::string::npos) return true;
    }
    return false;
}

std::string mapped_line() { return runtime_mapped() ? "runtime mapped" : "runtime not mapped"; }

std::string first_use_line() {
    auto runtime = quillet::onnx_runtime();
    // onnx_runtime returns a value or an error, and the error's message is appended so tests can
    // match the loader's exact text.
    return runtime ? std::string("first use: ok") : "first use: " + runtime.error().message();
}

// The full path of a shared library that is not ONNX Runtime.
std::string libm_path() {
    // RTLD_DI_LINKMAP gives the loader's link_map entry, whose l_name is the path the loader
    // resolved for libm.so.6; any failure throws rather than returning an empty path.
    void* handle = ::dlopen("libm.so.6", RTLD_NOW);
    link_map* map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) throw std::runtime_error("no libm");
    return map->l_name;
}

Config with_library(const std::string& path) {
    Config config;
    config.model.ort_dylib_path = path;
    return config;
}

TEST(InitOnnxRuntime, OutcomesOfTheConfiguredLibrary) {
    TempDir dir;
    const std::string missing = dir.str() + "/gone/libonnxruntime.so";
    // Two hundred 'x' bytes: the file exists but is no ELF object, so the loader rejects it with
    // an invalid ELF header.
    const std::string not_library = dir.write("notes.so", std::string(200, 'x'));
    // libm loads cleanly but does not export OrtGetApiBase, which separates a missing entry point
    // from a failed load.
    const std::string libm = libm_path();
    const std::string real = ort_library();
    struct Row {
        std::string configured;
        std::vector<std::string> expected;
    };
    // Empty and whitespace-only paths log nothing and load nothing. Every failing row logs a
    // warning ending in Tier 2 disabled, leaves the runtime unmapped and still lets a later first
    // use succeed.
    const std::vector<Row> rows = {
        {"", {"runtime not mapped", "first use: ok"}},
        {" \t ", {"runtime not mapped", "first use: ok"}},
        {missing,
         {"WARN quillet: ORT dylib not found at " + missing + "; Tier 2 disabled", "runtime not mapped",
          "first use: ok"}},
        {not_library,
         {"INFO quillet: loading ONNX Runtime from " + not_library,
          "WARN quillet: ORT init failed: " + not_library + ": invalid ELF header; Tier 2 disabled",
          "runtime not mapped", "first use: ok"}},
        {libm,
         {"INFO quillet: loading ONNX Runtime from " + libm,
          "WARN quillet: ORT init failed: " + libm + " has no entry point OrtGetApiBase; Tier 2 disabled",
          "runtime not mapped", "first use: ok"}},
        // Loaded here, so the first use does not look at ORT_DYLIB_PATH.
        {real, {"INFO quillet: loading ONNX Runtime from " + real, "runtime mapped", "first use: ok"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("ort_dylib_path = '" + row.configured + "'");
        // Each row runs in its own child, because the runtime is loaded only once per process and
        // an earlier row would otherwise decide the outcome of the next.
        const auto lines = in_child([&] {
            std::vector<std::string> out;
            {
                // The capture is scoped to init_onnx_runtime alone, so records from the first use
                // below are not compared.
                quillet::log::Capture capture;
                quillet::init_onnx_runtime(with_library(row.configured));
                out = own_lines(capture.records());
            }
            out.push_back(mapped_line());
            // The real row points ORT_DYLIB_PATH at a missing file, so an ok there shows the
            // library already loaded is reused. Every other row points it at the real library,
            // showing that first use falls back to the variable after init gave up.
            quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", row.configured == real ? missing : real}};
            out.push_back(first_use_line());
            return out;
        });
        EXPECT_EQ(lines, row.expected);
    }
}

TEST(InitOnnxRuntime, OnlyTheFirstCallOfAProcessDoesAnything) {
    TempDir dir;
    const std::string missing = dir.str() + "/libonnxruntime.so";
    // Once a missing path has been tried, a second init naming the real library neither logs nor
    // maps it.
    EXPECT_THAT(in_child([&] {
                    quillet::log::Capture capture;
                    quillet::init_onnx_runtime(with_library(missing));
                    quillet::init_onnx_runtime(with_library(ort_library()));
                    auto out = own_lines(capture.records());
                    out.push_back(mapped_line());
                    return out;
                }),
                ElementsAre("WARN quillet: ORT dylib not found at " + missing + "; Tier 2 disabled",
                            "runtime not mapped"));
    // After a successful load a second init is silent even when it names a missing file; the
    // capture starts after the first call, so only the second is observed.
    EXPECT_THAT(in_child([&] {
                    quillet::init_onnx_runtime(with_library(ort_library()));
                    quillet::log::Capture capture;
                    quillet::init_onnx_runtime(with_library(missing));
                    return own_lines(capture.records());
                }),
                IsEmpty());
}

TEST(OnnxRuntime, FirstUseFailureIsKeptAndDisablesTheSession) {
    TempDir dir;
    const std::string not_library = dir.write("libonnxruntime.so", std::string(200, 'x'));
    const std::string load_error = not_library + ": invalid ELF header";
    // The first use fails on a file that is not a library. The same error returns after the
    // variable changes, so the failure is kept, and Classifier::make then reports it and leaves
    // session and tokenizer unset with on_cpu true.
    EXPECT_THAT(in_child([&] {
                    quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", not_library}};
                    std::vector<std::string> out{first_use_line()};
                    env.set("ORT_DYLIB_PATH", ort_library());  // not looked at again
                    out.push_back(first_use_line());
                    quillet::log::Capture capture;
                    auto c = quillet::Classifier::make("08:00", model_file("classifier.onnx"), test_tokenizer());
                    for (auto& line : own_lines(capture.records())) out.push_back(line);
                    out.push_back(c.session || c.tokenizer || !c.on_cpu ? "loaded" : "nothing loaded");
                    return out;
                }),
                ElementsAre("first use: " + load_error, "first use: " + load_error,
                            "WARN quillet_shared::classifier: failed to load ONNX session: builder: " + load_error +
                                "; Tier 2 disabled",
                            "nothing loaded"));
}

TEST(OnnxRuntime, DefaultLibraryNameGoesToTheLoader) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const auto lines = in_child([&] {
            // LD_LIBRARY_PATH is given no value, and ORT_DYLIB_PATH runs once with no value and
            // once empty. In both runs the loader is asked for the bare default name, and its
            // cannot-open error comes back as the message.
            quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", value}, {"LD_LIBRARY_PATH", std::nullopt}};
            return std::vector<std::string>{first_use_line()};
        });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], ::testing::StartsWith("first use: libonnxruntime.so: cannot open shared object file"));
    }
}

TEST(ClassifierMake, MissingModelNeverLoadsTheRuntime) {
    TempDir dir;
    const std::string model = dir.str() + "/model/classifier.onnx";
    EXPECT_THAT(in_child([&] {
                    // ORT_DYLIB_PATH names the real library, so the unmapped result shows that
                    // make checks the model file before it touches the runtime.
                    quillet::testing::ScopedEnv env{{"ORT_DYLIB_PATH", ort_library()}};
                    quillet::log::Capture capture;
                    auto c = quillet::Classifier::make("08:00", model, test_tokenizer());
                    auto out = own_lines(capture.records());
                    out.push_back(c.session || c.tokenizer || !c.on_cpu ? "loaded" : "nothing loaded");
                    out.push_back(c.model_path);
                    out.push_back(mapped_line());
                    return out;
                }),
                ElementsAre("WARN quillet_shared::classifier: model not found at " + model + "; Tier 2 disabled",
                            "nothing loaded", model, "runtime not mapped"));
}

TEST(RuntimeLibraryLocation, ProgramFolderFirstForRelativePaths) {
    TempDir dir;
    dir.write("libonnxruntime.so", "x");
    const std::string folder = dir.str();
    // A bare name is taken from the program folder only if that file exists there. Other names,
    // absolute paths and an absent folder come back unchanged.
    EXPECT_EQ(quillet::runtime_library_location("libonnxruntime.so", folder), folder + "/libonnxruntime.so");
    EXPECT_EQ(quillet::runtime_library_location("libother.so", folder), "libother.so");
    EXPECT_EQ(quillet::runtime_library_location("/opt/ort/libonnxruntime.so", folder), "/opt/ort/libonnxruntime.so");
    EXPECT_EQ(quillet::runtime_library_location("libonnxruntime.so", std::nullopt), "libonnxruntime.so");
}

// An installed program: bin/quillet, with its private libraries in lib/quillet.
TEST(RuntimeLibraryLocation, InstalledLibraryFolderAfterTheProgramFolder) {
    TempDir prefix;
    prefix.write("bin/libbeside.so", "x");
    prefix.write("lib/quillet/libbeside.so", "x");
    prefix.write("lib/quillet/libonnxruntime.so", "x");
    prefix.write("lib/quillet/sub/libnested.so", "x");
    prefix.write("lib/libother.so", "x");
    const std::string bin = prefix.str() + "/bin";
    const std::string lib = prefix.str() + "/lib/quillet";
    // Lookup goes to bin, then to lib/quillet beside it, keeping subpaths. libbeside.so exists in
    // both and resolves to bin, while lib itself is not searched, so libother.so stays bare.
    const std::pair<const char*, std::string> cases[] = {
        {"libonnxruntime.so", lib + "/libonnxruntime.so"},
        {"libbeside.so", bin + "/libbeside.so"},
        {"sub/libnested.so", lib + "/sub/libnested.so"},
        {"libother.so", "libother.so"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(quillet::runtime_library_location(name, bin), expected) << name;
}

TEST(RuntimeReleaseSupported, FromOnePointTwentyFour) {
    // Supported means major.minor at or above 1.24, compared as numbers, so 1.100 passes and 1.3
    // fails. The patch is optional and a suffix after it is allowed, but major and minor must both
    // be present and wholly numeric.
    for (const auto* version : {"1.24.0", "1.24.1", "1.24", "1.100.0", "2.0.0", "1.24.0-dev"})
        EXPECT_TRUE(quillet::runtime_release_supported(version)) << version;
    for (const auto* version : {"1.23.2", "1.3.0", "0.99.0", "", "1", "1.", "x.24.0", "1.x", "1.24x", "-1.24"})
        EXPECT_FALSE(quillet::runtime_release_supported(version)) << version;
}

}  // namespace
