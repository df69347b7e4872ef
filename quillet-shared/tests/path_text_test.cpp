/*
 * Checks two renderings of a path against one table: quoted_path wraps the path in double quotes
 * and escapes quotes, backslashes, control and invisible characters and bytes that are not valid
 * UTF-8, while plain_path keeps the text as it stands and only swaps each ill-formed byte run for
 * one replacement character.
 */
#include <quillet/path_text.hpp>

#include <gtest/gtest.h>

namespace {

TEST(PathText, QuotedAndPlainForms) {
    struct Row {
        std::string path, quoted, plain;
    };
    // Each row pairs a raw path with its expected quoted and plain forms; control and invisible
    // characters pass through the plain form untouched, and only bad bytes change there.
    const std::vector<Row> rows = {
        {"/home/user/.local/share/quillet/model/classifier.onnx",
         "\"/home/user/.local/share/quillet/model/classifier.onnx\"",
         "/home/user/.local/share/quillet/model/classifier.onnx"},
        {"/m/\"odd\\name\".onnx", "\"/m/\\\"odd\\\\name\\\".onnx\"", "/m/\"odd\\name\".onnx"},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\"", "a\nb\tc\rd"},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\"", "\x01\x7f"},
        // Non-ASCII text stays; invisible format and separator characters do not.
        {"/café/模型 ✓", "\"/café/模型 ✓\"", "/café/模型 ✓"},
        {"a\u200Bb\u00A0c\u2028", "\"a\\u{200b}b\\u{a0}c\\u{2028}\"", "a\u200Bb\u00A0c\u2028"},
        // Invalid UTF-8: each byte escaped; each maximal bad sequence one U+FFFD.
        {"/x\xff/y", "\"/x\\xff/y\"", "/x\uFFFD/y"},
        {"/\xe2\x82/", "\"/\\xe2\\x82/\"", "/\uFFFD/"},
        {"\xc3(", "\"\\xc3(\"", "\uFFFD("},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(quillet::quoted_path(r.path), r.quoted) << r.path;
        EXPECT_EQ(quillet::plain_path(r.path), r.plain) << r.path;
    }
}

}  // namespace
