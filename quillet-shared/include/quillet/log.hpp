#pragma once
// The process-wide log facility: one line per event on standard output, filtered per
// target with the directives of SPDLOG_LEVEL plus the fixed "quillet=info".
// Call sites name their target: "quillet", "quillet_shared::store", ...

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::log {

enum class Level { trace, debug, info, warn, error };

struct Directive {
    std::optional<std::string> target;  // none: a bare level
    std::optional<Level> level;         // none: "off"
};

struct Filter {
    std::vector<Directive> directives;  // in force order; see `parse_filter`
    // Whether an event passes: the longest matching target prefix decides, then a
    // bare level; nothing matching means silent.
    bool admits(Level level, std::string_view target) const;
};

// Reads the directive list (comma separated) and adds the fixed "quillet=info" after
// it. Each unreadable directive is reported through `complain` as "ignoring `{}`: {}".
Filter parse_filter(std::string_view directives, const std::function<void(std::string)>& complain);

struct Options {
    std::optional<std::string> filter;  // the SPDLOG_LEVEL value
    bool colour = true;
};

// Options as the environment gives them: SPDLOG_LEVEL and NO_COLOR.
Options options_from_env();

// Installs the facility once for the process and routes GLib's log messages into it
// (target = the log domain). Returns false when it was already installed.
bool install(const Options& options);

// Shown every GLib log message, before the filter, on the thread that logs it, for a
// program that must act on a library's last words (GDK ends the process right after
// some of its messages). One watcher for the process; none until this is called.
using GlibWatcher = void (*)(Level level, std::string_view domain, std::string_view message);
void watch_glib_messages(GlibWatcher watcher);

// `message` with its control characters written out (\n, \r, \t, \0, else \u{hex}, C1
// controls included), so that a value from a file (an id holding a line feed, an escape
// sequence) can neither start a fake line nor drive the terminal. Other text stays as it
// is. Every log line goes through it, and so does the error exit's report.
std::string escape_controls(std::string_view message);

// One formatted line, without line end (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { event(Level::trace, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { event(Level::debug, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { event(Level::info, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { event(Level::warn, target, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { event(Level::error, target, f, std::forward<A>(a)...); }

// For tests: while alive, every event of every level and target is recorded here
// (and not printed). Captures do not nest; the events of all threads are recorded.
struct Record {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const Record&) const = default;
};
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    // The records of one target, for the common "which lines did module X log" check.
    std::vector<Record> of(std::string_view target) const;
};

}  // namespace quillet::log
