// The parameter value formatter: hostile records (any kinds, display types, bounds, texts and
// formats), any value and any capacity. The text always ends inside the buffer.
#include "extensions/value_text.h"
#include "fuzz_instance.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    FuzzEngine engine(input);
    EngineParamInfo* info = engine.record();
    if (info == nullptr) {
        return 0;
    }
    const float value = input.take<float>();
    const std::uint32_t capacity = input.flag() ? input.below(64) : input.below(1 << 16);
    // A buffer of exactly the capacity, so a write past it is caught.
    std::unique_ptr<char[]> buffer(capacity > 0 ? new char[capacity] : nullptr);
    if (capacity > 0) {
        std::memset(buffer.get(), 'x', capacity);
    }
    format_param_value(*info, buffer.get(), value, capacity);
    if (capacity > 0 && std::memchr(buffer.get(), '\0', capacity) == nullptr) {
        std::abort();
    }
    if (info->display_text != nullptr) {
        is_single_double_format(info->display_text);
    }
    if (info->item_list != nullptr) {
        split_text(info->item_list, '|');
    }
    return 0;
}
