#pragma once
// A reader of the "tokenizers" library's tokenizer.json format that encodes text pairs
// exactly as that library does. Knows nothing of notes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace subword {

template <class T>
using Result = std::expected<T, std::string>;  // the error is a readable message

struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> attention_mask;
    std::vector<std::uint32_t> type_ids;
};

// One text encoded on its own (normalised, split, looked up), before the pair's
// truncation and special tokens: a text paired with many others is encoded once.
struct Tokens {
    std::vector<std::uint32_t> ids;
};

class Tokenizer {
public:
    // A file that is not JSON, lacks what a component needs, or uses a component or
    // option this library does not know fails with a message naming it.
    static Result<Tokenizer> from_file(const std::string& path);
    static Result<Tokenizer> from_json(std::string_view text);

    // Fails on text that is not UTF-8 and where the file's truncation cannot be met.
    // Safe to call from several threads at once.
    Result<Encoding> encode_pair(std::string_view first, std::string_view second,
                                 bool add_special_tokens) const;

    // encode_pair in two steps, with the same results and errors: encode each text,
    // then truncate, post-process and pad the pair. Fails on text that is not UTF-8.
    Result<Tokens> encode_text(std::string_view text) const;
    Result<Encoding> combine_pair(const Tokens& first, const Tokens& second, bool add_special_tokens) const;

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace subword
