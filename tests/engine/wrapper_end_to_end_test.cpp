#include "engine/registry_fixture.h"
#include "engine/wrapper.h"
#include "engines/scripted_engine.h"
#include "fixtures/build_files.h"
#include "fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <string>

// The wrapper with the system's own lookup and check: the engine's path comes from the registry
// and the file is a copy of the scripted engine signed with the throw-away test PKI.

namespace {

// A registry that names `path` as the engine library.
std::string registry_naming(const std::string& path) {
    std::string escaped;
    for (char c : path) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
           "\"path_x64\"=\"" +
           escaped + "\"\r\n";
}

class WrapperEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(_WIN32) && !VELMORA_TEST_TRUSTS_PKI
        GTEST_SKIP() << "configure with VELMORA_TRUST_ANCHORS=test-pki/anchors.pem to run this";
#endif
    }

    bool load(const std::string& signed_case) {
        path = test_pki_path("signed/" + signed_case + kLibraryExtension);
        const ScopedRegistry registry(registry_naming(path));
        return wrapper.load(44100, 1024, 0, 2, error, "C:/Lyreon", "C:/Bravuna Lyreon.clap");
    }

    LogCapture log;
    velmora::NERUWrapper wrapper{0xFA96, 2123, 128};
    std::string path;
    std::string error;
};

} // namespace

TEST_F(WrapperEndToEnd, SignedEngineNamedByTheRegistryLoadsAndOpens) {
    ASSERT_TRUE(load("pinned")) << error;
    EXPECT_EQ(wrapper.instance_handle, SCRIPTED_INSTANCE_HANDLE);
    EXPECT_STREQ(wrapper.engine_details, "Scripted engine 1.0");
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "I:valid signature detected for " + path);
}

TEST_F(WrapperEndToEnd, EngineSignedWithAnUnpinnedCertificateIsNeverLoaded) {
    EXPECT_FALSE(load("unpinned"));
    EXPECT_EQ(error, "The engine at " + path + " is invalid");
    EXPECT_EQ(wrapper.engine_module, nullptr);
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "E:\"" + path + "\" signature error 3");
}
