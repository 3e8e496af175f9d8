// The POSIX registry stand-in's file parser: any bytes as the file's content, looked up with the
// keys and values the plug-in asks for and with ones taken from the input.
#include "fuzz_input.h"
#include "platform/posix/registry_file.h"
#include "support/text.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string key = input.bytes(300);
    const std::string value = input.bytes(64);
    const std::string content = input.bytes(1 << 16);

    const struct {
        std::u16string key;
        std::u16string value;
    } lookups[] = {
        {u"Software\\Velmora Sonics, Inc\\Quorval", u"path_x64"},
        {u"software\\Velmora Sonics, Inc\\Bravuna Lyreon", u"base_dir"},
        {velmora::utf8_to_utf16(key), velmora::utf8_to_utf16(value)},
        {velmora::utf8_to_utf16(key), u""},
    };
    for (const auto& lookup : lookups) {
        std::u16string text;
        if (velmora::platform::find_registry_file_text(content, lookup.key, lookup.value, text) &&
            text.size() > 259) {
            std::abort(); // a found text always fits the 520-byte value buffer
        }
    }
    return 0;
}
