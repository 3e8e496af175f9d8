#include "engine/engine_location.h"
#include "engine/registry_fixture.h"
#include "fixtures/message_boxes.h"
#include "platform/message_box.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using velmora::platform::kKeyRead;

namespace {

// Pads head with 'x' up to length units: repeated(u"C:\\Long\\", 259) is the 8-unit prefix
// followed by 251 x's.
std::u16string repeated(std::u16string head, std::size_t length) {
    head.resize(length, u'x');
    return head;
}

// One lookup: the key and value name to read, and the text it must give.
struct RegistryCase {
    const char* what;
    std::u16string key;
    std::u16string value;
    std::optional<std::u16string> expected; // nullopt: missing
};

} // namespace

TEST(RegistryRead, ReadsTheSharedFixtureAsWindowsWould) {
    const std::u16string key = u"Software\\Velmora Test\\Registry Cases";
    // The 259 and 260 cases mark where a text stops being read and counts as missing. The sub-key
    // and parent cases show that a value belongs only to its own key.
    const RegistryCase cases[] = {
        {"escapes", key, u"escaped", u"C:\\Program Files\\Velmora \"Q\"\\Quorval Engine.dll"},
        {"other case of key and name", u"SOFTWARE\\velmora test\\REGISTRY cases", u"mixedCASE",
         u"found"},
        {"empty text", key, u"empty", u""},
        {"259 units read whole", key, u"units_259", repeated(u"C:\\Long\\", 259)},
        {"260 units count as missing", key, u"units_260", std::nullopt},
        {"missing value", key, u"path_x64", std::nullopt},
        {"missing key", u"Software\\Velmora Test\\No Such Key", u"escaped", std::nullopt},
        {"sub-key", key + u"\\Sub", u"escaped", u"sub-key value"},
        {"parent is not the key", u"Software\\Velmora Test", u"escaped", std::nullopt},
    };
    const ScopedRegistry registry(
        read_test_file(test_source_path("fixtures/registry/registry-cases.reg")));
    for (const RegistryCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The sentinel shows that a lookup that finds nothing leaves the output untouched.
        std::u16string text = u"unchanged";
        const bool found =
            velmora::platform::read_machine_registry_text(c.key, c.value, kKeyRead, text);
        EXPECT_EQ(found, c.expected.has_value());
        EXPECT_EQ(text, c.expected.value_or(u"unchanged"));
    }
}

TEST(EngineLocation, RegistryViewStaysNativeInA64BitProcess) {
    std::uint32_t access = kKeyRead;
    velmora::adjustRegistryAccess(access);
    // A second call shows that repeated adjustment adds no flag either.
    velmora::adjustRegistryAccess(access);
    EXPECT_EQ(access, kKeyRead);
}

TEST(EngineLocation, MissingEnginePathTellsTheUserAndYieldsNoPath) {
    // The Quorval key exists but holds only an unrelated value, so the lookup fails for want of
    // the engine path value alone.
    const ScopedRegistry registry("Windows Registry Editor Version 5.00\r\n\r\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
                                  "\"unrelated\"=\"C:\\\\Quorval\\\\Quorval Engine.dll\"\r\n");
    const MessageBoxRecorder boxes;
    EXPECT_EQ(velmora::findEngineLibrary(), u"");
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text,
              u"Can't find Quorval Engine install directory, please reinstall product");
    EXPECT_EQ(boxes.boxes()[0].caption, u"Quorval Engine");
    EXPECT_EQ(boxes.boxes()[0].style, 0x12000u); // MB_OK | MB_TASKMODAL | MB_SETFOREGROUND
}

#if !defined(_WIN32)
TEST(MessageBox, PosixStandInWritesOneLineToStandardError) {
    // A gtest-internal helper that collects everything written to standard error until
    // GetCapturedStderr is called.
    testing::internal::CaptureStderr();
    velmora::platform::show_system_message_box(u"Engine missing", u"Quorval Engine", 0x12000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorval Engine: Engine missing\n");
}
#endif
