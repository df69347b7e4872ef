/*
 * Plain UTF-8 text helpers built on ICU. They lowercase with the root locale, trim Unicode white
 * space, check that bytes are UTF-8, cap the code points in each grapheme cluster, quote text for
 * debug output, parse unsigned numbers and find or redact the user part of a URL. The only shared
 * state is one case map, made lazily on first use. When ICU fails, the ICU-backed helpers hand
 * back their input unchanged rather than an error.
 */
#include <quillet/text.hpp>

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace quillet::text {

namespace {

// Deleter that lets a unique_ptr release the case map through ucasemap_close.
struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale: no Turkish or Lithuanian rules, only the language-neutral mappings
// (final sigma included).
const UCaseMap* root_case_map() {
    // Made once on first call; a failed open leaves it null for the rest of the process, and
    // lowercase then returns its input as is.
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> made(ucasemap_open("", 0, &status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return map.get();
}

// U8_NEXT yields a negative value for ill-formed bytes; such bytes count as not white space, so
// trimming stops at them.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string lowercase(std::string_view utf8) {
    const UCaseMap* map = root_case_map();
    if (map == nullptr || utf8.empty()) return std::string(utf8);
    // Capping the size at a third of INT32_MAX keeps the buffer of size plus half plus 4 within
    // int32_t.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string(utf8);
    const auto length = static_cast<int32_t>(utf8.size());
    // Room for the usual growth (İ, two bytes, becomes i̇, three); rarer texts go round twice.
    std::string out(utf8.size() + utf8.size() / 2 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           utf8.data(), length, &status);
    // On overflow ICU reports the length it needs in `written`, so the second pass gets an exact
    // buffer; "İ" (2 bytes) gets a 7-byte buffer and needs 3, so it takes one pass.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(written), '\0');
        status = U_ZERO_ERROR;
        written = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                       utf8.data(), length, &status);
    }
    // Any other failure returns the input unchanged.
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Returns a view into the input, so it is valid only as long as that text. Code points are walked
// from the front, then from the back.
std::string_view trim(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // The back walk is bounded by `begin`, so it never crosses what the front walk kept, and
        // all-space text gives an empty view.
        U8_PREV(bytes, begin, previous, c);
        if (!is_white_space(c)) break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // ASCII runs dominate note files; skip them eight bytes at a time.
        while (i + 8 <= size) {
            uint64_t word;
            __builtin_memcpy(&word, data + i, 8);
            // The mask holds the top bit of all eight bytes; any of them set means a non-ASCII
            // byte in this word.
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= size) break;
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        // U8_NEXT treats overlong forms, surrogates and values past U+10FFFF as ill-formed.
        if (size - i > static_cast<std::size_t>(INT32_MAX)) return false;
        int32_t offset = 0;
        // A UTF-8 sequence is at most 4 bytes, so the decode sees no more; `offset` counts from
        // data + i.
        const auto rest = static_cast<int32_t>(std::min<std::size_t>(size - i, 4));
        UChar32 c;
        U8_NEXT(data + i, offset, rest, c);
        if (c < 0) return false;
        i += static_cast<std::size_t>(offset);
    }
    return true;
}

namespace {

// Whether debug_quoted shows a code point as itself; the plain space is the one separator shown as
// is.
bool prints(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Counts code points by their lead bytes and does not check the encoding; "héllo" with count 2
// gives "hé", 3 bytes, and count 0 gives an empty view.
std::string_view first_chars(std::string_view utf8, std::size_t count) {
    std::size_t end = 0;
    for (; end < utf8.size(); ++end) {
        // Each lead byte starts a character; continuation bytes (10xxxxxx) do not.
        if ((static_cast<unsigned char>(utf8[end]) & 0xC0) != 0x80) {
            if (count == 0) break;
            --count;
        }
    }
    return utf8.substr(0, end);
}

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

// Keeps at most max_chars code points of each grapheme cluster and adds `mark` after any cluster
// that lost some. An "e" with two combining accents and max_chars 2 keeps "e" and one accent, then
// the mark.
std::string cap_clusters(std::string_view utf8, std::size_t max_chars, std::string_view mark) {
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // Over UTF-8 text the iterator's boundaries are byte offsets into it.
    const std::unique_ptr<UText, TextCloser> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
    const std::unique_ptr<UBreakIterator, BreakIteratorCloser> clusters(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    // ICU calls given a status that already failed return at once, so one check after both opens
    // covers all three calls.
    if (U_SUCCESS(status)) ubrk_setUText(clusters.get(), text.get(), &status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    int32_t start = ubrk_first(clusters.get());
    for (int32_t end = ubrk_next(clusters.get()); end != UBRK_DONE; start = end, end = ubrk_next(clusters.get())) {
        const std::string_view cluster = utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        const std::string_view kept = first_chars(cluster, max_chars);
        out += kept;
        if (kept.size() < cluster.size()) out += mark;
    }
    return out;
}

std::string debug_quoted(std::string_view utf8) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            for (int32_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", bytes[k]);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (prints(c)) out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
        else out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
    out += '"';
    return out;
}

// Accepts one optional '+' and then digits only; "", "+", "-1" and "4294967296" all give none.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at each digit, so the value never exceeds UINT32_MAX before the next multiply
        // and the 64-bit sum cannot overflow.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::pair<std::size_t, std::size_t>> url_user_part(std::string_view url) {
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t scheme_end = url.find("://");
    return std::pair{scheme_end < at ? scheme_end + 3 : 0, at};
}

// The '@' stays, since the kept tail starts at it; a URL without '@' comes back unchanged.
std::string redact_url(std::string_view url) {
    const auto part = url_user_part(url);
    if (!part) return std::string(url);
    return fmt::format("{}{}{}", url.substr(0, part->first), redacted, url.substr(part->second));
}

}  // namespace quillet::text
