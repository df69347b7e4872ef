/*
 * Decodes the base64 charsmap, parses it into trie units and a replacement table, and uses them to
 * rewrite text. parse reads a little-endian byte count, then that many bytes of 32-bit units, and
 * keeps the rest as replacement text. normalize cuts text into graphemes and hands each to
 * apply_grapheme, which looks it up through transform and copies the bytes unchanged where no key
 * matches. It finds graphemes with a CR LF rule for ASCII text, an ICU character break iterator
 * otherwise, or single code points when the iterator is unavailable.
 */
#include "precompiled.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "text.hpp"

namespace subword {

namespace {

// Bit accessors for a trie unit. offset takes the bits from 10 up and shifts them 8 further left
// when bit 9 is set, because (unit & 0x200) >> 6 is either 0 or 8.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// label keeps bit 31 along with the low byte, so a unit with bit 31 set never equals an input
// byte.
std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

// Little-endian: blob[at] is the lowest byte, and at + 4 must not pass the end of blob.
std::uint32_t read_u32(std::string_view blob, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 3])) << 24;
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

// A character break iterator is costly to build and not shareable across threads.
icu::BreakIterator* grapheme_breaker() {
    // Built once per thread on first use; if the build fails the pointer stays null for that
    // thread, and normalize then falls back to single code points.
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return breaker.get();
}

}  // namespace

// Decoding stops at the first '=' and only '=' may follow it; leftover bits at the end are
// dropped, so "TQ==" gives 12 bits, one byte of value 77, and 4 unused bits.
Result<std::string> decode_base64(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        int v = sextet(text[i]);
        if (v < 0) return std::unexpected("invalid base64 text");
        // Only the low bits of buffer are read; bits counts those not yet emitted.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    for (; i < text.size(); ++i)
        if (text[i] != '=') return std::unexpected("invalid base64 text");
    return out;
}

Result<Charsmap> Charsmap::parse(std::string_view blob) {
    Charsmap map;
    // An empty blob gives an empty map, which normalize treats as a no-op.
    if (blob.empty()) return map;
    if (blob.size() < 4) return std::unexpected("precompiled_charsmap is too short");
    std::uint32_t trie_bytes = read_u32(blob, 0);
    // The size must be a non-zero multiple of 4 that fits after the 4-byte header; blob.size() - 4
    // cannot wrap because shorter blobs were rejected above.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4 || trie_bytes == 0)
        return std::unexpected("precompiled_charsmap has a bad trie size");
    map.units_.reserve(trie_bytes / 4);
    for (std::size_t at = 4; at < 4 + static_cast<std::size_t>(trie_bytes); at += 4) map.units_.push_back(read_u32(blob, at));
    // Everything after the trie is the replacement table, checked as UTF-8 because replacements
    // are appended to the text.
    map.replacements_ = std::string(blob.substr(4 + trie_bytes));
    if (!text::valid_utf8(map.replacements_)) return std::unexpected("precompiled_charsmap replacements are not UTF-8");
    return map;
}

std::optional<std::string_view> Charsmap::transform(std::string_view chunk) const {
    // Needs a non-empty units_, which normalize checks before any call. Each byte is XORed into
    // the node index, the unit landed on must carry that byte as its label, and its offset leads
    // on; the first unit with a leaf ends the walk, so the shortest key wins.
    std::size_t node = 0;
    std::uint32_t unit = units_[0];
    node ^= offset(unit);
    for (char ch : chunk) {
        auto c = static_cast<unsigned char>(ch);
        // A NUL byte ends the walk with no match.
        if (c == 0) break;
        node ^= c;
        if (node >= units_.size()) return std::nullopt;
        unit = units_[node];
        if (label(unit) != c) return std::nullopt;
        node ^= offset(unit);
        if (node >= units_.size()) return std::nullopt;
        if (has_leaf(unit)) {
            // The leaf value is a byte index into replacements_, and the replacement runs to the
            // next NUL or the end of the table.
            std::size_t first = value(units_[node]);
            if (first >= replacements_.size()) return std::nullopt;
            std::size_t last = replacements_.find('\0', first);
            if (last == std::string::npos) last = replacements_.size();
            return std::string_view(replacements_).substr(first, last - first);
        }
    }
    return std::nullopt;
}

void Charsmap::apply_grapheme(std::string_view grapheme, std::string& out) const {
    // SentencePiece looks whole short graphemes up first, then falls back to each character.
    if (grapheme.size() < 6) {
        if (auto replaced = transform(grapheme)) {
            out += *replaced;
            return;
        }
    }
    // Replaces code point by code point, copying any code point with no key unchanged.
    for (std::size_t i = 0; i < grapheme.size();) {
        std::size_t n = text::length_of(static_cast<unsigned char>(grapheme[i]));
        std::string_view part = grapheme.substr(i, n);
        if (auto replaced = transform(part)) out += *replaced;
        else out += part;
        i += n;
    }
}

void Charsmap::normalize(std::string& text) const {
    if (units_.empty() || text.empty()) return;
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    // Any byte at or above 0x80 sends the text through ICU; pure ASCII avoids it.
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // In ASCII text only CR LF joins two characters into one grapheme.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            apply_grapheme(std::string_view(text).substr(i, n), out);
            i += n;
        }
        text = std::move(out);
        return;
    }
    icu::BreakIterator* breaker = grapheme_breaker();
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads text in place, and the iterator reports byte offsets into it, so the
    // boundaries slice text directly.
    std::unique_ptr<UText, UTextCloser> input(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (breaker == nullptr || U_FAILURE(status)) {
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = text::length_of(static_cast<unsigned char>(text[i]));
            apply_grapheme(std::string_view(text).substr(i, n), out);
            i += n;
        }
    } else {
        breaker->setText(input.get(), status);
        std::size_t first = 0;
        // The first next() gives the end of the first grapheme; each boundary closes the grapheme
        // that began at the one before.
        for (int32_t at = breaker->next(); at != icu::BreakIterator::DONE; at = breaker->next()) {
            auto last = static_cast<std::size_t>(at);
            apply_grapheme(std::string_view(text).substr(first, last - first), out);
            first = last;
        }
        // The iterator must not outlive the text it was given.
        breaker->setText(icu::UnicodeString());
    }
    text = std::move(out);
}

}  // namespace subword
