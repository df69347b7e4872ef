/*
 * Reads the added tokens into an id map and two byte tries, then cuts input text around their
 * matches. read must run first: it fills ids_, by_id_ and tokens_, and builds raw_ from the tokens
 * matched on the original text and normalized_ from those whose patterns go through the
 * normalizer. extract then runs split twice, and split takes each match's flags from by_id_.
 */
#include "added_vocabulary.hpp"

#include <algorithm>

#include "text.hpp"

namespace subword {

namespace {

// Steps back from the last byte over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the
// last code point, then asks text::is_word about that character.
bool ends_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return text::is_word(text::next(s, start));
}

bool starts_with_word(std::string_view s) {
    std::size_t i = 0;
    return !s.empty() && text::is_word(text::next(s, i));
}

// Where the white space at the end of s begins.
std::size_t trailing_space_start(std::string_view s) {
    // Records the offset just past each non-white character, so the result is where the trailing
    // white space starts, or 0 when s is all white space; for "ab  " it returns 2.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (!text::is_whitespace(text::next(s, i))) end = i;
    }
    return end;
}

// How many bytes of white space s begins with.
std::size_t leading_space_length(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t first = i;
        if (!text::is_whitespace(text::next(s, i))) return first;
    }
    return s.size();
}

}  // namespace

// Builds a byte trie from root node 0. An empty pattern is ignored, because the root never holds
// an id and empty() relies on the root being the only node.
void AddedVocabulary::Matcher::add(std::string_view pattern, std::uint32_t id) {
    if (pattern.empty()) return;
    std::uint32_t node = 0;
    for (char ch : pattern) {
        auto c = static_cast<unsigned char>(ch);
        auto it = nodes_[node].next.find(c);
        if (it == nodes_[node].next.end()) {
            // The edge is stored in the parent before nodes_ grows, so nodes_[node] is not touched
            // after emplace_back may have moved the vector.
            auto made = static_cast<std::uint32_t>(nodes_.size());
            nodes_[node].next.emplace(c, made);
            nodes_.emplace_back();
            node = made;
        } else {
            node = it->second;
        }
    }
    if (!nodes_[node].id) nodes_[node].id = id;  // the first of equal patterns wins
}

// Tries each start in turn and walks the trie as far as the bytes allow, keeping the last node
// that ends a pattern. The first start with any match wins: with "ab" and "abc" added and s =
// "xabcd", it returns (1, 4, id of "abc").
std::optional<std::tuple<std::size_t, std::size_t, std::uint32_t>> AddedVocabulary::Matcher::find(
    std::string_view s, std::size_t from) const {
    if (empty()) return std::nullopt;
    for (std::size_t start = from; start < s.size(); ++start) {
        std::uint32_t node = 0;
        std::optional<std::pair<std::size_t, std::uint32_t>> longest;
        for (std::size_t i = start; i < s.size(); ++i) {
            auto it = nodes_[node].next.find(static_cast<unsigned char>(s[i]));
            if (it == nodes_[node].next.end()) break;
            node = it->second;
            if (nodes_[node].id) longest = std::pair{i + 1, *nodes_[node].id};
        }
        if (longest) return std::tuple{start, longest->first, longest->second};
    }
    return std::nullopt;
}

// A null list gives an empty vocabulary, and any item with bad fields fails the whole read. The
// `id` field is only checked as an id and is never used.
Result<AddedVocabulary> AddedVocabulary::read(const Json& list, const Model& model, const Normalizer* normalizer) {
    AddedVocabulary v;
    if (list.is_null()) return v;
    if (!list.is_array()) return std::unexpected("`added_tokens` must be an array");
    std::vector<std::pair<Token, std::uint32_t>> assigned;
    std::optional<std::uint32_t> highest;
    for (const Json& item : list) {
        auto f = Fields::of(item, "added token");
        if (!f) return std::unexpected(f.error());
        Token t;
        auto content = f->string("content");
        if (!content) return std::unexpected(content.error());
        t.content = std::move(*content);
        for (auto [key, flag, fallback] : {std::tuple{"single_word", &t.single_word, false},
                                           std::tuple{"lstrip", &t.lstrip, false}, std::tuple{"rstrip", &t.rstrip, false},
                                           std::tuple{"normalized", &t.normalized, true},
                                           std::tuple{"special", &t.special, false}}) {
            auto value = f->boolean(key, fallback);
            if (!value) return std::unexpected(value.error());
            *flag = *value;
        }
        if (const Json* id = f->find("id"); id != nullptr) {
            if (auto checked = read_id(*id, "added token `" + t.content + "`: `id`"); !checked)
                return std::unexpected(checked.error());
        }
        if (auto done = f->finish(); !done) return std::unexpected(done.error());
        if (t.content.empty()) continue;
        // A content seen earlier keeps its id; otherwise the model's id is used, and only then a
        // new one.
        std::optional<std::uint32_t> id = v.token_to_id(t.content);
        if (!id) id = model.token_to_id(t.content);
        if (!id) {
            auto size = static_cast<std::uint32_t>(model.vocab_size());
            // With vocab_size 100, the first new token gets 100 and the next gets 101. If only a
            // model token with id 5 came before, 5 is below 100, so the new token still gets 100.
            id = (!highest) ? size : (*highest >= size || size == 0) ? *highest + 1 : size;
        }
        highest = highest ? std::max(*highest, *id) : *id;
        // For a repeated content, ids_ and by_id_ take the later item, while tokens_ keeps the
        // first item in its first position.
        bool known = v.ids_.contains(t.content);
        v.ids_.insert_or_assign(t.content, *id);
        v.by_id_.insert_or_assign(*id, t);
        if (!known) v.tokens_.push_back(t);
    }
    // Special tokens are matched before the others when two are equal.
    std::stable_partition(v.tokens_.begin(), v.tokens_.end(), [](const Token& t) { return t.special; });
    for (const Token& t : v.tokens_) {
        std::uint32_t id = v.ids_.at(t.content);
        if (!t.normalized) {
            v.raw_.add(t.content, id);
        } else {
            std::string pattern = t.content;
            if (normalizer != nullptr) normalizer->normalize(pattern);
            v.normalized_.add(pattern, id);
        }
    }
    return v;
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
    return find_id(ids_, content);
}

// Emits the text between matches as pieces without an id and each accepted match as a piece with
// its id; done marks the end of what has been emitted. Only a piece that starts at offset 0 of an
// at_start piece keeps that mark.
void AddedVocabulary::split(const Piece& piece, const Matcher& matcher, std::vector<Piece>& out) const {
    std::string_view s = piece.text;
    std::size_t done = 0;
    auto emit = [&](std::size_t first, std::size_t last, std::optional<std::uint32_t> id) {
        if (first < last) out.push_back({std::string(s.substr(first, last - first)), piece.at_start && first == 0, id});
    };
    for (std::size_t from = 0; auto found = matcher.find(s, from);) {
        auto [start, stop, id] = *found;
        // The search resumes after the match even when the match is rejected below, so shorter
        // matches inside a rejected one are never tried.
        from = stop;
        const Token& t = by_id_.at(id);
        if (t.single_word) {
            bool space_before = start == 0 || !ends_with_word(s.substr(0, start));
            bool space_after = stop == s.size() || !starts_with_word(s.substr(stop));
            if (!space_before || !space_after) continue;
        }
        // lstrip pulls the start back over the white space before the match, but never before
        // done, so no text is emitted twice; rstrip pushes the end over the white space after it.
        if (t.lstrip) start = std::max(trailing_space_start(s.substr(0, start)), done);
        if (t.rstrip) stop += leading_space_length(s.substr(stop));
        emit(done, start, std::nullopt);
        emit(start, stop, id);
        done = stop;
    }
    emit(done, s.size(), std::nullopt);
}

// Tokens with normalized false are cut from the untouched sequence first. Every other piece is
// then normalised in place and searched for the normalised tokens, while pieces that were matched
// pass through unchanged.
std::vector<Piece> AddedVocabulary::extract(std::string_view sequence, const Normalizer* normalizer) const {
    std::vector<Piece> raw;
    split(Piece{std::string(sequence), true, std::nullopt}, raw_, raw);
    std::vector<Piece> out;
    out.reserve(raw.size());
    for (Piece& piece : raw) {
        if (piece.id) {
            out.push_back(std::move(piece));
            continue;
        }
        if (normalizer != nullptr) normalizer->normalize(piece.text);
        split(piece, normalized_, out);
    }
    return out;
}

}  // namespace subword
