#pragma once
// UTF-8 walking and the Unicode character classes the pipeline stages ask about.
// Input is valid UTF-8 (checked once where text enters the tokenizer).

#include <cstddef>
#include <string>
#include <string_view>

namespace subword::text {

bool valid_utf8(std::string_view s);

// Decodes the code point at s[i] and moves i past it.
char32_t next(std::string_view s, std::size_t& i);
std::size_t length_of(unsigned char lead);  // bytes of the sequence that starts with lead
void append(std::string& out, char32_t c);

bool is_whitespace(char32_t c);         // White_Space
bool is_punctuation(char32_t c);        // ASCII punctuation or a P* category
bool is_other(char32_t c);              // a C* category (control, format, unassigned, ...)
bool is_nonspacing_mark(char32_t c);    // Mn
bool is_mark(char32_t c);               // M*
bool is_numeric(char32_t c);            // N*
bool is_letter(char32_t c);             // L*
bool is_word(char32_t c);               // a regex word character: Alphabetic, M, Nd, Pc, joiners
bool is_alphanumeric(char32_t c);       // Alphabetic or N*
bool is_chinese(char32_t c);            // the CJK ideograph blocks BERT isolates

// Full lower-case mapping of one code point, without context (no final-sigma rule).
void append_lowercase(std::string& out, char32_t c);
std::string lowercase(std::string_view s);

enum class Form { nfc, nfd, nfkc, nfkd };
std::string normalize(std::string_view s, Form form);

}  // namespace subword::text
