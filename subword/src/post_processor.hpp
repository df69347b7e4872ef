#pragma once
// Post-processors: place the special tokens around the encoded sequences and give
// each position its type id.

#include <cstdint>
#include <memory>
#include <vector>

#include "fields.hpp"

namespace subword {

struct Sequence {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
};

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // How many special tokens process adds.
    virtual std::size_t added_tokens(bool pair) const = 0;
    // Turns the one or two encoded sequences into the parts that are joined, in order.
    virtual std::vector<Sequence> process(std::vector<Sequence> parts, bool add_special_tokens) const = 0;
};

// Reads the file's `post_processor` value; null gives nullptr.
Result<std::unique_ptr<PostProcessor>> read_post_processor(const Json& value);

}  // namespace subword
