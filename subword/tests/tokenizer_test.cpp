// Loading and encoding failures, and robustness against damaged files. The encodings
// themselves are checked against the reference in reference_test.cpp.
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <subword/tokenizer.hpp>

namespace {

using nlohmann::json;

// A minimal WordPiece tokenizer: lowercasing BERT normaliser, BERT pre-tokenizer and
// [CLS]=1/[SEP]=2 wrapping, over a six-token vocabulary. Both failure tables patch it, and
// StaysUsableAfterAMove derives its expected ids from this vocabulary.
json small_wordpiece() {
    return json::parse(R"({
        "normalizer": {"type": "BertNormalizer", "lowercase": true},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
        "model": {"type": "WordPiece", "unk_token": "[UNK]",
                  "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "a": 3, "##b": 4, "b": 5}}
    })");
}

// A path that cannot be opened gives an empty string rather than an error, which is why
// SurvivesDamagedFiles asserts that the text is not empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LoadError {
    const char* name;
    const char* patch;  // merged into small_wordpiece(); a top-level "replace" object replaces keys whole
    const char* message;
};

// Makes gtest print only the case name when it shows a failing parameter.
void PrintTo(const LoadError& e, std::ostream* out) { *out << e.name; }

class LoadFailure : public testing::TestWithParam<LoadError> {};

// Keys under "replace" overwrite whole top-level values before the merge, and the key is then
// erased so merge_patch does not add "replace" itself as an unknown option. merge_patch merges
// nested objects and deletes keys set to null, so {"model": null} removes the model, while
// {"model": {"vocab": {"a": -3}}} changes one vocabulary entry and keeps the WordPiece type.
TEST_P(LoadFailure, NamesWhatIsWrong) {
    json file = small_wordpiece();
    json patch = json::parse(GetParam().patch);
    if (patch.contains("replace")) {
        for (const auto& [key, value] : patch["replace"].items()) file[key] = value;
        patch.erase("replace");
    }
    file.merge_patch(patch);
    auto tokenizer = subword::Tokenizer::from_json(file.dump());
    ASSERT_FALSE(tokenizer);
    EXPECT_EQ(tokenizer.error(), GetParam().message);
}

// Cases that change a model's type use replace, since a merge would keep WordPiece keys such as
// unk_token beside the new type's keys.
const LoadError load_errors[] = {
    {"unknown_top_level_key", R"({"extra": 1})", "unsupported tokenizer option `extra`"},
    {"no_model", R"({"model": null})", "tokenizer: missing `model`"},
    {"model_not_object", R"({"replace": {"model": 5}})", "the `model` must be a JSON object"},
    {"unknown_normalizer", R"({"replace": {"normalizer": {"type": "Fancy"}}})", "unsupported normalizer type `Fancy`"},
    {"unknown_pre_tokenizer", R"({"replace": {"pre_tokenizer": {"type": "X"}}})", "unsupported pre_tokenizer type `X`"},
    {"unknown_post_processor", R"({"replace": {"post_processor": {"type": "Y"}}})",
     "unsupported post_processor type `Y`"},
    {"unknown_model", R"({"replace": {"model": {"type": "Z", "vocab": {}}}})", "unsupported model type `Z`"},
    {"unknown_option", R"({"pre_tokenizer": {"foo": true}})", "unsupported pre_tokenizer `BertPreTokenizer` option `foo`"},
    {"wrong_option_kind", R"({"normalizer": {"lowercase": "yes"}})",
     "normalizer `BertNormalizer`: `lowercase` must be true or false"},
    {"missing_field", R"({"replace": {"pre_tokenizer": {"type": "Split", "behavior": "Isolated"}}})",
     "pre_tokenizer `Split`: missing `pattern`"},
    {"bad_regex", R"({"replace": {"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}}})",
     "invalid regex `(`: U_REGEX_MISMATCHED_PAREN"},
    {"unknown_behavior", R"({"replace": {"pre_tokenizer": {"type": "Punctuation", "behavior": "Sideways"}}})",
     "unsupported pre_tokenizer `Punctuation` behavior `Sideways`"},
    {"unknown_prepend_scheme",
     R"({"replace": {"pre_tokenizer": {"type": "Metaspace", "replacement": "_", "prepend_scheme": "sometimes"}}})",
     "unsupported pre_tokenizer `Metaspace` prepend_scheme `sometimes`"},
    {"negative_id", R"({"model": {"vocab": {"a": -3}}})", "model `vocab`: the id of `a` must be an unsigned 32-bit id"},
    {"vocab_not_object", R"({"model": {"vocab": "a b"}})", "model `WordPiece`: `vocab` must be an object of token to id"},
    {"merge_out_of_vocab",
     R"({"replace": {"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]}}})",
     "model `BPE`: merge token `ab` is not in the vocabulary"},
    {"malformed_merge", R"({"replace": {"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a", "a a a"]}}})",
     "model `BPE`: merge 1 must be \"a b\" or [\"a\", \"b\"]"},
    {"dropout", R"({"replace": {"model": {"type": "BPE", "dropout": 0.1, "vocab": {}, "merges": []}}})",
     "unsupported model `BPE` option `dropout`"},
    {"unigram_unk_out_of_range", R"({"replace": {"model": {"type": "Unigram", "unk_id": 5, "vocab": [["a", -1.0]]}}})",
     "model `Unigram`: `unk_id` is not in the vocabulary"},
    {"unigram_bad_entry", R"({"replace": {"model": {"type": "Unigram", "unk_id": 0, "vocab": [["a", "x"]]}}})",
     "model: `vocab` entries must be [piece, score]"},
    {"template_missing_special",
     R"({"replace": {"post_processor": {"type": "TemplateProcessing",
         "single": [{"SpecialToken": {"id": "[X]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
         "pair": [], "special_tokens": {}}}})",
     "post_processor `TemplateProcessing`: special token `[X]` is missing from `special_tokens`"},
    {"bad_base64", R"({"replace": {"normalizer": {"type": "Precompiled", "precompiled_charsmap": "%%%"}}})",
     "normalizer `Precompiled`: invalid base64 text"},
    {"short_charsmap", R"({"replace": {"normalizer": {"type": "Precompiled", "precompiled_charsmap": "/////w=="}}})",
     "normalizer `Precompiled`: precompiled_charsmap has a bad trie size"},
    {"truncation_strategy", R"({"truncation": {"max_length": 8, "strategy": "Middle"}})",
     "unsupported truncation strategy `Middle`"},
    {"padding_strategy", R"({"padding": {"strategy": "Widest"}})", "unsupported padding strategy `Widest`"},
    {"added_token_without_content", R"({"added_tokens": [{"id": 1, "special": true}]})",
     "added token: missing `content`"},
};

// Test names come from the name fields, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tokenizer, LoadFailure, testing::ValuesIn(load_errors),
                         [](const testing::TestParamInfo<LoadError>& info) { return info.param.name; });

TEST(TokenizerLoad, RejectsTextThatIsNotJson) {
    // Each text is either not JSON at all or valid JSON that is not an object, as "[1, 2]" is, so
    // either message is accepted.
    for (const char* text : {"", "{", "not json", "{\"model\": }", "[1, 2]", "{} trailing"}) {
        auto tokenizer = subword::Tokenizer::from_json(text);
        ASSERT_FALSE(tokenizer) << text;
        EXPECT_TRUE(tokenizer.error().starts_with("not valid JSON") ||
                    tokenizer.error() == "tokenizer must be a JSON object")
            << text << ": " << tokenizer.error();
    }
}

TEST(TokenizerLoad, ReportsAMissingFileWithTheSystemError) {
    auto tokenizer = subword::Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(tokenizer);
    // The message is the path, the system's text for the error and its errno value, here ENOENT,
    // which is 2.
    EXPECT_EQ(tokenizer.error(), "/nonexistent/tokenizer.json: No such file or directory (os error 2)");
}

TEST(TokenizerLoad, PrefixesErrorsInAFileWithItsPath) {
    // corpus.json is a JSON object, so it passes parsing and fails on its first key; this shows
    // the path prefix is added to errors found inside the file too.
    auto tokenizer = subword::Tokenizer::from_file(std::string(QUILLET_TEST_DATA) + "/corpus.json");
    ASSERT_FALSE(tokenizer);
    EXPECT_EQ(tokenizer.error(), std::string(QUILLET_TEST_DATA) + "/corpus.json: unsupported tokenizer option `pairs`");
}

// Every cut of a real file, and bytes overwritten at random, must fail or load cleanly.
TEST(TokenizerLoad, SurvivesDamagedFiles) {
    for (const char* name : {"wordpiece.json", "bpe-byte-level.json", "unigram-xlmr.json"}) {
        const std::string text = read_file(std::string(QUILLET_TEST_DATA) + "/tokenizers/" + name);
        ASSERT_FALSE(text.empty()) << name;
        // About 300 cuts per file: for 90,000 bytes the step is 1 + 300 = 301, and cut 0 is the
        // empty string. Every cut is shorter than the text, and no proper prefix of a JSON object
        // is complete JSON, so each must fail.
        for (std::size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 300)
            EXPECT_FALSE(subword::Tokenizer::from_json(std::string_view(text).substr(0, cut))) << name << " cut at " << cut;
        // A fixed seed makes the damage the same on every run, so a failure can be repeated.
        std::mt19937 random(42);
        for (int round = 0; round < 40; ++round) {
            std::string damaged = text;
            // Eight bytes at any positions get any value; the test only requires that loading, and
            // encoding when loading succeeds, completes.
            for (int k = 0; k < 8; ++k) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
            if (auto tokenizer = subword::Tokenizer::from_json(damaged))
                (void)tokenizer->encode_pair("Héllo, wörld! 你好 🍕", "second text", true);
        }
    }
}

// A character map whose trie points anywhere must not read outside it.
TEST(TokenizerLoad, SurvivesADamagedCharacterMap) {
    json file = json::parse(read_file(std::string(QUILLET_TEST_DATA) + "/tokenizers/unigram-xlmr.json"));
    // The first entry of the normaliser's normalizers list holds the precompiled_charsmap string.
    json& precompiled = file["normalizer"]["normalizers"][0];
    const std::string original = precompiled["precompiled_charsmap"].get<std::string>();
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        std::string damaged = original;
        // Past the four-byte size (the first 8 base64 characters), so the map still parses.
        for (int k = 0; k < 40; ++k) {
            static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // Positions run from 8 to size - 5, so 8..95 for a 100-character string; the last four
            // characters, where base64 padding sits, are kept, and only base64 letters are
            // written, so the text still decodes. The string must be longer than 12 characters for
            // the modulus to be nonzero.
            damaged[8 + random() % (damaged.size() - 12)] = alphabet[random() % 64];
        }
        precompiled["precompiled_charsmap"] = damaged;
        if (auto tokenizer = subword::Tokenizer::from_json(file.dump()))
            (void)tokenizer->encode_pair("ＦＵＬＬ ｶﾀｶﾅ e\u0301 ① text", "ﬁ ℃", true);
    }
}

// Unlike LoadError, the patch here is only merge-patched, with no replace handling.
struct EncodeError {
    const char* name;
    const char* patch;
    const char* first;
    const char* second;
    const char* message;
};

void PrintTo(const EncodeError& e, std::ostream* out) { *out << e.name; }

class EncodeFailure : public testing::TestWithParam<EncodeError> {};

TEST_P(EncodeFailure, NamesWhatIsWrong) {
    json file = small_wordpiece();
    file.merge_patch(json::parse(GetParam().patch));
    auto tokenizer = subword::Tokenizer::from_json(file.dump());
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    // Special tokens are added, so the truncation cases count three of them for a pair.
    auto encoding = tokenizer->encode_pair(GetParam().first, GetParam().second, true);
    ASSERT_FALSE(encoding);
    EXPECT_EQ(encoding.error(), GetParam().message);
}

// With three special tokens for a pair, max_length 6 leaves 3 content tokens. "a a a" and "b" need
// 4, and OnlySecond can only take from the one-token second text, so it fails. max_length 2 cannot
// hold the three specials at all.
const EncodeError encode_errors[] = {
    {"invalid_utf8", "{}", "a\xC3", "b", "the text is not valid UTF-8"},
    {"surrogate", "{}", "a", "\xED\xA0\x80", "the text is not valid UTF-8"},
    {"unknown_token_missing", R"({"model": {"unk_token": "[NOPE]"}})", "a zzz", "b",
     "WordPiece: the unknown token `[NOPE]` is not in the vocabulary"},
    // The reference aborts the process here; a truncation window needs room for its stride.
    {"stride_too_large", R"({"truncation": {"max_length": 6, "stride": 2, "strategy": "LongestFirst"}})",
     "a a a a", "b b b b", "truncation stride 2 must be less than the length 1 it truncates to"},
    {"no_room_for_special_tokens", R"({"truncation": {"max_length": 2}})", "a", "b",
     "truncation max_length 2 leaves no room for the 3 special tokens"},
    {"only_second_too_short", R"({"truncation": {"max_length": 6, "strategy": "OnlySecond"}})", "a a a", "b",
     "truncation: the sequence to truncate is too short to respect max_length 3"},
};

INSTANTIATE_TEST_SUITE_P(Tokenizer, EncodeFailure, testing::ValuesIn(encode_errors),
                         [](const testing::TestParamInfo<EncodeError>& info) { return info.param.name; });

TEST(TokenizerEncode, StaysUsableAfterAMove) {
    auto loaded = subword::Tokenizer::from_json(small_wordpiece().dump());
    ASSERT_TRUE(loaded) << loaded.error();
    // Only the moved-to object is used, checking that it keeps everything loading built.
    subword::Tokenizer moved = std::move(*loaded);
    auto encoding = moved.encode_pair("A ab", "B", true);
    ASSERT_TRUE(encoding) << encoding.error();
    // "A ab" is lowercased to "a ab": a=3, then ab splits into a=3 and ##b=4, all wrapped by
    // [CLS]=1 and [SEP]=2; "B" becomes b=5 with its own [SEP]. The second text and its [SEP] take
    // type id 1.
    EXPECT_EQ(encoding->ids, (std::vector<std::uint32_t>{1, 3, 3, 4, 2, 5, 2}));
    EXPECT_EQ(encoding->type_ids, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(encoding->attention_mask, (std::vector<std::uint32_t>(7, 1)));
}

// Plain ASCII text takes a shorter way through the BERT normaliser; it must come out as
// the Unicode rules make it, controls, case and whitespace included. A non-ASCII word
// after the text sends the same text the Unicode way.
TEST(TokenizerEncode, ReadsPlainAsciiAsTheUnicodeRulesDo) {
    auto tokenizer = subword::Tokenizer::from_file(std::string(QUILLET_TEST_DATA) + "/tokenizers/wordpiece.json");
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    // Encoding é alone gives the ids the trailing word adds, since the space before it splits it
    // off.
    const auto tail = tokenizer->encode_text("\u00e9");
    ASSERT_TRUE(tail) << tail.error();
    // The std::string constructor with a length keeps the NUL byte, where a plain literal would
    // end.
    const std::vector<std::string> texts{"Buy MILK, then call Bob!", "bell\x07ring\x0bvt\x0c\x7f del",
                                         "tab\there\r\nCRLF\x01", std::string("nul\0byte", 8), "  \x1f  ", "x"};
    for (const std::string& text : texts) {
        const auto ascii = tokenizer->encode_text(text);
        const auto unicode = tokenizer->encode_text(text + " \u00e9");
        ASSERT_TRUE(ascii && unicode) << text;
        std::vector<std::uint32_t> expected = ascii->ids;
        // The ASCII run's ids followed by é's ids are what the Unicode way must give for the same
        // text.
        expected.insert(expected.end(), tail->ids.begin(), tail->ids.end());
        EXPECT_EQ(unicode->ids, expected) << testing::PrintToString(text);
    }
}

// A processor after another one sees that one's parts: every part after the first is
// handled as the second text. Expected output made by the reference.
TEST(TokenizerEncode, ChainsPostProcessorsPartByPart) {
    const json bert = json::parse(R"({"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]})");
    const json roberta = json::parse(R"({"type": "RobertaProcessing", "sep": ["</s>", 6], "cls": ["<s>", 5],
                                         "trim_offsets": false, "add_prefix_space": false})");
    const json cls_a_sep_b = json::parse(R"({"type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                           "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}}})");
    struct Chain {
        const char* name;
        std::vector<json> processors;
        std::vector<std::uint32_t> ids, type_ids;
    };
    // For bert, bert: the first bert gives parts [1,3,3,2] and [4,4,2]; the second wraps the first
    // part as [1,1,3,3,2,2] and appends a [SEP] to the second, [4,4,2,2]. roberta, bert likewise
    // gives [1,5,3,3,6,2] and [6,4,4,6,2].
    const std::vector<Chain> chains{
        {"bert, bert", {bert, bert}, {1, 1, 3, 3, 2, 2, 4, 4, 2, 2}, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
        {"roberta, bert", {roberta, bert}, {1, 5, 3, 3, 6, 2, 6, 4, 4, 6, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"template, bert", {cls_a_sep_b, bert}, {1, 1, 2, 3, 3, 2, 2, 2, 4, 4, 2}, {0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1}},
        {"template, roberta", {cls_a_sep_b, roberta}, {5, 1, 6, 6, 3, 3, 6, 6, 2, 6, 6, 4, 4, 6},
         std::vector<std::uint32_t>(14, 0)},
    };
    for (const Chain& chain : chains) {
        json file = json::parse(R"({
            "pre_tokenizer": {"type": "WhitespaceSplit"},
            "model": {"type": "WordLevel", "unk_token": "[UNK]",
                      "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "a": 3, "b": 4, "<s>": 5, "</s>": 6}}
        })");
        // The Sequence processor runs the listed processors in order, each on the previous one's
        // output.
        file["post_processor"] = {{"type", "Sequence"}, {"processors", chain.processors}};
        auto tokenizer = subword::Tokenizer::from_json(file.dump());
        ASSERT_TRUE(tokenizer) << chain.name << ": " << tokenizer.error();
        auto encoding = tokenizer->encode_pair("a a", "b b", true);
        ASSERT_TRUE(encoding) << chain.name << ": " << encoding.error();
        EXPECT_EQ(encoding->ids, chain.ids) << chain.name;
        EXPECT_EQ(encoding->type_ids, chain.type_ids) << chain.name;
    }
}

}  // namespace

namespace {

// The BPE word cache and the grapheme breaker are shared or per thread; results must not
// depend on which thread encodes.
TEST(TokenizerEncode, GivesTheSameIdsFromSeveralThreads) {
    for (const char* name : {"bpe-byte-level.json", "unigram-xlmr.json"}) {
        auto tokenizer = subword::Tokenizer::from_file(std::string(QUILLET_TEST_DATA) + "/tokenizers/" + name);
        ASSERT_TRUE(tokenizer) << tokenizer.error();
        std::vector<std::string> texts;
        for (int i = 0; i < 200; ++i) texts.push_back("word" + std::to_string(i % 37) + " café ｶﾀ " + std::to_string(i));
        std::vector<std::vector<std::uint32_t>> expected;
        // Reference ids come from a single thread, before any other thread starts.
        for (const auto& t : texts) expected.push_back(tokenizer->encode_pair(t, "second", true)->ids);
        // One counter per thread, so no two threads write the same element.
        std::vector<int> mismatches(4, 0);
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; ++k) {
            threads.emplace_back([&, k] {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Thread k starts 50 texts further on, so the threads encode different texts
                    // at the same moment. The i % 37 in the texts repeats words, so cached entries
                    // are reused across threads.
                    auto e = tokenizer->encode_pair(texts[(i + 50 * k) % texts.size()], "second", true);
                    if (!e || e->ids != expected[(i + 50 * k) % texts.size()]) ++mismatches[k];
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(mismatches, std::vector<int>(4, 0)) << name;
    }
}

}  // namespace
