#include "platform/module.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(OwnModulePath, NamesTheFileThatHoldsThePluginCode) {
    // Linked statically into the test program, the plug-in's code lives in that program.
    const std::u16string path = velmora::platform::own_module_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(velmora::utf16_to_utf8(std::filesystem::path(path).stem().u16string()), "unit_tests");
}
