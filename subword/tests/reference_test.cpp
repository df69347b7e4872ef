// Every case of data/expected.json: a tokenizer file (with the case's components
// replaced and options merged in) must encode each corpus pair exactly as the reference library did.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <subword/tokenizer.hpp>

namespace {

using nlohmann::json;

// Paths are relative to the QUILLET_TEST_DATA directory. Parsing throws if the file cannot be
// parsed, and that fails the test.
json read_json(const std::string& relative) {
    std::ifstream in(std::string(QUILLET_TEST_DATA) + "/" + relative);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
}

// name labels the case in test output. recipe is the case's whole JSON object: tokenizer file,
// edits, options and expected results.
struct Case {
    std::string name;
    json recipe;
};

// Lets gtest print a parameter as its name instead of a byte dump.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> load_cases() {
    std::vector<Case> cases;
    const json expected = read_json("expected.json");
    for (const json& c : expected["cases"]) cases.push_back({c["name"].get<std::string>(), c});
    return cases;
}

std::string show(const std::vector<std::uint32_t>& v) { return json(v).dump(); }

class ReferenceCase : public testing::TestWithParam<Case> {};

// Applies the recipe in order: turn "a b" merge strings into [a, b] pairs by splitting at the
// first space, replace whole top-level keys, then apply a JSON merge patch, where a null value
// deletes a key.
TEST_P(ReferenceCase, EncodesTheCorpusAsTheReferenceDoes) {
    const json& recipe = GetParam().recipe;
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
    auto tokenizer = subword::Tokenizer::from_json(file.dump());
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    bool add_special = recipe.value("add_special_tokens", true);

    const json pairs = read_json("corpus.json")["pairs"];
    const json& results = recipe["results"];
    // Goes by the number of results, and entry i of results belongs to corpus pair i.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto first = pairs[i][0].get<std::string>();
        const auto second = pairs[i][1].get<std::string>();
        SCOPED_TRACE("pair " + std::to_string(i) + ": " + json(pairs[i]).dump());
        auto encoding = tokenizer->encode_pair(first, second, add_special);
        const json& expected = results[i];
        // A reference failure only requires that this encoding fails too; the messages are not
        // compared.
        if (expected.contains("error")) {
            EXPECT_FALSE(encoding) << "the reference failed with: " << expected["error"];
            continue;
        }
        ASSERT_TRUE(encoding) << encoding.error();
        auto ids = expected["ids"].get<std::vector<std::uint32_t>>();
        auto type_ids = expected["type_ids"].get<std::vector<std::uint32_t>>();
        // A result without attention_mask expects all ones.
        auto mask = expected.contains("attention_mask") ? expected["attention_mask"].get<std::vector<std::uint32_t>>()
                                                        : std::vector<std::uint32_t>(ids.size(), 1);
        // Compares the JSON dumps so that a failure prints both arrays in full.
        EXPECT_EQ(show(encoding->ids), show(ids));
        EXPECT_EQ(show(encoding->type_ids), show(type_ids));
        EXPECT_EQ(show(encoding->attention_mask), show(mask));
    }
}

// Each case becomes its own test, named after the case.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceCase, testing::ValuesIn(load_cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
