// tokenize-pair TOKENIZER_JSON FIRST SECOND: prints the pair's encoding as one JSON line.
#include <cstdio>
#include <string>
#include <vector>

#include <subword/tokenizer.hpp>

namespace {

// Writes one JSON member such as "ids":[1,2], and leaves out the trailing comma when last is true,
// so the three calls in main build one valid object.
void print_list(const char* name, const std::vector<std::uint32_t>& values, bool last) {
    std::printf("\"%s\":[", name);
    for (std::size_t i = 0; i < values.size(); ++i) std::printf(i == 0 ? "%u" : ",%u", values[i]);
    std::printf(last ? "]" : "],");
}

}  // namespace

// Exits 2 on a wrong argument count and 1 when loading or encoding fails, with the message on
// stderr; the encoding always adds special tokens.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tokenize-pair TOKENIZER_JSON FIRST SECOND\n");
        return 2;
    }
    auto tokenizer = subword::Tokenizer::from_file(argv[1]);
    if (!tokenizer) {
        std::fprintf(stderr, "tokenize-pair: %s\n", tokenizer.error().c_str());
        return 1;
    }
    auto encoding = tokenizer->encode_pair(argv[2], argv[3], true);
    if (!encoding) {
        std::fprintf(stderr, "tokenize-pair: %s\n", encoding.error().c_str());
        return 1;
    }
    std::printf("{");
    print_list("ids", encoding->ids, false);
    print_list("attention_mask", encoding->attention_mask, false);
    print_list("type_ids", encoding->type_ids, true);
    std::printf("}\n");
    return 0;
}
