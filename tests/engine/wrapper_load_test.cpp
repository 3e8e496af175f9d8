/*
 * Tests NERUWrapper::load against the scripted engine library, using a locator, FakeLocation, that
 * supplies the engine path and a signature verdict. Each fixture test gets a fresh wrapper pointed
 * at kFakeLocator, with a notify registration set. ScriptedEngine records each call the engine
 * receives, in order, with its handle, pointers, property index and raw record bytes. The tests
 * cover the order in which the engine is opened, the bytes of the create record, the record
 * versions, the log lines, which failures end the load with their logged text, and when the
 * instance is closed and the library released.
 */
#include "engine/wrapper.h"
#include "fixtures/log_capture.h"
#include "fixtures/scripted_engine_client.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Where the wrapper finds the engine and what the signature check says, set by each test.
struct FakeLocation {
    // Static so that the plain function pointers in EngineLocator can reach them. The values
    // outlive each test, so SetUp resets path and trusted, and the refusal test restores message.
    static inline std::u16string path;
    static inline bool trusted = true;
    static inline std::u16string message = u"The file is signed and the signature was verified.\n";

    static std::u16string find() { return path; }
    // Ignores the file and copies the characters of message without a terminator; the verdict is
    // only `trusted`.
    static bool verify(const velmora::platform::LibraryFile&, char16_t* buffer) {
        std::copy(message.begin(), message.end(), buffer);
        return trusted;
    }
};

// The third member is the step callback, left empty here.
const velmora::EngineLocator kFakeLocator = {FakeLocation::find, FakeLocation::verify, nullptr};

// Does nothing; only its address matters, compared with the callback the engine receives.
std::int32_t QUORVAL_CALL notify_stub(std::int32_t, void*, void*, std::int64_t, std::int32_t,
                                      std::int32_t, float, void*) {
    return 0;
}

// Passed to load. The create-record test expects the wrapper to keep its own copies and to give
// the engine pointers to those copies.
constexpr const char* kFolder = "C:/Program Files/Velmora/Lyreon/";
constexpr const char* kModule = "C:/Plugins/Bravuna Lyreon.clap";

class WrapperLoad : public ::testing::Test {
protected:
    void SetUp() override {
        FakeLocation::path = scripted_engine_path();
        FakeLocation::trusted = true;
        wrapper = std::make_unique<velmora::NERUWrapper>(0xFA96, 2123, 128);
        wrapper->locator = &kFakeLocator;
        // These three values come back in the notify record checked by
        // RecordsReachTheEngineWithVersionOne.
        wrapper->notify_registration.callback = notify_stub;
        wrapper->notify_registration.user = &user;
        wrapper->notify_registration.value = 240;
    }

    bool load() { return wrapper->load(44100, 1024, 0, 2, error, kFolder, kModule); }

    std::string path_text() const { return velmora::utf16_to_utf8(FakeLocation::path); }

    // Declared first: the engine's observer must outlive the wrapper.
    ScriptedEngine engine;
    // Only its address is used, as the registration's user pointer.
    int user = 0;
    std::unique_ptr<velmora::NERUWrapper> wrapper;
    LogCapture log;
    // A successful load must leave this text untouched.
    std::string error = "unchanged";
};

// Copies the raw record bytes into an aligned local after checking that the size matches the
// record type.
template <typename Record> Record record_of(const ScriptedCall& call) {
    EXPECT_EQ(call.record_size, sizeof(Record));
    Record record;
    std::memcpy(&record, call.record, sizeof record);
    return record;
}

} // namespace

TEST_F(WrapperLoad, OpensTheEngineInOrder) {
    ASSERT_TRUE(load()) << error;
    EXPECT_EQ(error, "unchanged");

    // Details and create come first, then the three property calls (engine info, notify callback,
    // current product), then the audio config.
    ASSERT_EQ(engine.opcodes(),
              (std::vector<std::int32_t>{ENGINE_GET_DETAILS, ENGINE_CREATE_INSTANCE,
                                         ENGINE_PROPERTY, ENGINE_PROPERTY, ENGINE_PROPERTY,
                                         ENGINE_SET_AUDIO_CONFIG}));
    const std::vector<ScriptedCall>& calls = engine.calls;
    EXPECT_EQ(calls[2].index, ENGINE_GET_ENGINE_INFO);
    EXPECT_EQ(calls[3].index, ENGINE_SET_NOTIFY_CALLBACK);
    EXPECT_EQ(calls[4].index, ENGINE_GET_CURRENT_PRODUCT);
    // Calls from the first property call through the audio config go to the new instance's handle;
    // the two calls before it use handle 0.
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(calls[i].handle, SCRIPTED_INSTANCE_HANDLE);
    }

    EXPECT_EQ(calls[0].handle, 0u);
    EXPECT_EQ(calls[0].ptr1, wrapper->engine_details);
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_STREQ(wrapper->engine_details, "Scripted engine 1.0");

    EXPECT_EQ(calls[1].handle, 0u);
    EXPECT_EQ(calls[1].ptr2, &wrapper->instance_handle);
    EXPECT_EQ(wrapper->instance_handle, SCRIPTED_INSTANCE_HANDLE);

    // The sample rate and block size given to load arrive as the index and extra1.
    EXPECT_EQ(calls[5].index, 44100);
    EXPECT_EQ(calls[5].extra1, 1024);
}

TEST_F(WrapperLoad, CreateRecordCarriesCodesAndPaths) {
    ASSERT_TRUE(load()) << error;
    const ScriptedCall create = engine.calls_of(ENGINE_CREATE_INSTANCE).at(0);
    // Six 8-byte slots: inputs, outputs, packed product code, folder pointer, magic, module
    // pointer.
    ASSERT_EQ(create.record_size, 48u);

    const std::uint64_t folder = reinterpret_cast<std::uintptr_t>(wrapper->product_folder.c_str());
    const std::uint64_t module = reinterpret_cast<std::uintptr_t>(wrapper->module_path.c_str());
    // 2123 is 0x084B, so the code is 0x084BFA96, stored as 96 FA 4B 08 in little-endian order. The
    // pointer slots are filled below in host order.
    unsigned char expected[48] = {
        0, 0, 0, 0, 0, 0, 0, 0,                         // no audio input
        2, 0, 0, 0, 0, 0, 0, 0,                         // two outputs
        0x96, 0xFA, 0x4B, 0x08, 0, 0, 0, 0,             // 2123 << 16 | 0xFA96
    };
    std::memcpy(expected + 24, &folder, 8);
    const std::uint64_t magic = ENGINE_CREATE_RECORD_MAGIC;
    std::memcpy(expected + 32, &magic, 8);
    std::memcpy(expected + 40, &module, 8);
    EXPECT_EQ(std::memcmp(create.record, expected, sizeof expected), 0);
    EXPECT_EQ(wrapper->product_folder, kFolder);
    EXPECT_EQ(wrapper->module_path, kModule);
}

TEST_F(WrapperLoad, RecordsReachTheEngineWithVersionOne) {
    ASSERT_TRUE(load()) << error;
    const auto registration = record_of<EngineNotifyRegistration>(
        engine.calls_of(ENGINE_PROPERTY, ENGINE_SET_NOTIFY_CALLBACK).at(0));
    // Packed fields are copied out before they are compared.
    const EngineNotifyFn callback = registration.callback;
    const void* user_data = registration.user;
    // Every record the wrapper passes must carry version 1.
    EXPECT_EQ(registration.version, 1u);
    EXPECT_EQ(callback, &notify_stub);
    EXPECT_EQ(user_data, &user);
    EXPECT_EQ(registration.value, 240);

    EXPECT_EQ(record_of<EngineInfo>(engine.calls_of(ENGINE_PROPERTY, ENGINE_GET_ENGINE_INFO).at(0))
                  .version,
              1u);
    EXPECT_EQ(record_of<EngineProductInfo>(
                  engine.calls_of(ENGINE_PROPERTY, ENGINE_GET_CURRENT_PRODUCT).at(0))
                  .version,
              1u);
}

TEST_F(WrapperLoad, LogsDigestSignatureDetailsAndProduct) {
    ASSERT_TRUE(load()) << error;
    const std::vector<std::string> lines = log.lines();
    // In order: the digest, the signature verdict, the engine path, the details, the engine info
    // and the product line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].substr(0, 4), "I:0x");
    // "I:" plus "0x" plus 64 hex digits, which is a 32-byte digest.
    EXPECT_EQ(lines[0].size(), 2u + 2 + 64);
    EXPECT_EQ(lines[1], "I:valid signature detected for " + path_text());
    EXPECT_EQ(lines[2].rfind("I:Engine path:", 0), 0u);
    EXPECT_NE(lines[2].find("scripted_engine"), std::string::npos);
    EXPECT_EQ(lines[3], "I:queried details: Scripted engine 1.0");
    EXPECT_EQ(lines[4], "I:7,scripted,for tests");
    EXPECT_EQ(lines[5],
              "I:ProductId:2123(Bravuna Lyreon - LYR) slots:128, url:https://example.invalid/lyreon");
}

// A failing step's log line is also the error text the user sees.
TEST_F(WrapperLoad, FailingOperationsEndTheLoadWithTheirLoggedText) {
    struct Case {
        std::int32_t opcode;
        std::int32_t property;
        std::int32_t result;
        const char* text;
    };
    // A failing engine-info call is left out because it does not end the load. A failing product
    // query is the only one that names its property in the text.
    const Case cases[] = {
        {ENGINE_GET_DETAILS, -1, -3, "engine error:-3"},
        {ENGINE_CREATE_INSTANCE, -1, -3, "engine error:-3"},
        // Success without a handle is no instance.
        {ENGINE_CREATE_INSTANCE, -1, 0, "ENGINE_CREATE_INSTANCE gave no instance handle"},
        {ENGINE_PROPERTY, ENGINE_SET_NOTIFY_CALLBACK, -3, "engine error:-3"},
        {ENGINE_PROPERTY, ENGINE_GET_CURRENT_PRODUCT, -3,
         "ENGINE_GET_CURRENT_PRODUCT engine error:-3"},
        {ENGINE_SET_AUDIO_CONFIG, -1, 7, "engine error:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedEngine scripted;
        scripted.answer(c.opcode, c.property, c.result, false);
        LogCapture lines;
        velmora::NERUWrapper failing(0xFA96, 2123, 128);
        failing.locator = &kFakeLocator;
        std::string text = "unchanged";
        EXPECT_FALSE(failing.load(44100, 1024, 0, 2, text, kFolder, kModule));
        EXPECT_EQ(text, c.text);
        ASSERT_FALSE(lines.lines().empty());
        EXPECT_EQ(lines.lines().back(), std::string("E:") + c.text);
        // The failing call must be the last one issued, so nothing runs after a failure.
        EXPECT_EQ(scripted.calls.back().opcode, c.opcode);
        if (c.property != -1) {
            EXPECT_EQ(scripted.calls.back().index, c.property);
        }
        // Nothing is issued on a handle the engine never gave.
        if (c.result == 0) {
            EXPECT_FALSE(failing.available());
        }
    }
}

TEST_F(WrapperLoad, FailingEngineInfoStillLoads) {
    engine.answer(ENGINE_PROPERTY, ENGINE_GET_ENGINE_INFO, -3, false);
    EXPECT_TRUE(load());
    const std::vector<std::string> lines = log.lines();
    // The error takes the info line's place, and the product line still follows it.
    EXPECT_EQ(lines.at(4), "E:engine error:-3");
    EXPECT_EQ(lines.at(5).rfind("I:ProductId:2123(", 0), 0u);
}

TEST_F(WrapperLoad, FailedProductQueryStillClosesTheInstanceThenReleasesTheLibrary) {
    engine.answer(ENGINE_PROPERTY, ENGINE_GET_CURRENT_PRODUCT, -3, false);
    ASSERT_FALSE(load());
    EXPECT_EQ(log.lines().back(), "E:ENGINE_GET_CURRENT_PRODUCT engine error:-3");
    engine.release();
    ASSERT_TRUE(library_is_loaded(FakeLocation::path));
    // Cleared so that only the calls made by the destructor are counted.
    engine.calls.clear();

    wrapper.reset();
    // Destruction still closes the instance the engine gave, and only after that is the library
    // released.
    ASSERT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_DESTROY_INSTANCE});
    EXPECT_EQ(engine.calls[0].handle, SCRIPTED_INSTANCE_HANDLE);
    EXPECT_FALSE(library_is_loaded(FakeLocation::path));
}

TEST_F(WrapperLoad, UnregisteredOrFolderPathIsNotFound) {
    FakeLocation::path = u"";
    EXPECT_FALSE(load());
    // An empty path gives the prefix with nothing after it.
    EXPECT_EQ(error, "The engine was not found: ");

    FakeLocation::path = std::filesystem::temp_directory_path().u16string();
    velmora::NERUWrapper second(0xFA96, 2123, 128);
    second.locator = &kFakeLocator;
    EXPECT_FALSE(second.load(44100, 1024, 0, 2, error, kFolder, kModule));
    EXPECT_EQ(error, "The engine was not found: " + path_text());
    EXPECT_EQ(second.engine_module, nullptr);
    // Neither attempt logs anything, because no file was digested or checked.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WrapperLoad, RefusedSignatureIsLoggedAndNothingIsLoaded) {
    FakeLocation::trusted = false;
    FakeLocation::message = u"\"engine\" signature error 3\n";
    EXPECT_FALSE(load());
    // The user's error names the path; the check's message goes only to the log.
    EXPECT_EQ(error, "The engine at " + path_text() + " is invalid");
    EXPECT_EQ(wrapper->engine_module, nullptr);
    EXPECT_TRUE(engine.calls.empty());
    // The message keeps its own line feed, so an empty line follows it.
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "E:\"engine\" signature error 3");
    EXPECT_EQ(lines[2], "");
    // Restores the static message for the tests that follow.
    FakeLocation::message = u"The file is signed and the signature was verified.\n";
}

TEST_F(WrapperLoad, FileThatIsNoLibraryFailsToLoad) {
    const std::filesystem::path bogus =
        std::filesystem::temp_directory_path() / "lyreon-not-a-library.dll";
    std::ofstream(bogus, std::ios::binary) << "this is not a library";
    FakeLocation::path = bogus.u16string();
    EXPECT_FALSE(load());
    // The error code after the prefix must be decimal digits only.
    const std::string prefix = "LoadLibraryExA(" + path_text() + ") failed!, error=";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::string code = error.substr(prefix.size());
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    std::filesystem::remove(bogus);
}

TEST_F(WrapperLoad, MissingExportKeepsTheLibraryUntilDestruction) {
    FakeLocation::path = no_export_engine_path();
    EXPECT_FALSE(load());
    EXPECT_EQ(error, "GetProcAddr failed for quorvalOpcode");
    // The path line is logged before the export is looked up.
    EXPECT_EQ(log.lines().back().rfind("I:Engine path:", 0), 0u);
    // The library stays loaded after the failed load and is released only when the wrapper is
    // destroyed.
    EXPECT_TRUE(library_is_loaded(FakeLocation::path));
    wrapper.reset();
    EXPECT_FALSE(library_is_loaded(FakeLocation::path));
}
