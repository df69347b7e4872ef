#include <quillet/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

using quillet::Error;

TEST(Error, ReportLaysOutTheCauseChain) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string report;
    };
    const Case cases[] = {
        {{"outer"}, "outer"},
        {{"outer", "inner"}, "outer\n\nCaused by:\n    inner"},
        {{"a", "b", "c"}, "a\n\nCaused by:\n    0: b\n    1: c"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.back());
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
        EXPECT_EQ(e.chain(), c.chain);
        EXPECT_EQ(e.message(), c.chain.front());
        EXPECT_EQ(e.report(), c.report);
    }
}

TEST(Error, TwelveCausesKeepTheNumbersRightAligned) {
    Error e("cause 11");
    for (int i = 10; i >= 0; --i) e = std::move(e).context("cause " + std::to_string(i));
    e = std::move(e).context("top");
    const std::string report = e.report();
    EXPECT_NE(report.find("\n    0: cause 0\n"), std::string::npos);
    EXPECT_NE(report.find("\n   10: cause 10\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n   11: cause 11"));
}

TEST(Error, SystemErrorsCarryTextAndNumber) {
    EXPECT_EQ(Error::os(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::os(EACCES).message(), "Permission denied (os error 13)");
}

TEST(Error, WithContextWrapsOnlyFailures) {
    quillet::Result<int> ok = 5;
    EXPECT_EQ(*quillet::with_context(ok, "never seen"), 5);
    quillet::Result<int> bad = quillet::fail("inner");
    auto wrapped = quillet::with_context(bad, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

// The error exit escapes what a message holds, but a report of lines keeps its layout.
TEST(Error, AnEscapedReportKeepsOnlyTheLayoutsLineFeeds) {
    auto mark = [](std::string_view s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string("<LF>") : c == '\x1b' ? std::string("<ESC>") : std::string(1, c);
        return out;
    };
    const Error plain = Error("inner\nforged").context("outer \x1b[2J");
    EXPECT_EQ(plain.report(mark), "outer <ESC>[2J\n\nCaused by:\n    inner<LF>forged");
    const Error lines = Error::lines("line 1\n | a \x1b b\nmessage\n").context("outer\n");
    EXPECT_EQ(lines.report(mark), "outer<LF>\n\nCaused by:\n    line 1\n | a <ESC> b\nmessage\n");
    EXPECT_EQ(lines.report(), "outer\n\n\nCaused by:\n    line 1\n | a \x1b b\nmessage\n");
}
