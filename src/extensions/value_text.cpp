#include "extensions/value_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr char kSeparator = '|';

// Copies as much of `text` as fits and terminates it.
void write_text(char* buffer, std::uint32_t capacity, std::string_view text) noexcept {
    const std::size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// Prints one double with a checked format. snprintf cuts and terminates the text itself; a
// formatting error leaves the empty text.
void write_number(char* buffer, std::uint32_t capacity, const char* format,
                  double number) noexcept {
    if (std::snprintf(buffer, capacity, format, number) < 0) {
        buffer[0] = '\0';
    }
}

void write_integer(char* buffer, std::uint32_t capacity, const char* format, int number) noexcept {
    if (std::snprintf(buffer, capacity, format, number) < 0) {
        buffer[0] = '\0';
    }
}

// An engine format with its single argument; a null text prints "%f", and a format that does not
// take exactly one double prints "%f" as well rather than reaching printf.
void write_engine_format(char* buffer, std::uint32_t capacity, const char* format,
                         double number) noexcept {
    if (format == nullptr || !is_single_double_format(format)) {
        format = "%f";
    }
    write_number(buffer, capacity, format, number);
}

// Field `index` of a bar-separated list, or the empty text when the list has no such field.
// `index` is a rounded value that may be negative, out of range or NaN.
template <typename Real>
void write_field(char* buffer, std::uint32_t capacity, const char* list, Real index) noexcept {
    try {
        const std::vector<std::string_view> fields =
            split_text(list == nullptr ? "" : list, kSeparator);
        if (index >= 0 && index < static_cast<Real>(fields.size())) {
            write_text(buffer, capacity, fields[static_cast<std::size_t>(index)]);
            return;
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the field list: the empty text.
    }
    buffer[0] = '\0';
}

// Display type 9: the value 0..1 chooses among the fields; the top value picks the last field.
void write_choice(char* buffer, std::uint32_t capacity, const EngineParamInfo& info,
                  float value) noexcept {
    if (info.display_text == nullptr) {
        write_number(buffer, capacity, "%f", value);
        return;
    }
    try {
        const std::vector<std::string_view> fields = split_text(info.display_text, kSeparator);
        const auto count = static_cast<float>(fields.size());
        if (fields.size() < 2) {
            write_number(buffer, capacity, "%f", value);
            return;
        }
        const float index = std::floor(count * value + 0.5f);
        // Values outside 0..1 and NaN name no field: the empty text.
        if (index >= 0.0f && index <= count) {
            const auto field = static_cast<std::size_t>(index);
            write_text(buffer, capacity, fields[field == fields.size() ? field - 1 : field]);
            return;
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the field list: the empty text.
    }
    buffer[0] = '\0';
}

void write_by_value_kind(char* buffer, std::uint32_t capacity, const EngineParamInfo& info,
                         float value) noexcept {
    switch (info.value_kind) {
    case 0:
    case 4:
    case 5:
        write_number(buffer, capacity, "%f", value);
        break;
    case 1: {
        const double rounded = std::floor(static_cast<double>(value) + 0.5);
        // "%.0f" prints an integral double as "%d" would, also beyond the int range; adding 0.0
        // keeps a negative zero from printing "-0". NaN shows the empty text.
        if (std::isnan(rounded)) {
            buffer[0] = '\0';
        } else {
            write_number(buffer, capacity, "%.0f", rounded + 0.0);
        }
        break;
    }
    case 2:
        write_text(buffer, capacity, value == 0.0f ? "False" : "True");
        break;
    case 3:
        write_field(buffer, capacity, info.item_list, std::floor(static_cast<double>(value) + 0.5));
        break;
    default:
        buffer[0] = '\0';
        break;
    }
}

// The low `bits` bits of the integer `whole` (a float without fraction), as two's complement
// would keep them. NaN and infinities give -1.
int low_bits(float whole, int bits) noexcept {
    if (!std::isfinite(whole)) {
        return -1;
    }
    const auto modulus = static_cast<float>(1 << bits);
    float rest = std::fmod(whole, modulus);
    if (rest < 0.0f) {
        rest += modulus;
    }
    return static_cast<int>(rest);
}

} // namespace

std::vector<std::string_view> split_text(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

namespace {

// Moves past the digits at `at`; false when there are more than three.
bool skip_short_number(const char*& at) noexcept {
    int digits = 0;
    while (*at >= '0' && *at <= '9') {
        ++at;
        ++digits;
    }
    return digits <= 3;
}

} // namespace

bool is_single_double_format(const char* format) noexcept {
    int conversions = 0;
    for (const char* at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            continue;
        }
        ++at;
        if (*at == '%') {
            continue;
        }
        while (*at != '\0' && std::strchr("-+ #0", *at) != nullptr) {
            ++at;
        }
        // A width or precision of more than three digits would have printf pad or print for
        // seconds (a width of 1351797644, say), only for the text to be cut to the buffer.
        if (!skip_short_number(at)) {
            return false;
        }
        if (*at == '.') {
            ++at;
            if (!skip_short_number(at)) {
                return false;
            }
        }
        if (*at == 'l') {
            ++at;
        }
        if (*at == '\0' || std::strchr("fFeEgGaA", *at) == nullptr) {
            return false;
        }
        ++conversions;
    }
    return conversions == 1;
}

void format_param_value(const EngineParamInfo& info, char* buffer, float value,
                        std::uint32_t capacity) noexcept {
    if (buffer == nullptr || capacity == 0) {
        return;
    }
    switch (info.display_type) {
    case 0:
        write_by_value_kind(buffer, capacity, info, value);
        break;
    case 1:
        write_engine_format(buffer, capacity, info.display_text,
                            info.display_text == nullptr
                                ? value
                                : (value + info.display_offset) * info.display_scale);
        break;
    case 2:
        // NaN is not below 0.5 and so reads "On", like the other switches.
        write_text(buffer, capacity, value < 0.5f ? "Off" : "On");
        break;
    case 3:
        write_text(buffer, capacity, value == 0.0f ? "Off" : "On");
        break;
    case 4:
        if (value < 0.49f) {
            write_number(buffer, capacity, "%3.f%% L",
                         std::fabs((static_cast<double>(value) - 0.5) * 200.0));
        } else if (value > 0.51f) {
            write_number(buffer, capacity, "%3.f%% R", (static_cast<double>(value) - 0.5) * 200.0);
        } else {
            write_text(buffer, capacity, "C");
        }
        break;
    case 5:
        if (value < 0.000001f) {
            write_text(buffer, capacity, "-oo dB");
        } else if (value == 1.0f) {
            write_text(buffer, capacity, "0 dB");
        } else {
            write_number(buffer, capacity, "%+3.f dB", 20.0 * std::log10(value));
        }
        break;
    case 6:
        if (value < 0.000001f) {
            write_text(buffer, capacity, "-oo dB");
        } else if (value > 0.99999f) {
            write_text(buffer, capacity, "0 dB");
        } else {
            write_number(buffer, capacity, "%+3.f dB", 20.0 * std::log10(value * value));
        }
        break;
    case 7: {
        const int midi = low_bits(std::floor(value * 127.0f + 0.5f), 7);
        if (midi < 0) {
            buffer[0] = '\0';
        } else {
            write_integer(buffer, capacity, "%03d", midi);
        }
        break;
    }
    case 8: {
        float bend = value * 8192.0f + 8192.0f;
        bend = bend < 0.0f ? 0.0f : bend;
        bend = bend > 16383.0f ? 16383.0f : bend;
        const int bits = low_bits(std::floor(bend + 0.5f), 14);
        if (bits < 0) {
            buffer[0] = '\0';
        } else {
            write_integer(buffer, capacity, "%05d", bits);
        }
        break;
    }
    case 9:
        write_choice(buffer, capacity, info, value);
        break;
    case 10:
        write_text(buffer, capacity, value == info.display_offset ? "Off" : "On");
        break;
    case 11:
        write_engine_format(buffer, capacity, info.display_text,
                            info.display_text == nullptr
                                ? value
                                : value * info.display_scale + info.display_offset);
        break;
    case 12:
        write_text(buffer, capacity, info.display_text == nullptr ? "" : info.display_text);
        break;
    default:
        buffer[0] = '\0';
        break;
    }
}
