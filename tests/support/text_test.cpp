#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    std::u16string expected;
};

struct Utf16Case {
    const char* name;
    std::u16string input;
    std::string expected;
};

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

} // namespace

// Malformed sequences give the replacements measured for MultiByteToWideChar(CP_UTF8, 0) under
// wine: a lead byte with the continuation bytes read after it becomes one U+FFFD, and the first
// continuation byte is read before its range is checked.
TEST(TextConversion, Utf8ToUtf16) {
    const Utf8Case cases[] = {
        {"empty", "", u""},
        {"ascii", "Bravuna Lyreon", u"Bravuna Lyreon"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         u"\u00E9\u20AC\U0001F600"},
        {"embedded NUL ends the text", "ab\0cd"s, u"ab"},
        {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"invalid lead bytes", "a\xC0\xAF\xF5\xFFz", u"a\uFFFD\uFFFD\uFFFD\uFFFDz"},
        {"overlong three bytes", "a\xE0\x80\x80z", u"a\uFFFD\uFFFDz"},
        {"encoded surrogate", "a\xED\xA0\x80z", u"a\uFFFD\uFFFDz"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80z", u"a\uFFFD\uFFFD\uFFFDz"},
        {"overlong four bytes", "\xF0\x80\x80\x80z", u"\uFFFD\uFFFD\uFFFDz"},
        {"truncated before ascii", "a\xE2\x82z", u"a\uFFFDz"},
        {"truncated before a lead", "\xE2\xC2\xA9z", u"\uFFFD\u00A9z"},
        {"truncated at the end", "a\xF0\x9F\x98", u"a\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::utf8_to_utf16(c.input), c.expected) << c.name;
    }
}

TEST(TextConversion, Utf16ToUtf8) {
    const Utf16Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"Bravuna Lyreon", "Bravuna Lyreon"},
        {"two, three and four bytes", u"\u00E9\u20AC\U0001F600",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"embedded NUL ends the text", u"ab\0cd"s, "ab"},
        {"lone high surrogate", u"a\xD800z"s, "a\xEF\xBF\xBDz"},
        {"lone low surrogate", u"a\xDC00z"s, "a\xEF\xBF\xBDz"},
        {"high surrogate before a pair", u"a\xD800\xD800\xDC00"s, "a\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"high surrogate at the end", u"a\xD800"s, "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::utf16_to_utf8(c.input), c.expected) << c.name;
    }
}

// 1023 units or bytes go through the stack buffer, 1024 and more through the heap buffer; the
// widest texts of each length must still fit.
TEST(TextConversion, LongTextsOnBothSidesOfTheStackLimit) {
    for (const std::size_t count : {1023u, 1024u, 5000u}) {
        const std::u16string wide(count, u'\u20AC');
        const std::string narrow = repeated("\xE2\x82\xAC", count);
        EXPECT_EQ(velmora::utf16_to_utf8(wide), narrow) << count << " units";
        EXPECT_EQ(velmora::utf8_to_utf16(narrow), wide) << narrow.size() << " bytes";

        const std::string ascii(count, 'x');
        EXPECT_EQ(velmora::utf8_to_utf16(ascii), std::u16string(count, u'x')) << count << " bytes";
    }
}

// The path is chosen by the stored length, the conversion stops at the first NUL.
TEST(TextConversion, LongTextWithEmbeddedNul) {
    std::u16string wide(1030, u'w');
    wide[5] = u'\0';
    EXPECT_EQ(velmora::utf16_to_utf8(wide), "wwwww");

    std::string narrow(1030, 'n');
    narrow[3] = '\0';
    EXPECT_EQ(velmora::utf8_to_utf16(narrow), u"nnn");
}
