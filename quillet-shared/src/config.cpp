#include <quillet/config.hpp>
#include <quillet/file.hpp>
#include <quillet/text.hpp>

#include "toml_keys.hpp"
#include "toml_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cstdlib>
#include <cmath>
#include <span>
#include <fmt/format.h>

#include "toml_library.hpp"

namespace quillet {
namespace {

Error report_at(std::string_view text, const toml::source_region& where, std::string_view message) {
    std::size_t width = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column)
        width = where.end.column - where.begin.column;
    else if (where.end.line > where.begin.line)
        width = std::string::npos / 2;  // to the end of the line
    return toml_report::report(text, where.begin.line, where.begin.column, width, message);
}

// ---- what was found, in the wording of the type errors -------------------------

// A text with its special characters escaped: `"` and `\` behind a backslash, \n \r \t \0,
// and \u{hex} for the other controls.
std::string escape_string(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quote_string(std::string_view s) { return "\"" + escape_string(s) + "\""; }

// The shortest text that reads back as `value` (a finite one), in fixed notation.
std::string float_text(double value) {
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, end);
}

// A float as the type errors show it: the shortest text that reads back, with ".0"
// when that looks like an integer (so 1.0 is not shown as the integer 1).
std::string found_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A secret's value is not shown, whatever its type.
std::string found(const toml::node& node, bool secret) {
    auto shown = [&](const auto& value) { return secret ? std::string(text::redacted) : fmt::format("{}", value); };
    if (auto s = node.as_string())
        return "string " + quote_string(secret ? std::string(text::redacted) : toml_report::mask_urls(s->get()));
    if (auto i = node.as_integer()) return fmt::format("integer `{}`", shown(i->get()));
    if (auto f = node.as_floating_point()) return fmt::format("floating point `{}`", shown(found_float(f->get())));
    if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", shown(b->get()));
    if (node.is_array()) return "sequence";
    return "map";  // tables, inline tables and date-times
}

// ---- reading ------------------------------------------------------------------

struct Reader {
    std::string_view text;
    bool secret = false;  // reading a password

    Error wrong_type(const toml::node& node, std::string_view expected) const {
        return report_at(text, node.source(),
                         fmt::format("invalid type: {}, expected {}", found(node, secret), expected));
    }

    Status read(const toml::node& node, std::string& into) const {
        auto s = node.as_string();
        if (!s) return fail(wrong_type(node, "a string"));
        into = s->get();
        return {};
    }
    Status read(const toml::node& node, bool& into) const {
        auto b = node.as_boolean();
        if (!b) return fail(wrong_type(node, "a boolean"));
        into = b->get();
        return {};
    }
    Status read(const toml::node& node, std::int64_t& into) const {
        auto i = node.as_integer();
        if (!i) return fail(wrong_type(node, "i64"));
        into = i->get();
        return {};
    }
    Status read(const toml::node& node, float& into) const {
        if (auto i = node.as_integer()) {
            into = static_cast<float>(i->get());
            return {};
        }
        auto f = node.as_floating_point();
        if (!f) return fail(wrong_type(node, "f32"));
        into = to_f32(f->get());
        return {};
    }
    Status read(const toml::node& node, std::vector<std::string>& into) const {
        auto array = node.as_array();
        if (!array) return fail(wrong_type(node, "a sequence"));
        std::vector<std::string> out;
        for (const auto& element : *array) {
            std::string item;
            if (auto s = read(element, item); !s) return s;
            out.push_back(std::move(item));
        }
        into = std::move(out);
        return {};
    }

    // Rounds to the nearest 32-bit value; beyond the range gives infinity, as an
    // IEEE conversion would (a plain cast would be undefined there).
    static float to_f32(double d) {
        if (std::isnan(d) || std::isinf(d) || std::fabs(d) <= FLT_MAX) return static_cast<float>(d);
        const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        const float edge = std::fabs(d) < halfway ? FLT_MAX : INFINITY;
        return d < 0 ? -edge : edge;
    }

    // Looks `key` up in `table` and reads it into `into` when present.
    template <class T>
    Status field(const toml::table& table, std::string_view key, T& into) const {
        const toml::node* node = table.get(key);
        if (!node) return {};
        if (key == "password") return Reader{text, true}.read(*node, into);
        return read(*node, into);
    }

    const toml::table* section(const toml::table& parent, std::string_view key, std::string_view record,
                               Status& status) const {
        const toml::node* node = parent.get(key);
        if (!node) return nullptr;
        if (auto t = node->as_table()) return t;
        status = fail(wrong_type(*node, record));
        return nullptr;
    }
};

#define QUILLET_TRY(expr)                   \
    do {                                    \
        if (auto _s = (expr); !_s) return _s; \
    } while (0)

Status read_config(const Reader& r, const toml::table& root, Config& c) {
    Status status;
    if (auto t = r.section(root, "settings", "struct Settings", status)) {
        QUILLET_TRY(r.field(*t, "default_type", c.settings.default_type));
        QUILLET_TRY(r.field(*t, "workspace_tag", c.settings.workspace_tag));
        QUILLET_TRY(r.field(*t, "snooze_options", c.settings.snooze_options));
        QUILLET_TRY(r.field(*t, "archive_after_days", c.settings.archive_after_days));
    }
    QUILLET_TRY(status);
    if (auto t = r.section(root, "model", "struct ModelConfig", status)) {
        QUILLET_TRY(r.field(*t, "path", c.model.path));
        QUILLET_TRY(r.field(*t, "tokenizer", c.model.tokenizer));
        QUILLET_TRY(r.field(*t, "ort_dylib_path", c.model.ort_dylib_path));
        if (auto o = r.section(*t, "ollama", "struct OllamaConfig", status)) {
            QUILLET_TRY(r.field(*o, "endpoint", c.model.ollama.endpoint));
            QUILLET_TRY(r.field(*o, "model", c.model.ollama.model));
            QUILLET_TRY(r.field(*o, "confidence_threshold", c.model.ollama.confidence_threshold));
            QUILLET_TRY(r.field(*o, "enabled", c.model.ollama.enabled));
        }
        QUILLET_TRY(status);
    }
    QUILLET_TRY(status);
    if (auto t = r.section(root, "reminders", "struct RemindersConfig", status)) {
        QUILLET_TRY(r.field(*t, "default_morning", c.reminders.default_morning));
        QUILLET_TRY(r.field(*t, "missed_grace_minutes", c.reminders.missed_grace_minutes));
    }
    QUILLET_TRY(status);
    if (auto t = r.section(root, "calendar", "struct CalendarConfig", status)) {
        QUILLET_TRY(r.field(*t, "enabled", c.calendar.enabled));
        QUILLET_TRY(r.field(*t, "url", c.calendar.url));
        // The URL parser drops the blanks around a URL but the event URL is built from
        // the text: trimmed once here, the connection test, the listing and every upload
        // name the same collection.
        c.calendar.url = std::string(text::trim(c.calendar.url));
        QUILLET_TRY(r.field(*t, "username", c.calendar.username));
        QUILLET_TRY(r.field(*t, "password", c.calendar.password));
    }
    return status;
}

// Deeper keys than any settings file needs; the TOML reader's recursion overflows the
// stack on a key of some tens of thousands of parts.
constexpr std::size_t max_key_depth = 128;

Error report_key(std::string_view text, const toml_keys::Key& key, std::string_view message) {
    return toml_report::report_bytes(text, key.begin, key.end, message);
}

// Arrays count as keys do: a deep key after them would reach the recursion all the same.
std::optional<Error> too_deep(std::string_view text) {
    std::optional<Error> error;
    toml_keys::for_each_key(text, [&](const toml_keys::Key& key) {
        if (key.depth <= max_key_depth) return false;
        const char* what = key.kind == toml_keys::Kind::array ? "array" : "key";
        error = report_key(text, key, fmt::format("{} nested deeper than {} levels", what, max_key_depth));
        return true;
    });
    return error;
}

// Key parts as the messages show texts: escaped, so a tab or a line feed in a quoted
// key can be seen.
std::string dotted(std::span<const std::string> path, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "." : "") + escape_string(path[i]);
    return out;
}

// toml++ reports a second definition as "cannot redefine existing <kind> '<path>'" at the
// value (or the header) without naming its table; this reader's users see the key and
// its table, found by our own walk over the keys.
std::optional<Error> duplicate_key(std::string_view text, const toml::parse_error& e) {
    if (e.description().find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
    const std::size_t at = toml_report::offset_of(text, e.source().begin.line, e.source().begin.column);
    std::optional<Error> error;
    toml_keys::for_each_key(text, [&](const toml_keys::Key& key) {
        if (key.kind == toml_keys::Kind::array || key.value != at || key.path.empty()) return false;
        const std::string where = key.path.size() == 1
                                      ? std::string("document root")
                                      : fmt::format("table `{}`", dotted(key.path, key.path.size() - 1));
        error = report_key(text, key,
                           fmt::format("duplicate key `{}` in {}", escape_string(key.path.back()), where));
        return true;
    });
    return error;
}

// ---- writing ------------------------------------------------------------------

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The shortest text that reads back as the widened value, never in exponent form.
std::string toml_float(float value) {
    const double d = value;
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string out = float_text(d);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string toml_list(const std::vector<std::string>& items) {
    if (items.size() < 2) return items.empty() ? "[]" : "[" + toml_string(items.front()) + "]";
    std::string out = "[\n";
    for (const auto& item : items) out += "    " + toml_string(item) + ",\n";
    return out + "]";
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// mkdir -p; new folders are private (0700): the settings file holds a password.
Status create_folders(const Path& folder) {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return {};
    const auto slash = folder.find_last_of('/', folder.size() > 1 ? folder.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        if (auto s = create_folders(folder.substr(0, slash)); !s) return s;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_os(errno);
    return {};
}

}  // namespace

Result<Config> Config::from_toml(std::string_view text) {
    if (auto deep = too_deep(text)) return fail(*deep);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        if (auto dup = duplicate_key(text, e)) return fail(*dup);
        return fail(report_at(text, e.source(), e.description()));
    }
    Config config;
    const Reader reader{text};
    if (auto s = read_config(reader, root, config); !s) return fail(s.error());
    return config;
}

std::string Config::to_toml() const {
    std::string out;
    auto key = [&](std::string_view name, const std::string& value) { out += fmt::format("{} = {}\n", name, value); };
    out += "[settings]\n";
    key("default_type", toml_string(settings.default_type));
    key("workspace_tag", bool_text(settings.workspace_tag));
    key("snooze_options", toml_list(settings.snooze_options));
    key("archive_after_days", std::to_string(settings.archive_after_days));
    out += "\n[model]\n";
    key("path", toml_string(model.path));
    key("tokenizer", toml_string(model.tokenizer));
    key("ort_dylib_path", toml_string(model.ort_dylib_path));
    out += "\n[model.ollama]\n";
    key("endpoint", toml_string(model.ollama.endpoint));
    key("model", toml_string(model.ollama.model));
    key("confidence_threshold", toml_float(model.ollama.confidence_threshold));
    key("enabled", bool_text(model.ollama.enabled));
    out += "\n[reminders]\n";
    key("default_morning", toml_string(reminders.default_morning));
    key("missed_grace_minutes", std::to_string(reminders.missed_grace_minutes));
    out += "\n[calendar]\n";
    key("enabled", bool_text(calendar.enabled));
    key("url", toml_string(calendar.url));
    key("username", toml_string(calendar.username));
    key("password", toml_string(calendar.password));
    return out;
}

Status Config::save() const {
    const Path path = config_path();
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto s = create_folders(path.substr(0, slash)); !s) return s;
    }
    // Through a temporary file and a rename: a full disk must leave the whole file or
    // none, since a cut-short one would be read as it stands from then on. A dangling
    // link gets its target written, as writing through the link would.
    auto target = link_target(path);
    if (!target) return fail(target.error());
    Path temp = *target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600: the file holds a password
    if (fd < 0) return fail_os(errno);
    Fd file(fd);
    Status written = write_all(file.get(), to_toml());
    if (written && ::fsync(file.get()) != 0) written = fail_os(errno);
    if (auto closed = file.close(); !closed && written) written = closed;
    if (written && ::rename(temp.c_str(), target->c_str()) != 0) written = fail_os(errno);
    if (!written) ::unlink(temp.c_str());
    return written;
}

Result<Config> Config::load() {
    const Path path = config_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Config defaults;
        if (auto s = defaults.save(); !s) return fail(s.error());
        return defaults;
    }
    auto text = read_text_file(path);
    if (!text) return fail(text.error());
    return from_toml(*text);
}

}  // namespace quillet
