#include <quillet/text.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quillet::text::first_chars;
using quillet::text::is_valid_utf8;
using quillet::text::lowercase;
using quillet::text::parse_unsigned;
using quillet::text::trim;

TEST(Lowercase, MapsFullUnicodeNotOnlyAscii) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"TODO", "todo"},
        {"ÄRGER", "ärger"},
        {"ΟΔΟΣ", "οδος"},                       // a closing capital sigma takes the final form
        {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
        {"İ", "i\xCC\x87"},                      // one letter becomes two code points
        {"ẞ", "ß"},
        {"", ""},
        {"already lower 123", "already lower 123"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase(c.in), c.out) << c.in;
}

TEST(Lowercase, GrowsPastTheFirstGuess) {
    std::string capitals;
    for (int i = 0; i < 200; ++i) capitals += "İ";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "i\xCC\x87";
    EXPECT_EQ(lowercase(capitals), expected);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n a \n", "a"},
        {"\u00A0\u2003a\u3000\u2028", "a"},  // no-break, em and ideographic spaces, line separator
        {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
        {"\x85x", "\x85x"},                  // a stray continuation byte is not white space
        {"a\xC2\x85", "a"},                  // U+0085 NEXT LINE is
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii text longer than eight bytes", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},           // U+1F600
        {"\xEF\xBF\xBF", true},               // U+FFFF, a noncharacter but valid
        {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
        {"\xFF", false},
        {"abc\xC3", false},                   // cut short at the end
        {"\xC0\xAF", false},                  // overlong "/"
        {"\xE0\x80\xAF", false},              // overlong, three bytes
        {"\xED\xA0\x80", false},              // a surrogate
        {"\xF4\x90\x80\x80", false},          // past U+10FFFF
        {"\x80", false},
        {"abcdefgh\xC3\xA9" "abcdefgh\xE2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(FirstChars, CutsBetweenCharactersNeverInsideOne) {
    const struct {
        std::string in;
        std::size_t count;
        std::string out;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"abc", 0, ""},
        {"caf\xC3\xA9!", 4, "caf\xC3\xA9"},          // the two bytes of é count once
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},  // four-byte characters
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC\xE2\x82\xAC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_chars(c.in, c.count), c.out) << testing::PrintToString(c.in) << " " << c.count;
}

TEST(CapClusters, CutsOnlyClustersOfMoreCodePointsThanAllowed) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"e\u0301\u0302\u0303 x", "e\u0301\u0302~ x"},                      // four code points: cut
        {"e\u0301\u0302 e\u0301\u0302\u0303", "e\u0301\u0302 e\u0301\u0302~"},  // each cluster on its own
        {"\U0001F44D\u200D\U0001F44D", "\U0001F44D\u200D\U0001F44D"},           // an emoji sequence is one
        {"\U0001F44D\u200D\U0001F44D\u200D\U0001F44D", "\U0001F44D\u200D\U0001F44D~"},
        {"\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillet::text::cap_clusters(c.in, 3, "~"), c.out) << testing::PrintToString(c.in);
}

TEST(ParseUnsigned, DigitsWithAnOptionalPlusWithinThirtyTwoBits) {
    const struct {
        std::string in;
        std::optional<std::uint32_t> out;
    } cases[] = {
        {"0", 0u},           {"+7", 7u},           {"007", 7u},
        {"4294967295", 4294967295u},               {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"++1", std::nullopt}, {"1_000", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.in), c.out) << c.in;
}

}  // namespace

TEST(RedactUrl, MasksThePasswordWhateverItHolds) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://bob:hunter2@127.0.0.1:1/api/generate", "http://***@127.0.0.1:1/api/generate"},
        {"http://user:Se/cret2@127.0.0.1:1/api/generate", "http://***@127.0.0.1:1/api/generate"},
        {"http://user:a?b@127.0.0.1:1/api/generate", "http://***@127.0.0.1:1/api/generate"},
        {"http://user:a#b@127.0.0.1:1/api/generate", "http://***@127.0.0.1:1/api/generate"},
        {"http://user:p@ss@127.0.0.1/", "http://***@127.0.0.1/"},
        {"http://user:@127.0.0.1/", "http://***@127.0.0.1/"},
        // "@" and "/" together: a parser ends the authority at the "/", or reads no user.
        {"http://user:p@ss/word@127.0.0.1:1/api/generate", "http://***@127.0.0.1:1/api/generate"},
        {"http://us/er:s3cret@127.0.0.1:1/api/generate", "http://***@127.0.0.1:1/api/generate"},
        {"http://user:pw@127.0.0.1:1/x?next=https://127.0.0.2/", "http://***@127.0.0.1:1/x?next=https://127.0.0.2/"},
        {"user:pw@127.0.0.1:1/api/generate", "***@127.0.0.1:1/api/generate"},
        // A user name alone may be a token.
        {"http://alice@127.0.0.1:5232/cal/", "http://***@127.0.0.1:5232/cal/"},
        {"http://t0ken@127.0.0.1:5232/cal/7c41d09e2fa3@quillet.ics", "http://***@quillet.ics"},
        // An "@" in the path cannot be told from one ending a password either.
        {"http://127.0.0.1:5232/alice/calendar/7c41d09e2fa3@quillet.ics", "http://***@quillet.ics"},
        {"http://127.0.0.1:11434/api/generate", "http://127.0.0.1:11434/api/generate"},
        {"/api/generate", "/api/generate"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(quillet::text::redact_url(url), shown) << url;
}
