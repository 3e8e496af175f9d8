#pragma once

#include "engine/engine_digest.h"
#include "engine/engine_location.h"
#include "engine/quorval_protocol.h"
#include "platform/library.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velmora {

// The steps of `load` that meet the engine's file, in order.
enum class EngineFileStep { opened, digested, checked };

// How `load` finds the engine library and checks its signature. The system's way reads the
// registry and verifies the code signature; tests hand the wrapper their own.
struct EngineLocator {
    std::u16string (*find_library)();
    // Checks the held file (its contents are read through it).
    bool (*verify_signature)(const platform::LibraryFile& file, char16_t* message);
    // Called after each step with the engine's file; null in the system's locator. Tests change
    // the file here to see that no change between the steps goes unnoticed.
    void (*after_step)(EngineFileStep step, const std::u16string& path);
    // The held file's digest text for the log (tests count the calls).
    std::string (*digest_file)(const platform::LibraryFile& file) = engine_file_digest_text;
};

extern const EngineLocator kSystemEngineLocator;

// The error texts of `load` for the engine's file, which the bootstrap shows the user; `path` is
// the registered path as UTF-8.
std::string engineNotFoundText(const std::string& path);
std::string engineInvalidText(const std::string& path);
inline constexpr char kEngineExportMissingText[] = "GetProcAddr failed for " QUORVAL_EXPORT_NAME;

// The plug-in's end of one engine instance: loads the engine library, binds its dispatch
// function, opens one engine instance and offers the operations the CLAP handlers need. Every
// operation on the instance is issued only while both `dispatch` and `instance_handle` are set.
// Takes no lock: the engine serialises what one instance needs.
class NERUWrapper {
public:
    NERUWrapper(std::uint16_t format_code, std::uint16_t product_code, std::uint64_t slot_count);
    virtual ~NERUWrapper();

    NERUWrapper(const NERUWrapper&) = delete;
    NERUWrapper& operator=(const NERUWrapper&) = delete;

    // [main-thread] Locates, checks and loads the engine and opens its instance. On failure
    // `error` holds the text for the user (for a failing engine operation, the text of its log
    // line) and everything acquired so far stays until destruction. Called at most once. While
    // another wrapper has the library loaded from the same held file, its check and digest are
    // reused instead of reading the file again.
    bool load(std::uint64_t sample_rate, std::uint64_t max_frames, std::uint32_t input_channels,
              std::uint32_t output_channels, std::string& error, const char* product_folder,
              const char* module_path);

    // [audio-thread] ENGINE_SET_AUDIO_CONFIG, then ENGINE_START_PROCESSING.
    bool startProcessing(std::uint64_t sample_rate, std::uint64_t max_frames) noexcept;
    // [audio-thread] One ENGINE_PROCESS call.
    void process(EngineProcessBlock* block) noexcept;
    // [main-thread] The slot's value as the host sees it (two-state slots read 0.0 or 1.0).
    float readParamValue(std::uint16_t slot) noexcept;
    // An engine value of the slot described by `info` (or null) as the host sees it.
    static float hostValue(const EngineParamInfo* info, float value) noexcept;
    // The engine's record for a slot; null when no instance is open, the engine fails or it has
    // none. The record belongs to the engine and stays valid while its instance lives. Failures
    // are not logged.
    EngineParamInfo* paramInfo(std::uint16_t slot) noexcept;
    // [main-thread] Reads the values of the given slots into `value_cache`; the other slots are
    // never read, so their entries stay as they were. Slots at or past `slot_count` are skipped.
    void refreshValueCache(std::span<const std::uint32_t> slots) noexcept;
    // [main-thread] Creates the editor once; true when an editor handle exists.
    bool ensureEditor() noexcept;
    // [main-thread] Shows the editor in the host's window and attaches it.
    bool openEditor(void* parent_window) noexcept;
    // [main-thread] Detaches and destroys the editor; true when one was closed.
    bool closeEditor() noexcept;
    // [main-thread] Destroys the engine instance, then releases the library.
    void unload() noexcept;

    // True when operations on the engine instance may be issued.
    bool available() const noexcept { return dispatch != nullptr && instance_handle != 0; }

    platform::LibraryHandle engine_module = nullptr;
    std::uint64_t instance_handle = 0;
    std::uint64_t editor_handle = 0;
    EngineDispatchFn dispatch = nullptr;
    char engine_details[128] = {};
    std::string product_folder;
    std::string module_path;
    EngineCreateRecord create_record{};
    EngineProductInfo product_info{};
    EngineInfo engine_info{};
    EngineNotifyRegistration notify_registration{};
    std::uint64_t slot_count;
    std::unique_ptr<float[]> value_cache;
    std::uint16_t format_code;
    std::uint16_t product_code;

    const EngineLocator* locator = &kSystemEngineLocator;

private:
    // The engine operations of `load` once `dispatch` is bound. A failing step puts its log
    // line's text into `error`.
    bool open(std::uint64_t sample_rate, std::uint64_t max_frames, std::uint32_t input_channels,
              std::uint32_t output_channels, const char* folder, const char* own_path,
              std::string& error);
    std::int32_t property(std::int32_t id, void* record) noexcept;

    // The kept check of the file the library was loaded from; released after the library.
    KeptEngineCheck* kept_check_ = nullptr;
};

// Owns an instance's engine wrapper and its musical time record.
class NERUWrapperHolder {
public:
    NERUWrapperHolder() = default;
    virtual ~NERUWrapperHolder();

    NERUWrapperHolder(const NERUWrapperHolder&) = delete;
    NERUWrapperHolder& operator=(const NERUWrapperHolder&) = delete;

    NERUWrapper* engine = nullptr;
    TimeInfo* time_info = nullptr;

    // True when the wrapper exists and can issue operations on an open engine instance.
    bool engine_available() const noexcept { return engine != nullptr && engine->available(); }

    // The engine's record for a slot, or null (see NERUWrapper::paramInfo).
    EngineParamInfo* engine_param_info(std::uint16_t slot) const noexcept {
        return engine != nullptr ? engine->paramInfo(slot) : nullptr;
    }
};

} // namespace velmora
