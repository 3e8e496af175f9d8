/*
 * Tests format_param_value, which writes the text of a value as an engine parameter record
 * describes it, and split_text, which cuts a string at a separator. Each Case row gives a display
 * type, a value kind and the value, plus the optional display text, item list, scale and offset
 * that record copies into a zeroed EngineParamInfo. text_of formats into an 80-byte buffer
 * prefilled with 'x' and checks that no byte past the capacity changed and that the text ends
 * within it.
 */
#include "extensions/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace {

// NaN rows fix what each display type writes for a value that is not a number.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Case {
    std::uint32_t display_type;
    std::uint32_t value_kind;
    float value;
    const char* expected;
    const char* display_text = nullptr;
    const char* item_list = nullptr;
    float display_scale = 1.0f;
    float display_offset = 0.0f;
};

EngineParamInfo record(const Case& c) {
    EngineParamInfo info{};
    info.display_type = c.display_type;
    info.value_kind = c.value_kind;
    info.display_text = c.display_text;
    info.item_list = c.item_list;
    info.display_scale = c.display_scale;
    info.display_offset = c.display_offset;
    return info;
}

// The text written for the value, checking that nothing lands past the capacity.
std::string text_of(const EngineParamInfo& info, float value, std::uint32_t capacity = 64) {
    // 80 bytes leave room past the default capacity of 64 for the overrun check.
    char buffer[80];
    std::memset(buffer, 'x', sizeof buffer);
    format_param_value(info, buffer, value, capacity);
    for (std::size_t i = capacity; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 'x') << "byte " << i << " written past the capacity";
    }
    // With capacity 0 not even a terminator may be written.
    if (capacity == 0) {
        EXPECT_EQ(buffer[0], 'x');
        return {};
    }
    const void* end = std::memchr(buffer, '\0', capacity);
    EXPECT_NE(end, nullptr) << "text not terminated within the capacity";
    return end == nullptr ? std::string() : std::string(buffer);
}

} // namespace

TEST(ValueText, EachDisplayTypeWritesItsText) {
    const char* items = "Saw|Square|Sine";
    // Traced rows: kind 1 rounds, 2.5 to 3 and -0.7 to -1; kind 3 picks an item by the rounded
    // value, so 2.4 gives Sine while 3.0 and -0.6 give nothing; type 4 at 0.25 gives (0.5 - 0.25)
    // * 200 = 50 and " 50% L"; type 7 takes the rounded v * 127 modulo 128, so 1.004 gives 128 and
    // "000", -0.1 gives -13 and "115"; type 8 maps -1..1 to 0..16383 and clamps 2.0.
    const Case cases[] = {
        {0, 0, 0.25f, "0.250000"},
        {0, 1, 2.5f, "3"},
        {0, 1, -0.7f, "-1"},
        {0, 1, kNaN, ""},
        {0, 2, 0.0f, "False"},
        {0, 2, 0.3f, "True"},
        {0, 2, kNaN, "True"},
        {0, 3, 0.0f, "Saw", nullptr, items},
        {0, 3, 2.4f, "Sine", nullptr, items},
        {0, 3, 3.0f, "", nullptr, items},
        {0, 3, -0.6f, "", nullptr, items},
        {0, 3, kNaN, "", nullptr, items},
        {0, 3, 1.0f, "", nullptr, nullptr},
        {0, 4, 1.5f, "1.500000"},
        {0, 5, 1.5f, "1.500000"},
        {0, 6, 1.5f, ""},
        {1, 0, 0.5f, "0.500000"},
        {1, 0, 0.5f, "50.0", "%.1f", nullptr, 100.0f, 0.0f},
        {1, 0, 0.5f, "3.0 st", "%.1f st", nullptr, 2.0f, 1.0f},
        {2, 0, 0.5f, "On"},
        {2, 0, 0.49f, "Off"},
        {2, 0, kNaN, "On"},
        {3, 0, 0.0f, "Off"},
        {3, 0, 0.1f, "On"},
        {3, 0, kNaN, "On"},
        {4, 0, 0.49f, "C"},
        {4, 0, 0.51f, "C"},
        {4, 0, 0.48f, "  4% L"},
        {4, 0, 0.25f, " 50% L"},
        {4, 0, 0.0f, "100% L"},
        {4, 0, 1.0f, "100% R"},
        {4, 0, kNaN, "C"},
        {5, 0, 0.0000005f, "-oo dB"},
        {5, 0, 1.0f, "0 dB"},
        {5, 0, 0.5f, " -6 dB"},
        {5, 0, 0.1f, "-20 dB"},
        {5, 0, 2.0f, " +6 dB"},
        {6, 0, 0.0f, "-oo dB"},
        {6, 0, 0.999995f, "0 dB"},
        {6, 0, 0.1f, "-40 dB"},
        {7, 0, 0.5f, "064"},
        {7, 0, 1.0f, "127"},
        {7, 0, 1.004f, "000"},
        {7, 0, -0.1f, "115"},
        {7, 0, kNaN, ""},
        {8, 0, -1.0f, "00000"},
        {8, 0, 0.0f, "08192"},
        {8, 0, 1.0f, "16383"},
        {8, 0, 2.0f, "16383"},
        {8, 0, kNaN, ""},
        {9, 0, 0.5f, "0.500000"},
        {9, 0, 0.0f, "Low", "Low|Mid|High"},
        {9, 0, 0.25f, "Mid", "Low|Mid|High"},
        {9, 0, 0.5f, "High", "Low|Mid|High"},
        {9, 0, 1.0f, "High", "Low|Mid|High"},
        {9, 0, 1.5f, "", "Low|Mid|High"},
        {9, 0, -0.5f, "", "Low|Mid|High"},
        {9, 0, kNaN, "", "Low|Mid|High"},
        {9, 0, 1.0f, "1.000000", "Only"},
        {10, 0, 0.25f, "Off", nullptr, nullptr, 1.0f, 0.25f},
        {10, 0, 0.3f, "On", nullptr, nullptr, 1.0f, 0.25f},
        {10, 0, kNaN, "On", nullptr, nullptr, 1.0f, 0.25f},
        {11, 0, 0.5f, "0.500000"},
        {11, 0, 0.5f, "2.00", "%.2f", nullptr, 2.0f, 1.0f},
        {12, 0, 0.5f, "Fixed", "Fixed"},
        {12, 0, 0.5f, "", ""},
        {12, 0, 0.5f, ""},
        {13, 0, 0.5f, "", "Fixed"},
    };
    // Type 5 rows follow 20 * log10(v) dB, so 0.5 gives -6 and 2.0 gives +6, and type 6 rows
    // follow twice that, so 0.1 gives -40.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "display type " << c.display_type << ", value kind "
                                        << c.value_kind << ", value " << c.value);
        EXPECT_EQ(text_of(record(c), c.value), c.expected);
    }
}

// The engine's format reaches printf only when it takes exactly one double; any other format
// prints the same argument with "%f".
TEST(ValueText, EngineFormatsOtherThanOneDoubleFallBackToPlainNumber) {
    // Type 1 computes (0.5 + 0) * 100 and type 11 computes 0.5 * 100 + 0: both print 50.
    const auto text_with = [](std::uint32_t type, const char* format) {
        // Scale 100 and offset 0 make both types print 50 for 0.5 whenever the format is accepted.
        return text_of(record({type, 0, 0.5f, "", format, nullptr, 100.0f, 0.0f}), 0.5f);
    };
    const std::pair<const char*, const char*> accepted[] = {
        {"%.1f", "50.0"},        {"%+08.2f dB", "+0050.00 dB"}, {"%-6.0f|", "50    |"},
        {"%lf", "50.000000"},    {"%.3E", "5.000E+01"},         {"%g%%", "50%"},
        {"100%% %G", "100% 50"},
    };
    // Rejected are other conversions, more than one conversion, positional or star arguments, a
    // long double modifier, text with no conversion or a lone trailing percent, and the empty
    // format.
    const char* rejected[] = {
        "%d", "%s", "%n%f", "%*f", "%.*f", "%Lf", "%f %f", "%1$f", "no number", "trailing %", "",
        // Widths and precisions past three digits: printf would work for seconds.
        "%0000000000001351797644A", "%1000f", "%.1000f",
    };
    // Both display types that take an engine format must accept and reject the same formats.
    for (const std::uint32_t type : {1u, 11u}) {
        for (const auto& [format, expected] : accepted) {
            EXPECT_EQ(text_with(type, format), expected) << format;
        }
        for (const char* format : rejected) {
            EXPECT_EQ(text_with(type, format), "50.000000") << format;
        }
        // Three digits are still a width; the text is cut to the capacity of 64.
        EXPECT_EQ(text_with(type, "%999.0f"), std::string(63, ' '));
    }
}

// The capacity counts the terminator: 4 leaves "Fix", 1 leaves an empty text, 0 writes nothing and
// 11 just fits all ten characters. The same cut applies to numbers, engine formats and item names.
TEST(ValueText, LongTextsAreCutToTheCapacity) {
    const EngineParamInfo fixed = record({12, 0, 0.0f, "", "Fixed text"});
    EXPECT_EQ(text_of(fixed, 0.0f, 4), "Fix");
    EXPECT_EQ(text_of(fixed, 0.0f, 1), "");
    EXPECT_EQ(text_of(fixed, 0.0f, 0), "");
    EXPECT_EQ(text_of(fixed, 0.0f, 11), "Fixed text");

    const EngineParamInfo number = record({0, 0, 0.0f, ""});
    EXPECT_EQ(text_of(number, 1.0f, 4), "1.0");
    const EngineParamInfo format = record({1, 0, 0.0f, "", "%.3f dB"});
    EXPECT_EQ(text_of(format, 0.5f, 6), "0.500");
    const EngineParamInfo items = record({0, 3, 0.0f, "", nullptr, "Square|Sine"});
    EXPECT_EQ(text_of(items, 0.0f, 3), "Sq");
}

// Splitting never drops fields: a string with n separators gives n + 1 fields, so the empty string
// gives one empty field and "|" gives two.
TEST(ValueText, SplitKeepsEmptyFieldsInPlace) {
    struct SplitCase {
        const char* text;
        std::vector<std::string_view> fields;
    };
    const SplitCase cases[] = {
        {"", {""}},        {"one", {"one"}}, {"a|b", {"a", "b"}}, {"a||b", {"a", "", "b"}},
        {"a|", {"a", ""}}, {"|", {"", ""}},  {"|a", {"", "a"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_text(c.text, '|'), c.fields);
    }
}
