/*
 * Implements WordPiece. Each word is cut from the left, taking at each step the longest vocabulary
 * entry, and entries after the first are looked up with the continuation prefix in front. If some
 * position has no match, or the word has more characters than the limit, the word's ids are
 * replaced by the single unknown token. read_wordpiece fills the defaults "[UNK]", "##" and 100
 * characters.
 */
#include "model.hpp"
#include "text.hpp"

namespace subword {

namespace {

// Greedy longest-match-first over the vocabulary; a word with any unmatched rest is unknown.
class WordPiece final : public Model {
public:
    WordPiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
        : vocab_(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        std::size_t chars = 0;
        // Counts code points by counting the bytes that are not UTF-8 continuation bytes of the
        // form 10xxxxxx.
        for (char c : word) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (chars > max_chars_) return push_unknown(ids);
        std::size_t first_new = ids.size();
        std::string candidate;
        // Example: with the entries "un", "##aff" and "##able", "unaffable" becomes un, ##aff,
        // ##able.
        for (std::size_t start = 0; start < word.size();) {
            std::size_t end = word.size();
            std::optional<std::uint32_t> found;
            while (start < end) {
                std::string_view piece = word.substr(start, end - start);
                // Only pieces after the first carry the prefix. candidate is reused across tries
                // so it keeps its buffer.
                if (start > 0) {
                    candidate.assign(prefix_);
                    candidate.append(piece);
                    found = find_id(vocab_, candidate);
                } else {
                    found = find_id(vocab_, piece);
                }
                if (found) break;
                // Shrinks the piece by one whole code point, skipping back over continuation
                // bytes, so no piece ends inside a character.
                do --end;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
            }
            if (!found) {
                // Drops only the ids already added for this word, so ids from earlier words stay.
                ids.resize(first_new);
                return push_unknown(ids);
            }
            ids.push_back(*found);
            start = end;
        }
        return {};
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
    std::size_t vocab_size() const override { return vocab_.size(); }

private:
    // An unknown token missing from the vocabulary is caught only here, when a word first needs
    // it, not when the model is loaded.
    Status push_unknown(std::vector<std::uint32_t>& ids) const {
        auto unk = find_id(vocab_, unk_);
        if (!unk) return std::unexpected("WordPiece: the unknown token `" + unk_ + "` is not in the vocabulary");
        ids.push_back(*unk);
        return {};
    }

    Vocab vocab_;
    std::string unk_;
    std::string prefix_;
    std::size_t max_chars_;
};

}  // namespace

// Each optional key keeps its default when absent; if present it must have the right type. The
// vocabulary comes from read_vocab using the tables parsed with the document.
Result<ModelPtr> read_wordpiece(Fields& f, Tables& tables) {
    auto vocab = read_vocab(f, tables);
    if (!vocab) return std::unexpected(vocab.error());
    std::string unk = "[UNK]";
    if (f.find("unk_token") != nullptr) {
        auto given = f.string("unk_token");
        if (!given) return std::unexpected(given.error());
        unk = std::move(*given);
    }
    std::string prefix = "##";
    if (f.find("continuing_subword_prefix") != nullptr) {
        auto given = f.string("continuing_subword_prefix");
        if (!given) return std::unexpected(given.error());
        prefix = std::move(*given);
    }
    std::uint64_t max_chars = 100;
    if (f.find("max_input_chars_per_word") != nullptr) {
        auto given = f.count("max_input_chars_per_word");
        if (!given) return std::unexpected(given.error());
        max_chars = *given;
    }
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return ModelPtr(std::make_unique<WordPiece>(std::move(*vocab), std::move(unk), std::move(prefix), max_chars));
}

}  // namespace subword
