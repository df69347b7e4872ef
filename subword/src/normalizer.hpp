#pragma once
// Normalizers: rewrite one piece of text before it is split into words.

#include <memory>
#include <string>

#include "fields.hpp"

namespace subword {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

// Reads the file's `normalizer` value; null gives nullptr.
Result<std::unique_ptr<Normalizer>> read_normalizer(const Json& value);

}  // namespace subword
