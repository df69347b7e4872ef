#pragma once
// Models: turn one pre-tokenised word into vocabulary ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fields.hpp"

namespace subword {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

class Model {
public:
    virtual ~Model() = default;
    // Appends the ids of word (not empty) to ids.
    virtual Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::size_t vocab_size() const = 0;
};

using ModelPtr = std::unique_ptr<Model>;

struct Tables;

// Reads the file's `model` value; its large tables were streamed into tables.
Result<ModelPtr> read_model(const Json& value, Tables& tables);

// The readers of each kind; f has its `type` read already.
Result<ModelPtr> read_wordpiece(Fields& f, Tables& tables);
Result<ModelPtr> read_bpe(Fields& f, Tables& tables);
Result<ModelPtr> read_unigram(Fields& f, Tables& tables);
Result<Vocab> read_vocab(Fields& f, Tables& tables);  // `vocab` as an object of token to id

std::optional<std::uint32_t> find_id(const Vocab& vocab, std::string_view token);

}  // namespace subword
