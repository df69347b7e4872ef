#pragma once
// The file's `added_tokens`: texts that are cut out of the input whole, before the
// normalizer (or, for normalised ones, right after it), and given their own ids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fields.hpp"
#include "model.hpp"
#include "normalizer.hpp"

namespace subword {

struct Piece {
    std::string text;
    bool at_start = false;                // begins where the sequence's original text begins
    std::optional<std::uint32_t> id;      // set when the piece is an added token
};

class AddedVocabulary {
public:
    // Ids come from the model's vocabulary when it has the token, else follow its end,
    // whatever the file says, as the reference assigns them.
    static Result<AddedVocabulary> read(const Json& list, const Model& model, const Normalizer* normalizer);

    // Cuts sequence into added tokens and normalised rest pieces (empty pieces left out).
    std::vector<Piece> extract(std::string_view sequence, const Normalizer* normalizer) const;

    std::optional<std::uint32_t> token_to_id(std::string_view content) const;

private:
    struct Token {
        std::string content;
        bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
    };
    // Finds the leftmost, then longest, of a set of strings.
    class Matcher {
    public:
        void add(std::string_view pattern, std::uint32_t id);
        // The match that starts first at or after from: (start, end, id).
        std::optional<std::tuple<std::size_t, std::size_t, std::uint32_t>> find(std::string_view s, std::size_t from) const;
        bool empty() const { return nodes_.size() == 1; }

    private:
        struct Node {
            std::unordered_map<unsigned char, std::uint32_t> next;
            std::optional<std::uint32_t> id;
        };
        std::vector<Node> nodes_{1};
    };

    void split(const Piece& piece, const Matcher& matcher, std::vector<Piece>& out) const;

    std::vector<Token> tokens_;                          // by first appearance
    std::unordered_map<std::uint32_t, Token> by_id_;     // the flags that apply to a match
    Vocab ids_;
    Matcher raw_;
    Matcher normalized_;
};

}  // namespace subword
