/*
 * Implements the Unigram model: pieces with log-probability scores, a byte trie that finds the
 * pieces starting at a position, and a Viterbi search over byte positions that picks the
 * highest-scoring split. tokenize asks segment for the best split, then maps each piece to its
 * vocabulary id. A piece with no id is turned into per-byte tokens when byte fallback is on and
 * they all exist, and otherwise into the unknown id. Neighbouring unknown characters are merged
 * into one piece before that lookup. read_unigram builds the model from the config fields and from
 * the piece table parsed earlier with the document.
 */
#include <cstdio>
#include <limits>

#include "document.hpp"
#include "model.hpp"
#include "text.hpp"

namespace subword {

namespace {

// A byte trie over the pieces, for finding every piece that begins at a position.
class PieceTrie {
public:
    // Node 0 is the root. Each new byte edge creates a node whose index is the current size of
    // ends_, so ends_ grows in step with the node count. Inserting the same piece again overwrites
    // its id, and an empty piece marks the root, which prefixes never reports.
    void insert(std::string_view piece, std::uint32_t id) {
        std::uint32_t node = 0;
        for (char c : piece) {
            auto key = edge_key(node, c);
            auto it = edges_.find(key);
            if (it == edges_.end()) {
                it = edges_.emplace(key, static_cast<std::uint32_t>(ends_.size())).first;
                ends_.push_back(none);
            }
            node = it->second;
        }
        ends_[node] = id;
    }

    // Calls visit(length, id) for each piece that is a prefix of s, shortest first.
    template <class Visit>
    void prefixes(std::string_view s, Visit&& visit) const {
        // Walks one edge per byte of s and stops at the first byte with no edge. A match is
        // reported only after at least one byte has been consumed.
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto it = edges_.find(edge_key(node, s[i]));
            if (it == edges_.end()) return;
            node = it->second;
            if (ends_[node] != none) visit(i + 1, ends_[node]);
        }
    }

private:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    // The node index takes the bits above the low 8 and the byte takes the low 8, so each (node,
    // byte) pair has its own key.
    static std::uint64_t edge_key(std::uint32_t node, char c) {
        return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
    }
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<std::uint32_t> ends_{none};
};

// Viterbi segmentation over the pieces' log probabilities; runs of unknown characters
// become one unknown piece.
class Unigram final : public Model {
public:
    // When a piece string appears more than once, ids_ keeps the last id, and the trie is built
    // from ids_, so each string maps to one id. An unknown character scores 10 below the lowest
    // piece score, so any known piece covering it wins.
    Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback)
        : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
        ids_.reserve(pieces_.size());
        double min_score = std::numeric_limits<double>::max();
        for (std::size_t id = 0; id < pieces_.size(); ++id) {
            ids_.insert_or_assign(pieces_[id].first, static_cast<std::uint32_t>(id));
            min_score = std::min(min_score, pieces_[id].second);
        }
        for (const auto& [piece, id] : ids_) trie_.insert(piece, id);
        unk_score_ = min_score - 10.0;
    }

    // Each piece from segment is looked up whole. A merged run of unknown characters usually has
    // no id, so it goes to byte fallback or to the unknown id.
    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        auto pieces = segment(word);
        if (!pieces) return std::unexpected(pieces.error());
        for (std::string_view piece : *pieces) {
            if (auto id = find_id(ids_, piece)) {
                ids.push_back(*id);
                continue;
            }
            if (byte_fallback_ && push_bytes(piece, ids)) continue;
            if (!unk_id_) return std::unexpected("Unigram: the text has an unknown piece and the model has no `unk_id`");
            ids.push_back(*unk_id_);
        }
        return {};
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_id(ids_, token); }
    std::size_t vocab_size() const override { return pieces_.size(); }

private:
    // best[i] is the best path ending at byte i: the id of its last piece, its total score, and
    // where that piece starts. starts_at stays npos until some path reaches that position.
    struct Node {
        std::uint32_t id = 0;
        double score = 0.0;
        std::size_t starts_at = npos;
    };
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    // Moves one UTF-8 character at a time, so each character boundary gets a node. Either a piece
    // covering exactly that character or the unknown id is always placed there, which is why the
    // backtrace from s.size() can reach 0. An empty s yields no pieces.
    Result<std::vector<std::string_view>> segment(std::string_view s) const {
        std::vector<Node> best(s.size() + 1);
        for (std::size_t start = 0; start < s.size();) {
            double till_here = best[start].score;
            std::size_t char_len = text::length_of(static_cast<unsigned char>(s[start]));
            bool has_single = false;
            trie_.prefixes(s.substr(start), [&](std::size_t len, std::uint32_t id) {
                Node& target = best[start + len];
                double candidate = pieces_[id].second + till_here;
                // A target is filled if it is still empty or if the new path scores higher; on a
                // tie the earlier, shorter piece stays.
                if (target.starts_at == npos || candidate > target.score) target = {id, candidate, start};
                has_single = has_single || len == char_len;
            });
            // Without a piece that spans exactly this character, the unknown id covers it. This
            // fails as soon as such a character is found if the model has no unk_id.
            if (!has_single) {
                if (!unk_id_) return std::unexpected("Unigram: the text has an unknown piece and the model has no `unk_id`");
                Node& target = best[start + char_len];
                double candidate = unk_score_ + till_here;
                if (target.starts_at == npos || candidate > target.score) target = {*unk_id_, candidate, start};
            }
            start += char_len;
        }
        std::vector<std::string_view> pieces;
        std::size_t unknown_from = npos;
        std::size_t unknown_to = npos;
        // Walks best from the end back to 0. Consecutive nodes whose id equals unk_id are merged
        // into one span. Example: if "x" and "y" are unknown and "z" is a piece, "xyz" yields "xy"
        // then "z". With no unk_id the comparison never matches.
        for (std::size_t end = s.size(); end > 0;) {
            const Node& node = best[end];
            if (node.id == unk_id_) {
                if (unknown_to == npos) unknown_to = end;
                unknown_from = node.starts_at;
            } else {
                if (unknown_to != npos) pieces.push_back(s.substr(unknown_from, unknown_to - unknown_from));
                unknown_to = npos;
                pieces.push_back(s.substr(node.starts_at, end - node.starts_at));
            }
            end = node.starts_at;
        }
        if (unknown_to != npos) pieces.push_back(s.substr(unknown_from, unknown_to - unknown_from));
        // Pieces were collected from last to first, so they are reversed into text order.
        std::reverse(pieces.begin(), pieces.end());
        return pieces;
    }

    // Maps each byte to a token named like "<0xC3>". If any byte has no such token, the ids added
    // for this piece are removed and false is returned, so byte fallback adds ids for the whole
    // piece or for none of it. name holds the six characters plus the terminator.
    bool push_bytes(std::string_view piece, std::vector<std::uint32_t>& ids) const {
        std::size_t first = ids.size();
        char name[8];
        for (char c : piece) {
            std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
            auto id = find_id(ids_, name);
            if (!id) {
                ids.resize(first);
                return false;
            }
            ids.push_back(*id);
        }
        return true;
    }

    std::vector<std::pair<std::string, double>> pieces_;
    Vocab ids_;
    PieceTrie trie_;
    std::optional<std::uint32_t> unk_id_;
    bool byte_fallback_;
    double unk_score_ = 0.0;
};

}  // namespace

// vocab must be present, but its pieces come from tables, which read_document filled, and a table
// error found there is reported here. unk_id may be absent or null; otherwise it must index a
// piece. byte_fallback defaults to false.
Result<ModelPtr> read_unigram(Fields& f, Tables& tables) {
    if (auto raw = f.require("vocab"); !raw) return std::unexpected(raw.error());
    if (!tables.pieces) return std::unexpected(f.error("`vocab` must be an array of [piece, score]"));
    if (!tables.error.empty()) return std::unexpected(tables.error);
    std::vector<std::pair<std::string, double>> pieces = std::move(*tables.pieces);
    std::optional<std::uint32_t> unk_id;
    if (const Json* v = f.find("unk_id"); v != nullptr && !v->is_null()) {
        auto id = read_id(*v, f.what() + ": `unk_id`");
        if (!id) return std::unexpected(id.error());
        if (*id >= pieces.size()) return std::unexpected(f.error("`unk_id` is not in the vocabulary"));
        unk_id = *id;
    }
    auto fallback = f.boolean("byte_fallback", false);
    if (!fallback) return std::unexpected(fallback.error());
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return ModelPtr(std::make_unique<Unigram>(std::move(pieces), unk_id, *fallback));
}

}  // namespace subword
