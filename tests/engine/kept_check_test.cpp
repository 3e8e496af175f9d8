#include "engine/engine_digest.h"
#include "engine/engine_location.h"
#include "engine/registry_fixture.h"
#include "engine/wrapper.h"
#include "entry/factory.h"
#include "fixtures/build_files.h"
#include "fixtures/log_capture.h"
#include "fixtures/message_boxes.h"
#include "fixtures/stub_host.h"
#include "plugin/plugin.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

// An engine file is checked once while it is loaded and held: a further instance over the same
// file reuses the check and the digest, and the log reads as before. Whatever may have changed
// the file (a release of the last instance, a replacement, a write) makes it checked afresh.

namespace fs = std::filesystem;

namespace {

// The system's digest and check, counted.
struct Counted {
    static inline std::u16string path;
    static inline int digests = 0;
    static inline int checks = 0;

    static std::u16string find() { return path; }
    static std::string digest(const velmora::platform::LibraryFile& file) {
        ++digests;
        return velmora::engine_file_digest_text(file);
    }
    static bool verify(const velmora::platform::LibraryFile& file, char16_t* message) {
        ++checks;
        return velmora::verifyEngineSignature(file, message);
    }
};

const velmora::EngineLocator kCountingLocator = {Counted::find, Counted::verify, nullptr,
                                                 Counted::digest};

class KeptCheck : public SupportFolderTest {
protected:
    void SetUp() override {
        SupportFolderTest::SetUp();
#if !defined(_WIN32) && !VELMORA_TEST_TRUSTS_PKI
        GTEST_SKIP() << "configure with VELMORA_TRUST_ANCHORS=test-pki/anchors.pem to run this";
#endif
        Counted::digests = 0;
        Counted::checks = 0;
    }

    std::unique_ptr<velmora::NERUWrapper> load() {
        auto wrapper = std::make_unique<velmora::NERUWrapper>(0xFA96, 2123, 128);
        wrapper->locator = &kCountingLocator;
        error.clear();
        loaded = wrapper->load(44100, 1024, 0, 2, error, "C:/Lyreon", "C:/Bravuna Lyreon.clap");
        return wrapper;
    }

    // A copy of a test PKI file (with its signature file, where it has one) in the test's folder.
    fs::path copy_signed(const std::string& signed_case, const std::string& name) {
        const fs::path source =
            fs_path(velmora::utf8_to_utf16(test_pki_path("signed/" + signed_case + kLibraryExtension)));
        const fs::path target = temp / (name + kLibraryExtension);
        fs::copy_file(source, target);
        if (!kWindows && fs::exists(source.string() + ".p7s")) {
            fs::copy_file(source.string() + ".p7s", target.string() + ".p7s");
        }
        return target;
    }

    // A file just written may be written again within the same tick of its file system's clock
    // without its status change time moving; its check is kept only once that tick is past.
    static void wait_until_settled(const fs::path& path) {
        for (int i = 0; i < 100; ++i) {
            velmora::platform::LibraryFile file;
            if (file.open(utf16_path(path)) && file.later_changes_show()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << path << " never settled";
    }

    LogCapture log;
    std::string error;
    bool loaded = false;
};

} // namespace

TEST_F(KeptCheck, SecondInstanceOnTheHeldEngineMakesNoSecondCheckOrDigest) {
    Counted::path =
        velmora::utf8_to_utf16(test_pki_path(std::string("signed/pinned") + kLibraryExtension));
    wait_until_settled(fs_path(Counted::path));
    auto first = load();
    ASSERT_TRUE(loaded) << error;
    auto second = load();
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(Counted::digests, 1);
    EXPECT_EQ(Counted::checks, 1);
    EXPECT_EQ(velmora::keptEngineCheckCount(), 1u);

    // Both instances log the same digest and verdict lines.
    const std::vector<std::string> lines = log.lines();
    std::vector<std::string> digest_lines;
    for (const std::string& line : lines) {
        if (line.starts_with("I:0x")) {
            digest_lines.push_back(line);
        }
    }
    ASSERT_EQ(digest_lines.size(), 2u);
    EXPECT_EQ(digest_lines[0], digest_lines[1]);
    EXPECT_EQ(digest_lines[0].size(), 2u + 2u + 64u);
    const std::string valid =
        "I:valid signature detected for " + velmora::utf16_to_utf8(Counted::path);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), valid), 2);

    // The check lasts while any instance has the library loaded, and goes with the last one.
    first.reset();
    EXPECT_EQ(velmora::keptEngineCheckCount(), 1u);
    second.reset();
    EXPECT_EQ(velmora::keptEngineCheckCount(), 0u);
    const auto third = load();
    EXPECT_TRUE(loaded) << error;
    EXPECT_EQ(Counted::checks, 2);
    EXPECT_EQ(Counted::digests, 2);
}

// While the first instance holds the engine, its file is renamed away and another put at its
// path, or it is written in place. Windows keeps both from happening; POSIX cannot, and there the
// next instance meets another file, which it checks afresh.
TEST_F(KeptCheck, EngineChangedWhileHeldIsCheckedAfresh) {
    const struct {
        const char* name;
        const char* replacement; // a test PKI case renamed over the engine; null: written in place
        bool accepted;
    } cases[] = {
        {"replaced by an unsigned file", "unsigned", false},
        {"replaced by a signed file", "pinned", true},
        {"written in place", nullptr, false},
    };
    int round = 0;
    for (const auto& change : cases) {
        SCOPED_TRACE(change.name);
        const std::string name = "engine" + std::to_string(round++);
        const fs::path engine = copy_signed("pinned", name);
        Counted::path = utf16_path(engine);
        Counted::checks = 0;
        wait_until_settled(engine);
        const auto first = load();
        ASSERT_TRUE(loaded) << error;
        ASSERT_EQ(velmora::keptEngineCheckCount(), 1u);

        std::error_code failed;
        if (change.replacement != nullptr) {
            const fs::path other = copy_signed(change.replacement, name + "-new");
            fs::rename(engine, temp / (name + "-old" + kLibraryExtension), failed);
            if (!failed) {
                fs::rename(other, engine, failed);
                if (!kWindows && fs::exists(other.string() + ".p7s")) {
                    fs::rename(other.string() + ".p7s", engine.string() + ".p7s", failed);
                } else if (!kWindows) {
                    fs::remove(engine.string() + ".p7s", failed);
                }
            }
        } else {
            // The last byte: the section header table, which the loaded library never reads.
            std::fstream file(engine, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(-1, std::ios::end);
            const char last = static_cast<char>(file.get());
            file.seekp(-1, std::ios::end);
            file.put(static_cast<char>(last ^ 0x5A));
            file.flush();
            if (!file.good()) {
                failed = std::make_error_code(std::errc::permission_denied);
            }
        }
        const bool changed = !failed;
        EXPECT_EQ(changed, !kWindows);

        const auto second = load();
        EXPECT_EQ(Counted::checks, changed ? 2 : 1);
        EXPECT_EQ(loaded, !changed || change.accepted) << error;
        if (!loaded) {
            EXPECT_EQ(error,
                      "The engine at " + velmora::utf16_to_utf8(Counted::path) + " is invalid");
            EXPECT_EQ(second->engine_module, nullptr);
        }
    }
}

// The whole instance: an engine replaced at its path while no instance holds it is checked
// afresh, and an unsigned one is refused with the usual box and log lines. The instance opens the
// process log for good, so this runs natively only, where each test has a process of its own;
// under wine every unit test shares one, and the Windows host test WindowsSongOpen does the same
// with the real module and its real box.
#if !defined(_WIN32)
TEST_F(KeptCheck, EngineReplacedWhileNoInstanceHoldsItIsCheckedAfresh) {
    const fs::path engine = copy_signed("pinned", "engine");
    wait_until_settled(engine);
    const ScopedRegistry registry(engine_installation(velmora::utf16_to_utf8(utf16_path(engine))));
    entry_init(nullptr);
    StubHost host;
    const auto init_instance = [&] {
        const clap_plugin_t* plugin = create_instance(&host.host, &plugin_descriptor);
        const bool initialised = plugin->init(plugin);
        return std::make_pair(plugin, initialised);
    };

    const auto [first, first_ok] = init_instance();
    EXPECT_TRUE(first_ok);
    EXPECT_EQ(velmora::keptEngineCheckCount(), 1u);
    first->destroy(first);
    EXPECT_EQ(velmora::keptEngineCheckCount(), 0u);

    const fs::path other = copy_signed("unsigned", "unsigned");
    fs::rename(other, engine);
    if (!kWindows) {
        fs::remove(engine.string() + ".p7s");
    }
    const LogCapture lines; // the log is open now: its lines come here
    const MessageBoxRecorder boxes;
    const auto [second, second_ok] = init_instance();
    EXPECT_FALSE(second_ok);
    const std::string path = velmora::utf16_to_utf8(utf16_path(engine));
    const std::string refusal = "The engine at " + path + " is invalid";
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, velmora::utf8_to_utf16(refusal));
    EXPECT_EQ(boxes.boxes()[0].caption, u"Velmora Sonics, Inc Bravuna Lyreon");
    // The check's own message (its wording differs between the platforms' queries), then the
    // refusal.
    const std::vector<std::string> logged = lines.lines();
    const auto refused =
        std::find(logged.begin(), logged.end(), "E:init_internal*" + refusal + "*");
    ASSERT_NE(refused, logged.end());
    const auto message = std::find_if(logged.begin(), refused, [&](const std::string& line) {
        return line.starts_with("E:") && line.find(path) != std::string::npos;
    });
    EXPECT_NE(message, refused);
    EXPECT_EQ(velmora::keptEngineCheckCount(), 0u);
    second->destroy(second);
    entry_deinit();
}
#endif
