#include "engine/engine_location.h"
#include "engine/registry_fixture.h"
#include "support/build_variant.h"

#include "platform/system.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <string>

// Compiled once per setting of the ARM64X switch.

TEST(BuildSwitch, ChoosesTheEnginePathValue) {
    const std::u16string expected = VELMORA_ARM64X ? u"path_arm64x" : u"path_x64";
    EXPECT_EQ(std::u16string(velmora::engine_path_value_name()), expected);
}

TEST(BuildSwitch, ChoosesTheProcessorTag) {
#if defined(__x86_64__) || defined(_M_X64)
    EXPECT_EQ(velmora::uses_constant_processor_tag(), VELMORA_ARM64X != 0);
#else
    EXPECT_TRUE(velmora::uses_constant_processor_tag());
#endif
    EXPECT_EQ(velmora::kConstantProcessorTag, 0x2A);
}

TEST(BuildSwitch, LogLinesCarryTheChosenProcessorTag) {
    std::uint16_t cpuid_tag = 0;
    if (velmora::uses_constant_processor_tag() ||
        !velmora::platform::cpuid_processor_tag(cpuid_tag)) {
        EXPECT_EQ(velmora::log_detail::processor_tag(), velmora::kConstantProcessorTag);
    } else {
        // Only the low byte: the high one names the processor the thread ran on at that
        // instant, and the thread may have moved between the two reads.
        EXPECT_EQ(velmora::log_detail::processor_tag() & 0xFFu, cpuid_tag & 0xFFu);
    }
}

TEST(BuildSwitch, FindsTheEngineUnderItsVariantsValue) {
    const ScopedRegistry registry(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
        "\"path_x64\"=\"C:\\\\Quorval\\\\x64\\\\Quorval Engine.dll\"\r\n"
        "\"path_arm64x\"=\"C:\\\\Quorval\\\\arm64x\\\\Quorval Engine.dll\"\r\n");
    EXPECT_EQ(velmora::findEngineLibrary(),
              std::u16string(VELMORA_ARM64X ? u"C:\\Quorval\\arm64x\\Quorval Engine.dll"
                                            : u"C:\\Quorval\\x64\\Quorval Engine.dll"));
}
