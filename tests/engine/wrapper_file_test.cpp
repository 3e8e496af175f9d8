#include "engine/engine_location.h"
#include "engine/registry_fixture.h"
#include "engine/wrapper.h"
#include "fixtures/build_files.h"
#include "fixtures/log_capture.h"
#include "fixtures/scripted_engine_client.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// The engine file that is checked is the file that is loaded: the wrapper opens it once, takes
// the digest and the signature check from that one handle and loads it through it. Windows
// keeps anybody from changing the held file; POSIX cannot, so there any change between the
// steps refuses the load.

namespace fs = std::filesystem;

namespace {

// Changes made to the engine file after a step of the load; true when the file system let it
// happen.
bool replace_by_rename(const fs::path& engine, const fs::path& other) {
    std::error_code error;
    fs::rename(other, engine, error);
    return !error;
}

bool rewrite_in_place(const fs::path& engine, const fs::path&) {
    std::fstream file(engine, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('Z');
    file.flush();
    return file.good();
}

bool remove_file(const fs::path& engine, const fs::path&) {
    std::error_code error;
    return fs::remove(engine, error) && !error;
}

// What the wrapper is pointed at, and what the test does to the file after which step.
struct Scenario {
    static inline std::u16string path;
    static inline fs::path other;
    static inline velmora::EngineFileStep step = velmora::EngineFileStep::opened;
    static inline bool (*change)(const fs::path&, const fs::path&) = nullptr;
    static inline bool changed = false;

    static std::u16string find() { return path; }
    static void after(velmora::EngineFileStep done, const std::u16string& at) {
        if (done == step && change != nullptr) {
            changed = change(fs_path(at), other);
        }
    }
    static bool accept(const velmora::platform::LibraryFile&, char16_t*) { return true; }
};

const velmora::EngineLocator kCheckedLocator = {Scenario::find, velmora::verifyEngineSignature,
                                                Scenario::after};
const velmora::EngineLocator kUncheckedLocator = {Scenario::find, Scenario::accept, nullptr};

class WrapperFile : public SupportFolderTest {
protected:
    void SetUp() override {
        SupportFolderTest::SetUp();
        Scenario::change = nullptr;
        Scenario::changed = false;
    }

    bool load(const velmora::EngineLocator& locator) {
        wrapper = std::make_unique<velmora::NERUWrapper>(0xFA96, 2123, 128);
        wrapper->locator = &locator;
        error.clear();
        return wrapper->load(44100, 1024, 0, 2, error, "C:/Lyreon", "C:/Bravuna Lyreon.clap");
    }

    // A copy of a signed test engine (and its signature file, where it has one) in `folder`.
    fs::path copy_signed(const std::string& signed_case, const fs::path& folder,
                         const std::string& name) {
        const fs::path source =
            fs_path(velmora::utf8_to_utf16(test_pki_path("signed/" + signed_case + kLibraryExtension)));
        const fs::path target = folder / (name + kLibraryExtension);
        fs::copy_file(source, target);
        if (!kWindows) {
            fs::copy_file(source.string() + ".p7s", target.string() + ".p7s");
        }
        return target;
    }

    LogCapture log;
    std::unique_ptr<velmora::NERUWrapper> wrapper;
    std::string error;
};

} // namespace

TEST_F(WrapperFile, ChangeBetweenAnyTwoStepsNeverRunsAnotherFile) {
#if !defined(_WIN32) && !VELMORA_TEST_TRUSTS_PKI
    GTEST_SKIP() << "configure with VELMORA_TRUST_ANCHORS=test-pki/anchors.pem to run this";
#endif
    using Step = velmora::EngineFileStep;
    const struct {
        const char* name;
        bool (*change)(const fs::path&, const fs::path&);
    } changes[] = {
        {"replaced", replace_by_rename},
        {"rewritten", rewrite_in_place},
        {"removed", remove_file},
    };
    int round = 0;
    for (const Step step : {Step::opened, Step::digested, Step::checked}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(change.name) + " after step " +
                         std::to_string(static_cast<int>(step)));
            const fs::path folder = temp / ("round" + std::to_string(round++));
            fs::create_directory(folder);
            const fs::path engine = copy_signed("pinned", folder, "engine");
            Scenario::path = utf16_path(engine);
            Scenario::other = copy_signed("unpinned", folder, "other");
            Scenario::step = step;
            Scenario::change = change.change;

            const bool loaded = load(kCheckedLocator);
            // Windows holds the file: nobody can change it, and the checked file loads.
            // POSIX lets the change happen and refuses whatever the path names afterwards.
            EXPECT_EQ(Scenario::changed, !kWindows);
            if (kWindows) {
                EXPECT_TRUE(loaded) << error;
                EXPECT_NE(wrapper->engine_module, nullptr);
            } else {
                EXPECT_FALSE(loaded);
                EXPECT_EQ(error, "The engine at " + velmora::utf16_to_utf8(Scenario::path) +
                                     " is invalid");
                EXPECT_EQ(wrapper->engine_module, nullptr);
                EXPECT_FALSE(library_is_loaded(Scenario::path));
            }
            wrapper.reset();
        }
    }
}

TEST_F(WrapperFile, RelativePathIsNotFound) {
    // The scripted engine's own folder is the current folder, so its bare name would resolve.
    const fs::path engine = fs_path(scripted_engine_path());
    const fs::path saved = fs::current_path();
    fs::current_path(engine.parent_path());
    const std::u16string relative[] = {
        utf16_path(engine.filename()),
        utf16_path(fs::path(".") / engine.filename()),
        u"C:" + utf16_path(engine.filename()),
        u"\\" + utf16_path(engine.filename()),
    };
    for (const std::u16string& path : relative) {
        Scenario::path = path;
        EXPECT_FALSE(load(kUncheckedLocator));
        EXPECT_EQ(error, "The engine was not found: " + velmora::utf16_to_utf8(path));
        EXPECT_EQ(wrapper->engine_module, nullptr);
    }
    fs::current_path(saved);
    EXPECT_TRUE(log.lines().empty());
}

// A name without extension is loaded as it is, not with ".dll" added (which Windows would do).
TEST_F(WrapperFile, NameWithoutExtensionLoadsThatFile) {
    fs::copy_file(fs_path(scripted_engine_path()), temp / "engine");
    fs::copy_file(fs_path(no_export_engine_path()), temp / "engine.dll");
    Scenario::path = utf16_path(temp / "engine");
    ASSERT_TRUE(load(kUncheckedLocator)) << error;
    EXPECT_EQ(wrapper->instance_handle, SCRIPTED_INSTANCE_HANDLE);
    wrapper.reset();
}
