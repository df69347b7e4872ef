/*
 * Routes the program's log lines, and GLib's, through one filter to standard output, with an
 * in-memory capture that can take them over. install() builds a State holding a parsed Filter, a
 * colour flag and an spdlog logger whose sink writes to stdout, and publishes it once through an
 * atomic pointer; until then enabled() is false and write() drops everything. Callers ask
 * enabled() before write(), which formats a timestamped, escaped line with format_line. While a
 * Capture object lives, enabled() admits every message and write() stores Records instead of
 * printing. GLib messages enter through glib_writer, which maps their levels and feeds the same
 * two calls.
 */
#include <quillet/log.hpp>

#include <glib.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quillet::log {
namespace {

// Reads a level word; "off" gives none. False when the word is no level.
bool parse_level(std::string_view word, std::optional<Level>& level) {
    // Only ASCII A to Z are folded, so "WARN", "Warn" and "warn" all give Level::warn.
    std::string lower;
    for (char c : word) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    // Both "warn" and "warning" map to Level::warn; "off" succeeds with an empty level, which
    // Filter::admits treats as rejecting everything that directive decides.
    static const std::pair<std::string_view, std::optional<Level>> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info}, {"warn", Level::warn},
        {"warning", Level::warn}, {"error", Level::error}, {"off", std::nullopt}};
    for (const auto& [name, value] : names) {
        if (lower == name) {
            level = value;
            return true;
        }
    }
    return false;
}

// Strips only spaces and tabs from both ends; any other whitespace stays and makes a level word
// fail to parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const char* level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        // The padded names keep the level column five characters wide for every level.
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    // Reached only for a Level value outside the named enumerators.
    return "?????";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    // An empty sequence leaves such a level unstyled, while the reset that format_line writes
    // after it is still emitted.
    return "";
}

// The installed state. Until install() runs nothing is shown, so a library used
// without the program's entry stays quiet.
struct State {
    Filter filter;
    bool colour = true;
    std::shared_ptr<spdlog::logger> logger;
};
// A State is never freed once published, so a pointer loaded from here stays valid for the rest of
// the process.
std::atomic<State*> installed{nullptr};

// Records gathered while a Capture is alive; the mutex guards them because write() may be called
// from any thread.
struct CaptureState {
    std::mutex mutex;
    std::vector<Record> records;
};
// Non-null exactly while a Capture object exists; enabled() and write() check it before the
// installed state.
std::atomic<CaptureState*> capture{nullptr};

// Writes whole lines to standard output and flushes each, so log lines and the
// commands' own output keep their order.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::fwrite(msg.payload.data(), 1, msg.payload.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

// Checked from most to least severe, so flags carrying both WARNING and INFO count as warn;
// critical is merged into error, and anything unmatched, such as G_LOG_LEVEL_DEBUG, becomes debug.
Level from_glib(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::error;
    if (flags & G_LOG_LEVEL_WARNING) return Level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::info;
    return Level::debug;
}

// Optional callback told of every GLib message before and regardless of filtering; an atomic
// function pointer so it can be swapped while messages arrive.
std::atomic<GlibWatcher> glib_watcher{nullptr};

// Installed as GLib's structured log writer by install(). Only the GLIB_DOMAIN and MESSAGE fields
// are used; the domain becomes the filter target and stays "glib" when that field is missing or
// null.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    std::string_view domain = "glib";
    std::string message;
    for (gsize i = 0; i < n_fields; ++i) {
        std::string_view key = fields[i].key;
        auto value = [&] {
            const char* v = static_cast<const char*>(fields[i].value);
            // In GLib's field convention a negative length marks a NUL-terminated value; otherwise
            // exactly `length` bytes are taken.
            return fields[i].length < 0 ? std::string_view(v) : std::string_view(v, fields[i].length);
        };
        if (key == "GLIB_DOMAIN" && fields[i].value) domain = value();
        else if (key == "MESSAGE" && fields[i].value) message = value();
    }
    const Level level = from_glib(flags);
    if (GlibWatcher watcher = glib_watcher.load()) watcher(level, domain, message);
    if (enabled(level, domain)) write(level, domain, message);
    // Reporting the message as handled keeps GLib from writing it a second time through its own
    // default output.
    return G_LOG_WRITER_HANDLED;
}

// RFC 3339 in UTC with microseconds: 2026-12-15T10:04:05.123456Z.
std::string utc_stamp(std::chrono::system_clock::time_point when) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
    // Floor division: for micros = -1, seconds is 0 - 1 = -1 and fraction is (-1 + 1000000) %
    // 1000000 = 999999, so the instant just before the epoch prints as 23:59:59.999999 instead of
    // with a negative fraction.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0));
    const long fraction = static_cast<long>(((micros % 1000000) + 1000000) % 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace

std::string escape_controls(std::string_view message) {
    auto is_c1 = [&](std::size_t i) {  // U+0080-U+009F, encoded C2 80 to C2 9F
        return static_cast<unsigned char>(message[i]) == 0xC2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 && static_cast<unsigned char>(message[i + 1]) <= 0x9F;
    };
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (is_c1(i)) {
            // The pre-increment consumes the C2 lead byte; the continuation byte equals the code
            // point, so it alone is printed.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Among directives naming a target, the one whose target is the longest prefix of `target`
// decides, and on equal length the later one wins because of >=. A directive without a target is
// used only when no targeted one matches, and then the last such directive counts. No deciding
// directive, or one whose level is off, rejects the message.
bool Filter::admits(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    const Directive* bare = nullptr;
    for (const auto& d : directives) {
        if (!d.target) {
            bare = &d;
        } else if (target.starts_with(*d.target) &&
                   (!best || d.target->size() >= best->target->size())) {
            best = &d;
        }
    }
    const Directive* decides = best ? best : bare;
    if (!decides || !decides->level) return false;
    return level >= *decides->level;
}

// Splits at commas and reads each trimmed item as `level`, `target` or `target=level`; empty items
// are skipped and malformed ones are reported through complain and dropped, so one bad item never
// discards the rest.
Filter parse_filter(std::string_view directives, const std::function<void(std::string)>& complain) {
    Filter filter;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const std::string_view raw = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
        const std::string_view item = trim(raw);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (std::optional<Level> level; parse_level(item, level)) filter.directives.push_back({std::nullopt, level});
            // A bare word that is no level names a target with everything enabled.
            else filter.directives.push_back({std::string(item), Level::trace});
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view level_word = trim(item.substr(eq + 1));
        if (target.empty()) {
            complain(fmt::format("ignoring `{}`: the target before `=` is empty", item));
            continue;
        }
        std::optional<Level> level;
        if (!parse_level(level_word, level)) {
            complain(fmt::format("ignoring `{}`: `{}` is not a level (trace, debug, info, warn, error, off)",
                                 item, level_word));
            continue;
        }
        filter.directives.push_back({std::string(target), level});
    }
    // Appended last, so by the tie rule in admits it outranks a user directive for exactly
    // `quillet` and decides every target starting with `quillet` that has no longer match; with
    // SPDLOG_LEVEL=debug, a debug message for `quillet_shared::note` is decided by this info
    // directive, not by the bare debug one.
    filter.directives.push_back({std::string("quillet"), Level::info});
    return filter;
}

Options options_from_env() {
    Options options;
    // The directive text is passed on unparsed; install() parses it and reports bad items on
    // stderr.
    if (const char* directives = std::getenv("SPDLOG_LEVEL")) options.filter = directives;
    const char* no_colour = std::getenv("NO_COLOR");
    // An unset or empty NO_COLOR keeps colour on; any non-empty value turns it off.
    options.colour = !(no_colour && *no_colour);
    return options;
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour) {
    const std::string stamp = utc_stamp(std::chrono::system_clock::now());
    const std::string text = escape_controls(message);
    if (!colour) return fmt::format("{} {} {}: {}", stamp, level_text(level), target, text);
    // Every styled part is followed by the reset sequence \x1b[0m, so no styling carries over into
    // the target or the message text.
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, level_colour(level),
                       level_text(level), target, text);
}

// Returns false and keeps the first configuration when a State is already installed; the new one
// is then freed by its unique_ptr. Bad filter items go straight to stderr because no logger exists
// yet.
bool install(const Options& options) {
    auto state = std::make_unique<State>();
    state->filter = parse_filter(options.filter.value_or(""), [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    });
    state->colour = options.colour;
    state->logger = std::make_shared<spdlog::logger>("quillet", std::make_shared<StdoutSink>());
    // format_line builds the whole line and the Filter decides what passes, so the logger prints
    // the text unchanged, admits every level and is always called through info().
    state->logger->set_pattern("%v");
    state->logger->set_level(spdlog::level::trace);
    State* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, state.get())) return false;
    // Ownership moves to `installed` only after the exchange succeeds; the State then lives until
    // the process exits.
    state.release();
    // Only a successful install redirects GLib, so a losing call leaves GLib's writer untouched.
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    return true;
}

void watch_glib_messages(GlibWatcher watcher) { glib_watcher.store(watcher); }

bool enabled(Level level, std::string_view target) {
    // During a capture every message is enabled, so records appear even when the filter would hide
    // them.
    if (capture.load()) return true;
    const State* state = installed.load();
    return state && state->filter.admits(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    // A live capture takes the message instead of stdout; records keep the raw message, without
    // timestamp or escaping.
    if (CaptureState* c = capture.load()) {
        std::lock_guard lock(c->mutex);
        c->records.push_back({level, std::string(target), std::string(message)});
        return;
    }
    const State* state = installed.load();
    if (!state) return;
    state->logger->info("{}", format_line(level, target, message, state->colour));
}

// Publishes a fresh CaptureState; if one is already active the process aborts instead of sharing
// it.
Capture::Capture() {
    CaptureState* expected = nullptr;
    auto* fresh = new CaptureState;
    if (!capture.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        std::abort();  // captures do not nest
    }
}

// Detaches the state before deleting it, so later writes see no capture and go back to the
// installed logger.
Capture::~Capture() { delete capture.exchange(nullptr); }

// Returns a copy taken under the mutex, so the caller can use it while other threads keep writing.
std::vector<Record> Capture::records() const {
    CaptureState* c = capture.load();
    std::lock_guard lock(c->mutex);
    return c->records;
}

// Matches the target exactly, unlike the prefix matching of Filter::admits.
std::vector<Record> Capture::of(std::string_view target) const {
    std::vector<Record> out;
    for (auto& r : records())
        if (r.target == target) out.push_back(r);
    return out;
}

}  // namespace quillet::log
