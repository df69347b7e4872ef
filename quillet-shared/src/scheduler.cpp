#include <quillet/scheduler.hpp>

#include <quillet/log.hpp>
#include <quillet/path_text.hpp>
#include <quillet/process.hpp>
#include <quillet/text.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

namespace quillet {
namespace {

constexpr std::string_view log_target = "quillet_shared::scheduler";

bool path_exists(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

// The running executable as the kernel reports it, or none.
std::optional<Path> executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<Path> beside_executable() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    const auto slash = exe->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return join_path(std::string_view(*exe).substr(0, slash + 1), "quillet");
}

// Unchanged when systemd takes it in a unit name as it stands, which every id the
// program makes is; else escaped as a whole, as `systemd-escape` does.
std::string unit_name_part(std::string_view id) {
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
               c == '.';
    };
    if (std::ranges::all_of(id, [&](char c) { return plain(c) || c == '-'; })) return std::string(id);
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (c == '/') out += '-';
        else if (plain(c) && !(i == 0 && c == '.')) out += c;
        else out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

std::vector<std::string> systemd_run_arguments(std::string_view id, Instant due, const std::string& stamp,
                                               const Path& program) {
    std::vector<std::string> argv{
        "systemd-run",        "--user",
        "--unit",             timer_unit_name(id, due),
        "--timer-property",   fmt::format("OnCalendar={}", stamp),
        "--timer-property",   "Persistent=true",
    };
    // The fired reminder needs the session's bus and display to open its window.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (!value || !text::is_valid_utf8(value)) continue;
        argv.emplace_back("--setenv");
        argv.push_back(fmt::format("{}={}", name, value));
    }
    argv.emplace_back("--");
    argv.push_back(program);
    argv.emplace_back("fire");
    argv.emplace_back(id);
    return argv;
}

}  // namespace

std::optional<Path> first_existing_path(const std::vector<std::string_view>& candidates) {
    for (auto candidate : candidates) {
        const std::string path(candidate);
        if (path_exists(path.c_str())) return path;
    }
    return std::nullopt;
}

Result<Path> locate_program_binary() {
    if (const char* configured = std::getenv("QUILLET_BIN"); configured && path_exists(configured)) {
        return Path(configured);
    }
    if (auto beside = beside_executable(); beside && path_exists(beside->c_str())) return *beside;
    if (auto installed = first_existing_path({"/usr/local/bin/quillet", "/usr/bin/quillet"})) {
        return *installed;
    }
    if (auto home = home_folder()) {
        Path user_bin = join_path(*home, ".local/bin/quillet");
        if (path_exists(user_bin.c_str())) return user_bin;
    }
    return fail("quillet binary not found in $QUILLET_BIN, alongside this executable, or in standard locations");
}

std::string timer_stamp(Instant due) {
    using namespace std::chrono;
    // In UTC with the zone written out: a local stamp is ambiguous in a doubled hour and
    // is read in the user manager's zone, which need not be ours.
    const auto instant = floor<seconds>(due);
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string timer_unit_name(std::string_view id, Instant due) {
    using namespace std::chrono;
    return fmt::format("quillet-reminder-{}-{}", unit_name_part(id), floor<seconds>(due).time_since_epoch().count());
}

namespace {

// The waits before the second and the third request: a user manager that is busy for
// a moment (a request that timed out) usually answers again within a second or two.
constexpr std::chrono::milliseconds retry_waits[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};

// A refusal that asking again cannot change: the timer of that name is still waiting.
bool already_loaded(const process::Outcome& outcome) {
    return outcome.error_output.find("already loaded") != std::string::npos ||
           outcome.error_output.find("already exists") != std::string::npos;
}

}  // namespace

Status schedule_reminder(std::string_view id, Instant due) {
    const std::string stamp = timer_stamp(due);
    auto program = locate_program_binary();
    if (!program) return fail(std::move(program.error()));

    const auto argv = systemd_run_arguments(id, due, stamp, *program);
    for (std::size_t attempt = 0;; ++attempt) {
        // Its messages are read for the refusal above, then passed on as they came.
        auto outcome = process::run(argv, process::Streams{.capture_stderr = true});
        if (!outcome) return fail(std::move(outcome.error()).context("failed to run systemd-run"));
        if (!outcome->error_output.empty()) {
            std::fwrite(outcome->error_output.data(), 1, outcome->error_output.size(), stderr);
            std::fflush(stderr);
        }
        if (outcome->succeeded()) break;
        const bool final = !outcome->code || already_loaded(*outcome) || attempt == std::size(retry_waits);
        if (final) return fail(fmt::format("systemd-run failed for reminder {}", id));
        log::warn(log_target, "systemd-run failed for reminder {}; asking again in {} ms", id,
                  retry_waits[attempt].count());
        std::this_thread::sleep_for(retry_waits[attempt]);
    }

    log::info(log_target, "scheduled reminder {} at {} using {}", id, stamp, plain_path(*program));
    return {};
}

Status schedule_note(const Note& note) {
    const auto due = due_instant(note);
    if (!due) return fail("note has no scheduled time");
    return schedule_reminder(note.id, *due);
}

}  // namespace quillet
