#include "toml_report.hpp"

#include <quillet/text.hpp>

#include "toml_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quillet::toml_report {
namespace {

constexpr std::string_view mask = text::redacted;

// Byte offsets, `end` excluded.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::string_view line_of(std::string_view text, std::uint32_t number) {
    std::size_t start = 0;
    for (std::uint32_t n = 1; n < number; ++n) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return text.substr(text.size());
        start = nl + 1;
    }
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::size_t count_chars(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte where the character after the first `chars` ones starts; past the end, the
// end.
std::size_t byte_of(std::string_view utf8, std::size_t chars) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < utf8.size(); ++at) {
        if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80 && seen++ == chars) break;
    }
    return at;
}

// The user parts of the URLs on a line (from `from` in the text): from after the first
// "://" to the last "@", which a URL may reach, as a password can hold any character,
// blanks and quotes included. So that one span holds them all.
std::optional<Span> url_user_parts(std::string_view line, std::size_t from) {
    const std::size_t scheme_end = line.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const auto part = text::url_user_part(line.substr(scheme_end));
    if (!part || part->first == part->second) return std::nullopt;
    return Span{from + scheme_end + part->first, from + scheme_end + part->second};
}

// The values of keys named "password" in any table, and the user parts of URLs on the
// line from `line_start`; in text order, none overlapping another.
std::vector<Span> secrets(std::string_view text, std::size_t line_start, std::string_view line) {
    std::vector<Span> spans;
    if (auto urls = url_user_parts(line, line_start)) spans.push_back(*urls);
    toml_keys::for_each_key(text, [&](const toml_keys::Key& key) {
        if (key.kind == toml_keys::Kind::key && !key.path.empty() && key.path.back() == "password") {
            const auto [begin, end] = toml_keys::value_extent(text, key.value);
            if (begin < end) spans.push_back({begin, end});
        }
        return false;
    });
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (const Span& span : spans) {
        if (!merged.empty() && span.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, span.end);
        else merged.push_back(span);
    }
    return merged;
}

// `text` with each span (in text order) as the mask.
std::string masked(std::string_view text, const std::vector<Span>& spans) {
    std::string out;
    std::size_t kept = 0;
    for (const Span& span : spans) {
        out.append(text.substr(kept, span.begin - kept)).append(mask);
        kept = span.end;
    }
    return out.append(text.substr(kept));
}

// A line with its secrets masked, and where a character column of the line went.
class MaskedLine {
public:
    MaskedLine(std::string_view line, const std::vector<Span>& spans) : text_(masked(line, spans)) {
        for (const Span& span : spans) chars_.push_back({count_chars(line.substr(0, span.begin)),
                                                         count_chars(line.substr(0, span.end))});
    }

    const std::string& text() const { return text_; }

    // Where the mark that starts after `begin` characters starts now: in a mask, at the
    // mask.
    std::size_t begin(std::size_t column) const { return moved(column, false); }
    // Where the mark that ends after `end` characters ends now: in a mask, after it.
    std::size_t end(std::size_t column) const { return moved(column, true); }

private:
    std::size_t moved(std::size_t column, bool is_end) const {
        std::size_t shown = 0;  // where the last mask before `column` ends now
        std::size_t original = 0;  // and where it ended in the line
        for (const Span& span : chars_) {
            if (is_end ? column <= span.begin : column < span.begin) break;
            if (is_end ? column <= span.end : column < span.end)
                return shown + (span.begin - original) + (is_end ? mask.size() : 0);
            shown += span.begin - original + mask.size();
            original = span.end;
        }
        return shown + column - original;
    }

    std::string text_;
    std::vector<Span> chars_;  // the masked spans in characters
};

std::string without_underscores(std::string_view text) {
    std::string out(text);
    std::erase(out, '_');
    return out;
}

// The pieces that a message quotes, between single quotes or after "saw ", masked when
// they are part of a secret: the TOML reader's messages show what it found at the place,
// up to a whole number (with its underscores dropped).
std::string without_echoes(std::string_view message, const std::vector<std::string_view>& secrets) {
    auto hidden = [&](std::string_view piece) {
        const std::string bare = without_underscores(piece);
        return !bare.empty() && std::ranges::any_of(secrets, [&](std::string_view secret) {
                   return without_underscores(secret).find(bare) != std::string::npos;
               });
    };
    std::string out;
    std::size_t i = 0;
    while (i < message.size()) {
        const std::size_t close = message[i] == '\'' ? message.find('\'', i + 1) : std::string_view::npos;
        if (close != std::string_view::npos) {
            const std::string_view piece = message.substr(i + 1, close - i - 1);
            out.append("'").append(hidden(piece) ? mask : piece).append("'");
            i = close + 1;
        } else if (message.substr(i).starts_with("saw ") && i + 4 < message.size() && message[i + 4] != '\'') {
            const std::size_t word_end = std::min(message.find_first_of(" ,'", i + 4), message.size());
            const std::string_view word = message.substr(i + 4, word_end - i - 4);
            out.append("saw ").append(hidden(word) ? mask : word);
            i = word_end;
        } else {
            out += message[i++];
        }
    }
    return out;
}

}  // namespace

Error report(std::string_view text, std::uint32_t line, std::uint32_t column, std::size_t width,
             std::string_view message) {
    const std::string_view quoted = line_of(text, line);
    const std::size_t line_chars = count_chars(quoted);
    if (column - 1 + width > line_chars) width = line_chars >= column ? line_chars - column + 1 : 1;
    if (width == 0) width = 1;

    const std::size_t line_start = static_cast<std::size_t>(quoted.data() - text.data());
    std::vector<Span> on_line;
    std::vector<std::string_view> secrets_on_line;  // whole, also where they go on past the line
    for (const Span& span : secrets(text, line_start, quoted)) {
        const std::size_t begin = std::max(span.begin, line_start), end = std::min(span.end, line_start + quoted.size());
        if (begin >= end) continue;
        on_line.push_back({begin - line_start, end - line_start});
        secrets_on_line.push_back(text.substr(span.begin, span.end - span.begin));
    }
    const MaskedLine shown(quoted, on_line);
    const std::size_t from = shown.begin(column - 1);
    const std::size_t marks = std::max<std::size_t>(shown.end(column - 1 + width) - from, 1);

    const std::string number = std::to_string(line);
    const std::string gutter(number.size() + 1, ' ');
    return Error::lines(fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line,
                                    column, gutter, number, shown.text(), gutter, std::string(from + 1, ' '),
                                    std::string(marks, '^'), without_echoes(message, secrets_on_line)));
}

Error report_bytes(std::string_view text, std::size_t begin, std::size_t end, std::string_view message) {
    const std::size_t line_start = begin == 0 ? 0 : text.rfind('\n', begin - 1) + 1;  // npos + 1 == 0
    const auto line = static_cast<std::uint32_t>(1 + std::count(text.begin(), text.begin() + begin, '\n'));
    const auto column = static_cast<std::uint32_t>(count_chars(text.substr(line_start, begin - line_start)) + 1);
    return report(text, line, column, count_chars(text.substr(begin, end - begin)), message);
}

std::string mask_urls(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        const auto urls = url_user_parts(line, 0);
        out += urls ? masked(line, {*urls}) : std::string(line);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

std::size_t offset_of(std::string_view text, std::uint32_t line, std::uint32_t column) {
    const std::string_view quoted = line_of(text, line);
    const std::size_t start = static_cast<std::size_t>(quoted.data() - text.data());
    return start + byte_of(text.substr(start), column - 1);
}

}  // namespace quillet::toml_report
