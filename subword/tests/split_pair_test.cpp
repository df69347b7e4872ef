// Encoding each text once and combining the encodings must give exactly what
// encode_pair gives, for every reference case and corpus pair, errors included; each
// text's tokens are reused across every pair it is in, so a combine that changed its
// inputs would show.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <subword/tokenizer.hpp>

namespace {

using nlohmann::json;

json read_json(const std::string& relative) {
    std::ifstream in(std::string(QUILLET_TEST_DATA) + "/" + relative);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
}

// The case's tokenizer file as the reference test builds it.
json tokenizer_file(const json& recipe) {
    json file = read_json(recipe["tokenizer"].get<std::string>());
    if (recipe.value("merges_as_pairs", false)) {
        for (json& merge : file["model"]["merges"]) {
            auto text = merge.get<std::string>();
            auto space = text.find(' ');
            merge = json::array({text.substr(0, space), text.substr(space + 1)});
        }
    }
    if (recipe.contains("replace"))
        for (const auto& [key, value] : recipe["replace"].items()) file[key] = value;
    if (recipe.contains("patch")) file.merge_patch(recipe["patch"]);
    return file;
}

json outcome(const subword::Result<subword::Encoding>& e) {
    if (!e) return {{"error", e.error()}};
    return {{"ids", e->ids}, {"attention_mask", e->attention_mask}, {"type_ids", e->type_ids}};
}

TEST(SplitPair, CombiningEncodedTextsMatchesEncodePairOnEveryReferenceCase) {
    const json pairs = read_json("corpus.json")["pairs"];
    const json expected = read_json("expected.json");
    std::size_t compared = 0;
    for (const json& recipe : expected["cases"]) {
        SCOPED_TRACE(recipe["name"].get<std::string>());
        auto tokenizer = subword::Tokenizer::from_json(tokenizer_file(recipe).dump());
        ASSERT_TRUE(tokenizer) << tokenizer.error();
        const bool add_special = recipe.value("add_special_tokens", true);
        std::map<std::string, subword::Result<subword::Tokens>> encoded;
        for (const json& pair : pairs)
            for (const json& text : pair)
                encoded.try_emplace(text.get<std::string>(), tokenizer->encode_text(text.get<std::string>()));
        // Every first text with every second text, not only the corpus pairs.
        for (const json& a : pairs) {
            for (const json& b : pairs) {
                const auto first = a[0].get<std::string>();
                const auto second = b[1].get<std::string>();
                const auto& x = encoded.at(first);
                const auto& y = encoded.at(second);
                subword::Result<subword::Encoding> split =
                    !x ? std::unexpected(x.error())
                       : !y ? std::unexpected(y.error()) : tokenizer->combine_pair(*x, *y, add_special);
                ASSERT_EQ(outcome(split), outcome(tokenizer->encode_pair(first, second, add_special)))
                    << json::array({first, second}).dump();
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0u);
}

}  // namespace
