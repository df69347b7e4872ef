/*
 * Chooses and builds the model that turns a word into ids. read_model takes the kind from `type`,
 * or guesses it from which keys exist when `type` is absent, wraps the object in Fields, marks
 * `type` read and hands it to the reader for that kind. The readers take the vocabulary streamed
 * into Tables rather than from the JSON tree, then call finish so that unknown options fail the
 * load. WordLevel maps each whole word to a single id.
 */
#include "model.hpp"

#include "document.hpp"

namespace subword {

namespace {

class WordLevel final : public Model {
public:
    WordLevel(Vocab vocab, std::string unk) : vocab_(std::move(vocab)), unk_(std::move(unk)) {}

    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        // The unknown token is looked up on every miss, so a file whose unk_token is not in the
        // vocabulary still loads and fails only when an unseen word arrives.
        auto id = find_id(vocab_, word);
        if (!id) id = find_id(vocab_, unk_);
        if (!id) return std::unexpected("WordLevel: the unknown token `" + unk_ + "` is not in the vocabulary");
        ids.push_back(*id);
        return {};
    }
    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
    std::size_t vocab_size() const override { return vocab_.size(); }

private:
    Vocab vocab_;
    std::string unk_;
};

Result<ModelPtr> read_word_level(Fields& f, Tables& tables) {
    auto vocab = read_vocab(f, tables);
    if (!vocab) return std::unexpected(vocab.error());
    auto unk = f.string("unk_token");
    if (!unk) return std::unexpected(unk.error());
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return ModelPtr(std::make_unique<WordLevel>(std::move(*vocab), std::move(*unk)));
}

// Files written by old releases leave out the model's type; its fields tell it.
std::string guess_type(const Json& value) {
    // The checks run in this order, so an object with `merges` is BPE even if it also carries
    // WordPiece keys, and an object-valued `vocab` with none of these keys is WordLevel.
    if (value.contains("merges")) return "BPE";
    if (value.contains("max_input_chars_per_word") || value.contains("continuing_subword_prefix")) return "WordPiece";
    if (value.contains("vocab") && value["vocab"].is_array()) return "Unigram";
    return "WordLevel";
}

}  // namespace

std::optional<std::uint32_t> find_id(const Vocab& vocab, std::string_view token) {
    auto it = vocab.find(token);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
}

Result<Vocab> read_vocab(Fields& f, Tables& tables) {
    // require marks `vocab` read for finish; the entries themselves come from tables, not from
    // this tree value.
    if (auto raw = f.require("vocab"); !raw) return std::unexpected(raw.error());
    if (!tables.vocab) return std::unexpected(f.error("`vocab` must be an object of token to id"));
    // A malformed entry met while streaming is reported only here, when a model asks for the
    // vocabulary.
    if (!tables.error.empty()) return std::unexpected(tables.error);
    // Moves the map out and leaves tables.vocab moved-from, so only one reader per load can take
    // it.
    return std::move(*tables.vocab);
}

Result<ModelPtr> read_model(const Json& value, Tables& tables) {
    if (!value.is_object()) return std::unexpected("the `model` must be a JSON object");
    std::string type;
    if (value.contains("type")) {
        if (!value["type"].is_string()) return std::unexpected("model: `type` must be a string");
        type = value["type"].get<std::string>();
    } else {
        type = guess_type(value);
    }
    auto fields = Fields::of(value, "model `" + type + "`");
    if (!fields) return std::unexpected(fields.error());
    // Marks `type` read, whether or not the key exists, so finish does not reject it.
    fields->find("type");
    if (type == "WordPiece") return read_wordpiece(*fields, tables);
    if (type == "BPE") return read_bpe(*fields, tables);
    if (type == "Unigram") return read_unigram(*fields, tables);
    if (type == "WordLevel") return read_word_level(*fields, tables);
    return std::unexpected("unsupported model type `" + type + "`");
}

}  // namespace subword
