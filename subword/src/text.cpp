/*
 * UTF-8 helpers and character classes for the tokenizer. valid_utf8 checks input strictly, while
 * next and append decode and encode without checks and so expect valid data. The class predicates
 * answer ASCII from fixed ranges and ask ICU for the general category or a binary property
 * otherwise. Lowercasing and normalisation also go through ICU and keep the input as it is when
 * ICU reports an error.
 */
#include "text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace subword::text {

// Rejects truncated sequences, bad continuation bytes, overlong forms, surrogates and values above
// 0x10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = length_of(b);
        if (n == 0 || i + n > s.size()) return false;
        // The lead byte keeps 7 - n payload bits: for a two-byte lead, 0xFF >> 3 is 0x1F.
        char32_t c = b & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Smallest code point each length may encode: C0 80 decodes to 0, which is below 0x80, so
        // it is rejected as overlong.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// 0 marks a byte that cannot start a sequence, such as a continuation byte.
std::size_t length_of(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Decodes the code point at i and moves i past it without validating; callers pass valid UTF-8
// with i < s.size().
char32_t next(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    std::size_t n = length_of(b);
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

// Writes one code point as 1 to 4 bytes; c must be at most 0x10FFFF.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

std::uint32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

}  // namespace

bool is_whitespace(char32_t c) {
    // In ASCII only space and tab through carriage return count.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_punctuation(char32_t c) {
    if (c < 0x80) return is_ascii_punctuation(c);
    return (category_mask(c) & U_GC_P_MASK) != 0;
}

bool is_other(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    return (category_mask(c) & U_GC_C_MASK) != 0;
}

// Code points below 0x300 are answered false without an ICU lookup, as in is_mark.
bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && (category_mask(c) & U_GC_MN_MASK) != 0; }

bool is_mark(char32_t c) { return c >= 0x300 && (category_mask(c) & U_GC_M_MASK) != 0; }

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return (category_mask(c) & U_GC_N_MASK) != 0;
}

bool is_letter(char32_t c) {
    // OR-ing in 0x20 maps A–Z onto a–z, so one range check covers both cases.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return (category_mask(c) & U_GC_L_MASK) != 0;
}

bool is_word(char32_t c) {
    if (c < 0x80) return is_letter(c) || is_numeric(c) || c == '_';
    if (c == 0x200C || c == 0x200D) return true;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           (category_mask(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_letter(c) || is_numeric(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           (category_mask(c) & U_GC_N_MASK) != 0;
}

bool is_chinese(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ASCII is lowered directly. Other code points go to UTF-16, through u_strToLower with the root
// locale, and back to UTF-8, where one code point may lower to several. If ICU fails or needs more
// than 8 units, c is kept.
void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || n > 8) {
        append(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 d;
        U16_NEXT(lowered, i, n, d);
        append(out, static_cast<char32_t>(d));
    }
}

std::string lowercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_lowercase(out, next(s, i));
    return out;
}

// Returns the text unchanged when it is already in the requested form, or when ICU fails to load
// the normaliser or to normalise.
std::string normalize(std::string_view s, Form form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (form) {
        case Form::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
        case Form::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
        case Form::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
        case Form::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status)) return std::string(s);
    icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
    // isNormalizedUTF8 may leave a failure code, and ICU calls do nothing when handed one, so the
    // status is cleared before normalising.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

}  // namespace subword::text
