/*
 * Maps raw bytes to printable characters and cuts text into GPT-2 style word spans. char_of builds
 * its table once, on first use, and encode joins its entries. word_matches decodes the text into
 * code points, classifies each one, and walks them to produce the byte offsets of each match.
 */
#include "byte_level.hpp"

#include <array>

#include "text.hpp"

namespace subword::byte_level {

namespace {

// Bytes in the listed ranges keep the code point of their own value; every other byte takes the
// next code point from 256 on, in byte order, so byte 0 becomes U+0100 and byte 1 becomes U+0101.
std::array<std::string, 256> make_table() {
    std::array<std::string, 256> table;
    char32_t extra = 256;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        text::append(table[b], printable ? static_cast<char32_t>(b) : extra++);
    }
    return table;
}

enum class Kind { letter, number, space, other };

Kind kind_of(char32_t c) {
    if (text::is_whitespace(c)) return Kind::space;
    if (text::is_letter(c)) return Kind::letter;
    if (text::is_numeric(c)) return Kind::number;
    return Kind::other;
}

}  // namespace

const std::string& char_of(unsigned char b) {
    static const std::array<std::string, 256> table = make_table();
    return table[b];
}

std::string encode(std::string_view bytes) {
    std::string out;
    // Every mapped code point lies below 0x800, so each byte becomes at most two UTF-8 bytes.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) out += char_of(static_cast<unsigned char>(c));
    return out;
}

std::vector<Span> word_matches(std::string_view s) {
    std::vector<char32_t> cps;
    std::vector<std::size_t> at;
    cps.reserve(s.size());
    at.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        at.push_back(i);
        cps.push_back(text::next(s, i));
    }
    // at ends with one extra offset, so the code points i to end cover the bytes at[i] to at[end].
    at.push_back(s.size());
    std::vector<Kind> kinds(cps.size());
    for (std::size_t k = 0; k < cps.size(); ++k) kinds[k] = kind_of(cps[k]);

    std::vector<Span> found;
    const std::size_t n = cps.size();
    std::size_t i = 0;
    while (i < n) {
        if (cps[i] == '\'' && i + 1 < n) {
            char32_t a = cps[i + 1];
            std::size_t len = 0;
            if (a == 's' || a == 't' || a == 'm' || a == 'd') len = 2;
            else if (i + 2 < n && ((a == 'r' && cps[i + 2] == 'e') || (a == 'v' && cps[i + 2] == 'e') ||
                                   (a == 'l' && cps[i + 2] == 'l')))
                len = 3;
            if (len != 0) {
                found.emplace_back(at[i], at[i + len]);
                i += len;
                continue;
            }
        }
        // A single U+0020 space joins the run after it when that run is not white space, and the
        // run goes on while the kind stays the same.
        std::size_t j = (cps[i] == ' ' && i + 1 < n && kinds[i + 1] != Kind::space) ? i + 1 : i;
        if (kinds[j] != Kind::space) {
            Kind run = kinds[j];
            std::size_t end = j + 1;
            while (end < n && kinds[end] == run) ++end;
            found.emplace_back(at[i], at[end]);
            i = end;
            continue;
        }
        // In "a   b", the three spaces give one match of two spaces, and the third space is taken
        // with "b".
        std::size_t end = i + 1;
        while (end < n && kinds[end] == Kind::space) ++end;
        // A run of spaces leaves its last one to prefix the word that follows.
        if (end < n && end - i >= 2) --end;
        found.emplace_back(at[i], at[end]);
        i = end;
    }
    return found;
}

}  // namespace subword::byte_level
