#pragma once
// The byte-level scheme of GPT-2 style models: every byte is shown as a printable
// character, and text is first cut by GPT-2's word pattern.

#include <string>
#include <string_view>
#include <vector>

#include "pattern.hpp"

namespace subword::byte_level {

// The printable character (as UTF-8) that stands for byte b.
const std::string& char_of(unsigned char b);
std::string encode(std::string_view bytes);

// The matches of 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+ .
std::vector<Span> word_matches(std::string_view s);

}  // namespace subword::byte_level
