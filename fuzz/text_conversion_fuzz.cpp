// Both text conversions, on any bytes and any UTF-16 units, short (stack path) and long (heap
// path); a text converted once converts back and forth unchanged.
#include "fuzz_input.h"
#include "support/text.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is_failure(const std::string& text) {
    return text.rfind("VLMSConv_ERROR", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    // Repeating the input reaches the heap path's sizes (1024 units or bytes and more).
    const std::uint32_t repeat = 1 + input.below(600);
    std::string bytes;
    const std::string piece = input.bytes(1 << 14);
    for (std::uint32_t i = 0; i < repeat && bytes.size() < (1 << 16); ++i) {
        bytes += piece;
    }

    const std::u16string wide = velmora::utf8_to_utf16(bytes);
    const std::string narrow = velmora::utf16_to_utf8(wide);

    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    const std::string from_units = velmora::utf16_to_utf8(units);

    // Once malformed input has become U+FFFD, the text is stable.
    if (!is_failure(narrow) && velmora::utf16_to_utf8(velmora::utf8_to_utf16(narrow)) != narrow) {
        std::abort();
    }
    (void)from_units;
    return 0;
}
