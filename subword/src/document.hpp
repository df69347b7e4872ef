#pragma once
// Reading tokenizer.json text: a JSON tree for the small parts, and the model's large
// tables (`vocab`, `merges`) streamed straight into their final form, which keeps
// loading a big vocabulary quick.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fields.hpp"
#include "model.hpp"

namespace subword {

// Merge pairs kept in one buffer, which spares a string object per merge.
class MergeList {
public:
    void add(std::string_view a, std::string_view b) {
        auto start = static_cast<std::uint32_t>(text_.size());
        text_.append(a);
        auto middle = static_cast<std::uint32_t>(text_.size());
        text_.append(b);
        at_.push_back({start, middle, static_cast<std::uint32_t>(text_.size())});
    }
    std::size_t size() const { return at_.size(); }
    std::string_view first(std::size_t k) const { return std::string_view(text_).substr(at_[k][0], at_[k][1] - at_[k][0]); }
    std::string_view second(std::size_t k) const { return std::string_view(text_).substr(at_[k][1], at_[k][2] - at_[k][1]); }

private:
    std::string text_;
    std::vector<std::array<std::uint32_t, 3>> at_;
};

struct Tables {
    std::optional<Vocab> vocab;                                         // `vocab` as token to id
    std::optional<std::vector<std::pair<std::string, double>>> pieces;  // `vocab` as [piece, score]
    std::optional<MergeList> merges;
    std::string error;  // the first malformed entry of a table, if any
};

struct Document {
    Json tree;      // the streamed tables stand in it as empty objects or arrays
    Tables tables;
};

Result<Document> read_document(std::string_view text);

}  // namespace subword
