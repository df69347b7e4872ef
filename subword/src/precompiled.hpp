#pragma once
// The SentencePiece normalisation map a `Precompiled` normalizer carries: a double-array
// trie over UTF-8 bytes whose leaves index a table of NUL-terminated replacements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <subword/tokenizer.hpp>

namespace subword {

class Charsmap {
public:
    // blob is the decoded base64 of `precompiled_charsmap`.
    static Result<Charsmap> parse(std::string_view blob);

    // Rewrites text grapheme by grapheme as SentencePiece does.
    void normalize(std::string& text) const;

    bool empty() const { return units_.empty(); }

private:
    // The replacement of the shortest key that begins chunk, if any.
    std::optional<std::string_view> transform(std::string_view chunk) const;
    void apply_grapheme(std::string_view grapheme, std::string& out) const;

    std::vector<std::uint32_t> units_;
    std::string replacements_;
};

Result<std::string> decode_base64(std::string_view text);

}  // namespace subword
