/*
 * Pins down how ArgTokenizer cuts argument text into tokens and how its typed readers turn them
 * into values. NextToken and the Read functions advance through the same text, so the order of
 * calls in a test decides which token each one sees. An empty token and the end of the text are
 * different results, and several tests rest on that difference. The last test covers the parsers
 * that work without a tokenizer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "arg_tokenizer.h"

namespace {

// Reads until NextToken returns null, which leaves the tokenizer exhausted. An empty token is a
// non-null pointer to "" and does not stop the loop.
std::vector<std::string> AllTokens(ArgTokenizer& tokens) {
    std::vector<std::string> out;
    while (const char* token = tokens.NextToken())
        out.emplace_back(token);
    return out;
}

struct SplitCase {
    const char* text;
    std::vector<std::string> tokens;
};

TEST(ArgTokenizer, SplitsAtDelimitersAndDropsSpaces) {
    // A delimiter ends a token, so "10:" has no empty token after it, while ":" has one before it.
    // Spaces vanish even inside a token: "1 0" becomes "10".
    const SplitCase cases[] = {
        {":10:60", {"", "10", "60"}}, {"10::60", {"10", "", "60"}}, {"10:", {"10"}}, {"", {}}, {":", {""}},
        {"1 0 : 6 0", {"10", "60"}},  {"a:b;c", {"a", "b", "c"}},
    };
    for (const SplitCase& c : cases) {
        ArgTokenizer tokens(c.text, ":;");
        EXPECT_EQ(AllTokens(tokens), c.tokens) << c.text;
    }
}

TEST(ArgTokenizer, AbsentTextOrDelimiters) {
    ArgTokenizer none(nullptr, ":");
    EXPECT_EQ(none.NextToken(), nullptr);
    ArgTokenizer whole("a:b", nullptr);
    EXPECT_EQ(AllTokens(whole), std::vector<std::string>{"a:b"});
}

TEST(ArgTokenizer, TakesAtMost4096Characters) {
    // Without a delimiter in the text, only the length limit can end this token.
    std::string text(5000, '7');
    ArgTokenizer tokens(text.c_str(), ":");
    const char* token = tokens.NextToken();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(std::string(token).size(), 4096u);
}

TEST(ArgTokenizer, ReadIntFollowsAtoiInRangeAndClampsOutside) {
    struct Case {
        const char* text;
        bool allowEmpty;
        bool result;
        int32_t value;
    };
    const Case cases[] = {
        {"12abc", false, true, 12},
        {"-7", false, true, -7},
        {"abc", false, true, 0},
        {"", false, false, 0},
        {"", true, true, 0},
        {"99999999999", false, true, INT32_MAX},
        {"-99999999999", false, true, INT32_MIN},
        {"2147483647", false, true, INT32_MAX},
    };
    for (const Case& c : cases) {
        // The added delimiter turns "" into an empty token rather than no token, so allowEmpty
        // decides the result.
        std::string text = std::string(c.text) + ":";
        ArgTokenizer tokens(text.c_str(), ":");
        int32_t value = 42;
        EXPECT_EQ(tokens.ReadInt(&value, c.allowEmpty), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // With no token at all, allowEmpty does not help; the read fails and still overwrites the 5
    // with 0.
    ArgTokenizer empty("", ":");
    int32_t value = 5;
    EXPECT_FALSE(empty.ReadInt(&value, true));
    EXPECT_EQ(value, 0);
}

TEST(ArgTokenizer, ReadDoubleFloatAndString) {
    ArgTokenizer tokens("1.5::x2:", ":");
    double d = 0;
    EXPECT_TRUE(tokens.ReadDouble(&d, false));
    EXPECT_DOUBLE_EQ(d, 1.5);
    EXPECT_TRUE(tokens.ReadDouble(&d, true));
    // An allowed empty token reads as NaN here, where ReadInt gives 0.
    EXPECT_TRUE(std::isnan(d));
    const char* s = nullptr;
    EXPECT_TRUE(tokens.ReadString(&s, false));
    EXPECT_STREQ(s, "x2");
    EXPECT_FALSE(tokens.ReadString(&s, true));
    EXPECT_EQ(s, nullptr);

    ArgTokenizer floats(":2.25", ":");
    float f = 1;
    // The refused empty token is consumed all the same, so the next read gets 2.25.
    EXPECT_FALSE(floats.ReadFloat(&f, false));
    EXPECT_EQ(f, 0.0f);
    EXPECT_TRUE(floats.ReadFloat(&f, false));
    EXPECT_EQ(f, 2.25f);
    EXPECT_FALSE(floats.SkipToken());
}

TEST(ArgTokenizer, ResetForms) {
    ArgTokenizer tokens("a:b", ":");
    tokens.NextToken();
    // SetText restarts at the new text and keeps the ":" delimiter; Reset replaces both, which is
    // why "f:g" stays whole below.
    tokens.SetText("c:d");
    EXPECT_EQ(AllTokens(tokens), (std::vector<std::string>{"c", "d"}));
    tokens.Reset("e;f:g", ";");
    EXPECT_EQ(AllTokens(tokens), (std::vector<std::string>{"e", "f:g"}));

    ArgTokenizer source("h:i", ":");
    ArgTokenizer copy(nullptr, nullptr);
    ArgTokenizer::CopyConstruct(&copy, source);
    EXPECT_EQ(AllTokens(copy), (std::vector<std::string>{"h", "i"}));
    // Draining the copy must not touch the source, so each needs its own text buffer. This drain
    // also prepares the Assign below: reading cuts the source's text in place.
    EXPECT_EQ(AllTokens(source), (std::vector<std::string>{"h", "i"}));
    copy.Assign(source); // the source's copy now ends after "h"
    EXPECT_EQ(AllTokens(copy), (std::vector<std::string>{"h"}));
}

TEST(ArgTokenizer, FreeParsers) {
    int32_t n = 0;
    EXPECT_TRUE(ParsePositiveInt("15", &n));
    EXPECT_EQ(n, 15);
    EXPECT_FALSE(ParsePositiveInt("0", &n));
    EXPECT_FALSE(ParsePositiveInt("-3", &n));

    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // The direction letter is required and S or W negates the number; spaces before the letter are
    // accepted, and a letter without a number fails.
    const Case cases[] = {{"12.5 N", true, 12.5}, {"3E", true, 3}, {"4.25  S", true, -4.25},
                          {"7W", true, -7},       {"4", false, 0}, {"5X", false, 0},
                          {"N", false, 0}};
    for (const Case& c : cases) {
        double value = 0;
        EXPECT_EQ(ParseCoordinate(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

} // namespace
