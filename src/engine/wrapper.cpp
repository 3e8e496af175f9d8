/*
 * Loads the engine library that the locator names, checks the one held file by digest and
 * signature, binds the engine's single dispatch function and opens one engine instance, then
 * forwards the host's operations to that instance through dispatch. `load` runs first and hands
 * over to `open` once `dispatch` is bound. The engine calls after opening, except `ensureEditor`,
 * first test `available()`, so they do nothing until both the dispatch function and an instance
 * handle are set. Opening failures reach both the log and the caller's error text, while later
 * failures are only logged. `unload` releases the instance, then the library, then the kept check.
 */
#include "engine/wrapper.h"

#include "engine/engine_digest.h"
#include "engine/engine_location.h"
#include "support/log.h"
#include "support/text.h"

#include <utility>

namespace velmora {

namespace {

// Logs a failing engine operation as "engine error:" and the code.
void log_engine_result(std::int32_t result) noexcept {
    if (result != 0) {
        log_error_line("engine error:", result);
    }
}

// The same line from the audio thread, which must not wait for the log.
void log_audio_thread_result(std::int32_t result) noexcept {
    if (result != 0) {
        log_error_from_audio_thread("engine error:", result);
    }
}

// A failing step of the engine's opening: its text goes to the log and becomes the load's error
// text, which the user sees.
bool fail_opening(std::string& error, std::string text) {
    // Logs before the move: moving first would leave `text` empty and log an empty line. Returning
    // false lets callers write `return fail_opening(...)`.
    log_error_line(text);
    error = std::move(text);
    return false;
}

// The engine fills text fields of fixed width; a text that fills its field is cut at its end.
template <std::size_t N> void terminate(char (&text)[N]) noexcept { text[N - 1] = '\0'; }

} // namespace

// The after-step hook is null here, so `load` skips the step callbacks. The digest text comes from
// `engine_file_digest_text`.
const EngineLocator kSystemEngineLocator = {findEngineLibrary, verifyEngineSignature, nullptr,
                                            engine_file_digest_text};

std::string engineNotFoundText(const std::string& path) {
    return "The engine was not found: " + path;
}

std::string engineInvalidText(const std::string& path) {
    return "The engine at " + path + " is invalid";
}

// The trailing `()` zero-fills the value cache, one float per slot. The records later handed to
// the engine get their magic and versions here, before any engine call, and `open` fills in the
// rest.
NERUWrapper::NERUWrapper(std::uint16_t format, std::uint16_t product, std::uint64_t slots)
    : slot_count(slots), value_cache(new float[slots]()), format_code(format),
      product_code(product) {
    create_record.magic = ENGINE_CREATE_RECORD_MAGIC;
    product_info.version = 1;
    engine_info.version = 1;
    notify_registration.version = 1;
    notify_registration.value = -1;
}

// `unload` tests each resource on its own, so a load that stopped partway is released here too.
NERUWrapper::~NERUWrapper() { unload(); }

bool NERUWrapper::load(std::uint64_t sample_rate, std::uint64_t max_frames,
                       std::uint32_t input_channels, std::uint32_t output_channels,
                       std::string& error, const char* folder, const char* own_path) {
    // The path is converted to UTF-8 once, for every error text and log line below.
    const std::u16string path = locator->find_library();
    const std::string path_text = utf16_to_utf8(path);
    const auto after = [&](EngineFileStep step) {
        if (locator->after_step != nullptr) {
            locator->after_step(step, path);
        }
    };
    // The file is opened once and held until the load is over: the digest, the signature check
    // and the load all meet this one file. Only an absolute path names one file; a relative one
    // would be checked in the current folder and loaded from the library search path.
    auto file = std::make_unique<platform::LibraryFile>();
    // The `||` short-circuits, so a relative path is refused without opening anything, and it gets
    // the same not-found text as a file that fails to open.
    if (!platform::is_absolute_path(path) || !file->open(path)) {
        error = engineNotFoundText(path_text);
        return false;
    }
    after(EngineFileStep::opened);

    // The same file, loaded and held by another instance, was checked already: its verdict and
    // digest stand (engine_location.cpp says why), and the log reads as if it was checked again.
    std::string digest;
    // When another loaded wrapper already checked this same file, its digest is reused and neither
    // `digest_file` nor `verify_signature` is called. The digest is logged either way.
    const bool kept = findKeptEngineCheck(*file, locator->verify_signature, digest);
    if (!kept) {
        digest = locator->digest_file(*file);
    }
    log_info_line(digest);
    after(EngineFileStep::digested);

    if (!kept) {
        // The buffer starts as all NULs and the verifier writes a terminated text into it. The
        // resize below cuts at the first NUL, so a 40-unit message is logged as 40 units, not
        // `kSignatureMessageCapacity`.
        std::u16string message(kSignatureMessageCapacity, u'\0');
        if (!locator->verify_signature(*file, message.data())) {
            message.resize(std::char_traits<char16_t>::length(message.c_str()));
            log_error_line(message);
            error = engineInvalidText(path_text);
            return false;
        }
    }
    log_info_line("valid signature detected for ", path_text);
    after(EngineFileStep::checked);

    // Returns false so each caller can return its result directly, and every refusal gets the same
    // invalid-engine text.
    const auto refuse_changed_file = [&] {
        log_error_line("The engine file changed while it was checked and loaded: ", path_text);
        error = engineInvalidText(path_text);
        return false;
    };
    // A file that changed after the digest and signature step is refused before it is loaded.
    if (!file->unchanged()) {
        return refuse_changed_file();
    }
    std::uint32_t load_error = 0;
    // The library is loaded through the held file. On failure, `load_error` carries the system's
    // code into the error text.
    engine_module = platform::load_library(*file, &load_error);
    if (engine_module == nullptr) {
        error = "LoadLibraryExA(" + path_text + ") failed!, error=" + std::to_string(load_error);
        return false;
    }
    // The file is checked again after loading: the loaded module must be the held file, and the
    // file must still be unchanged. `std::exchange` clears `engine_module` before the free, so
    // `unload` will not free it a second time.
    if (!platform::library_is_file(engine_module, *file) || !file->unchanged()) {
        // Not the checked file: none of its code is called, and it is released at once.
        platform::free_library(std::exchange(engine_module, nullptr));
        return refuse_changed_file();
    }
    // From here the check is kept while the library stays loaded, and the file held with it.
    kept_check_ = keepEngineCheck(file, locator->verify_signature, digest);

    // Zero-filled, so the log line is an empty string if nothing is written.
    char module_name[512] = {};
    platform::module_file_name(engine_module, module_name, sizeof(module_name));
    log_info_line("Engine path:", module_name);

    // If the export is missing, the library stays loaded until `unload`.
    dispatch = reinterpret_cast<EngineDispatchFn>(
        platform::find_symbol(engine_module, QUORVAL_EXPORT_NAME));
    if (dispatch == nullptr) {
        error = kEngineExportMissingText;
        return false;
    }
    return open(sample_rate, max_frames, input_channels, output_channels, folder, own_path, error);
}

bool NERUWrapper::open(std::uint64_t sample_rate, std::uint64_t max_frames,
                       std::uint32_t input_channels, std::uint32_t output_channels,
                       const char* folder, const char* own_path, std::string& error) {
    const auto engine_error = [](std::int32_t code) {
        return "engine error:" + std::to_string(code);
    };
    // Instance 0, because no instance exists yet. The engine writes its details text into
    // `engine_details`.
    std::int32_t result = dispatch(0, ENGINE_GET_DETAILS, engine_details, nullptr, 0, 1, 0, 0, 0.0f);
    if (result != 0) {
        return fail_opening(error, engine_error(result));
    }
    // The engine may fill all 128 bytes, so the last byte is forced to NUL before logging.
    engine_details[sizeof(engine_details) - 1] = '\0';
    log_info_line("queried details: ", engine_details);

    // Kept in members, so the pointers placed in `create_record` below point to storage that
    // outlives this call. A null `own_path` leaves `module_path` as it was.
    product_folder = folder;
    if (own_path != nullptr) {
        module_path = own_path;
    }
    create_record.audio_input_channels = input_channels;
    create_record.audio_output_channels = output_channels;
    // The product code goes in the high 16 bits and the format code in the low 16 bits. For
    // example, product 0x0012 and format 0x0003 give 0x00120003.
    create_record.product_format =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(product_code) << 16 | format_code);
    create_record.product_folder = product_folder.c_str();
    create_record.module_path = module_path.c_str();
    result = dispatch(0, ENGINE_CREATE_INSTANCE, &create_record, &instance_handle, 0, 0, 0, 0, 0.0f);
    if (result != 0) {
        return fail_opening(error, engine_error(result));
    }
    // An engine that reports success without an instance has opened nothing to talk to.
    if (instance_handle == 0) {
        return fail_opening(error, "ENGINE_CREATE_INSTANCE gave no instance handle");
    }

    // Only this query's failure is logged and tolerated; the notify and product steps below end
    // the opening.
    result = property(ENGINE_GET_ENGINE_INFO, &engine_info);
    if (result != 0) {
        log_engine_result(result);
    } else {
        terminate(engine_info.info_text);
        terminate(engine_info.info_details);
        log_info_line(engine_info.info_value, ",", engine_info.info_text, ",",
                      engine_info.info_details);
    }

    result = property(ENGINE_SET_NOTIFY_CALLBACK, &notify_registration);
    if (result != 0) {
        return fail_opening(error, engine_error(result));
    }

    result = property(ENGINE_GET_CURRENT_PRODUCT, &product_info);
    if (result != 0) {
        return fail_opening(error, "ENGINE_GET_CURRENT_PRODUCT " + engine_error(result));
    }
    terminate(product_info.label);
    terminate(product_info.title);
    terminate(product_info.url);
    log_info_line("ProductId:", product_info.product_id, "(", product_info.title, " - ",
                  product_info.label, ") slots:", product_info.slot_count,
                  ", url:", product_info.url);

    // The sample rate and frame count are narrowed to 32 bits for the dispatch arguments; for
    // example, 48000 and 512 pass through unchanged.
    result = dispatch(instance_handle, ENGINE_SET_AUDIO_CONFIG, nullptr, nullptr, 0,
                      static_cast<std::int32_t>(sample_rate),
                      static_cast<std::int32_t>(max_frames), 0, 0.0f);
    if (result != 0) {
        return fail_opening(error, engine_error(result));
    }
    return true;
}

// The property id travels in the sixth dispatch argument and the record in the third.
std::int32_t NERUWrapper::property(std::int32_t id, void* record) noexcept {
    return dispatch(instance_handle, ENGINE_PROPERTY, record, nullptr, 0, id, 0, 0, 0.0f);
}

// The audio-config result is only logged, and only the start result decides the return value. Both
// use the logger that does not wait.
bool NERUWrapper::startProcessing(std::uint64_t sample_rate, std::uint64_t max_frames) noexcept {
    if (!available()) {
        return false;
    }
    log_audio_thread_result(dispatch(instance_handle, ENGINE_SET_AUDIO_CONFIG, nullptr, nullptr, 0,
                               static_cast<std::int32_t>(sample_rate),
                               static_cast<std::int32_t>(max_frames), 0, 0.0f));
    return dispatch(instance_handle, ENGINE_START_PROCESSING, nullptr, nullptr, 0, 0, 0, 0,
                    0.0f) == 0;
}

void NERUWrapper::process(EngineProcessBlock* block) noexcept {
    if (!available()) {
        return;
    }
    log_audio_thread_result(dispatch(instance_handle, ENGINE_PROCESS, block, nullptr, 0, 0, 0, 0, 0.0f));
}

float NERUWrapper::readParamValue(std::uint16_t slot) noexcept {
    // The bound test keeps the `value_cache` index inside its `slot_count` entries.
    if (slot >= slot_count || !available()) {
        return 0.0f;
    }
    float value = 0.0f;
    log_engine_result(
        dispatch(instance_handle, ENGINE_GET_PARAM_VALUE, &value, nullptr, 0, slot, 0, 0, 0.0f));
    // The cache holds the raw engine value, not the host value returned below.
    value_cache[slot] = value;

    EngineParamInfo* info = nullptr;
    // If this call fails, `info` stays null, and `hostValue` then returns the raw value.
    log_engine_result(
        dispatch(instance_handle, ENGINE_GET_PARAM_INFO, &info, nullptr, 0, slot, 0, 0, 0.0f));
    return hostValue(info, value);
}

float NERUWrapper::hostValue(const EngineParamInfo* info, float value) noexcept {
    // For two-state slots, a value equal to `display_offset` reads 0.0 and any other value reads
    // 1.0. With offset 0.0, a value of 0.25 reads 1.0.
    if (info != nullptr && info->value_kind == ENGINE_VALUE_KIND_TWO_STATE) {
        // NaN compares unequal, so it reads as "on".
        return value == info->display_offset ? 0.0f : 1.0f;
    }
    return value;
}

EngineParamInfo* NERUWrapper::paramInfo(std::uint16_t slot) noexcept {
    if (!available()) {
        return nullptr;
    }
    EngineParamInfo* info = nullptr;
    const std::int32_t result =
        dispatch(instance_handle, ENGINE_GET_PARAM_INFO, &info, nullptr, 0, slot, 0, 0, 0.0f);
    // On failure, null is returned whatever the engine left in `info`.
    return result == 0 ? info : nullptr;
}

void NERUWrapper::refreshValueCache(std::span<const std::uint32_t> slots) noexcept {
    if (!available()) {
        return;
    }
    for (const std::uint32_t slot : slots) {
        if (slot >= slot_count) {
            continue;
        }
        float value = 0.0f;
        // The slot was bounded by `slot_count` above before it is narrowed to the engine's signed
        // argument.
        log_engine_result(dispatch(instance_handle, ENGINE_GET_PARAM_VALUE, &value, nullptr, 0,
                                   static_cast<std::int32_t>(slot), 0, 0, 0.0f));
        value_cache[slot] = value;
    }
}

// The editor handle is created once and reused. Creation needs only `dispatch`, not an open
// instance.
bool NERUWrapper::ensureEditor() noexcept {
    if (editor_handle != 0) {
        return true;
    }
    if (dispatch == nullptr) {
        return false;
    }
    // The description path is built in a string that can throw on allocation. The catch keeps the
    // function noexcept and reports no editor.
    try {
        std::string description = product_folder + "/Product.xml";
        // The instance handle travels in the fifth argument, which links the new editor to this
        // instance.
        log_engine_result(dispatch(0, ENGINE_CREATE_EDITOR, description.data(), &editor_handle,
                                   static_cast<std::int64_t>(instance_handle), 0, 0, 0, 0.0f));
    } catch (...) {
        return false;
    }
    return editor_handle != 0;
}

bool NERUWrapper::openEditor(void* parent_window) noexcept {
    if (!available() || !ensureEditor()) {
        return false;
    }
    // The window call's result is only logged; the attach result decides the return value.
    log_engine_result(dispatch(editor_handle, ENGINE_OPEN_EDITOR_WINDOW, parent_window, nullptr, 0,
                               0, 0, 8, 0.0f));
    return dispatch(instance_handle, ENGINE_ATTACH_EDITOR,
                    reinterpret_cast<void*>(editor_handle), nullptr, 0, 0, 0, 0, 0.0f) == 0;
}

bool NERUWrapper::closeEditor() noexcept {
    if (editor_handle == 0 || !available()) {
        return false;
    }
    // The editor is detached from the instance before it is destroyed. The handle is cleared even
    // if either call fails, so `ensureEditor` will create a new editor next time.
    log_engine_result(dispatch(instance_handle, ENGINE_DETACH_EDITOR,
                               reinterpret_cast<void*>(editor_handle), nullptr, 0, 0, 0, 0, 0.0f));
    log_engine_result(
        dispatch(editor_handle, ENGINE_DESTROY_EDITOR, nullptr, nullptr, 0, 0, 0, 0, 0.0f));
    editor_handle = 0;
    return true;
}

void NERUWrapper::unload() noexcept {
    if (available()) {
        // The engine instance counts as gone before the engine is asked to destroy it.
        const std::uint64_t handle = instance_handle;
        // Cleared before the destroy call, so `available()` is already false while the engine
        // tears the instance down.
        instance_handle = 0;
        log_engine_result(
            dispatch(handle, ENGINE_DESTROY_INSTANCE, nullptr, nullptr, 0, 0, 0, 0, 0.0f));
    }
    // The library is freed only after the instance is destroyed, because `dispatch` lives in it.
    if (engine_module != nullptr) {
        platform::free_library(engine_module);
        engine_module = nullptr;
    }
    // The kept check is released last, after the library, and the member is cleared on the way.
    releaseEngineCheck(std::exchange(kept_check_, nullptr));
}

NERUWrapperHolder::~NERUWrapperHolder() {
    // Deleting the engine runs its destructor, which unloads it.
    delete time_info;
    delete engine;
}

} // namespace velmora
