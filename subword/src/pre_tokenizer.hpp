#pragma once
// Pre-tokenizers: cut one normalised piece of text into the words the model sees.

#include <memory>
#include <string>
#include <vector>

#include "fields.hpp"

namespace subword {

struct Word {
    std::string text;
    bool at_start = false;  // begins where its sequence's original text begins
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Appends the non-empty words that word splits into to out.
    virtual void split(const Word& word, std::vector<Word>& out) const = 0;
};

// Reads the file's `pre_tokenizer` value; null gives nullptr.
Result<std::unique_ptr<PreTokenizer>> read_pre_tokenizer(const Json& value);

}  // namespace subword
