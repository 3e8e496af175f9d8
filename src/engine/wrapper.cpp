#include "engine/wrapper.h"

#include "support/log.h"

namespace velmora {

namespace {

// Logs a failing engine operation as "engine error:" and the code.
void log_engine_result(std::int32_t result) noexcept {
    if (result != 0) {
        log_error_line("engine error:", result);
    }
}

} // namespace

NERUWrapper::NERUWrapper(std::uint16_t format, std::uint16_t product, std::uint64_t slots)
    : slot_count(slots), value_cache(new float[slots]()), format_code(format),
      product_code(product) {
    create_record.magic = ENGINE_CREATE_RECORD_MAGIC;
    product_info.version = 1;
    engine_info.version = 1;
    notify_registration.version = 1;
    notify_registration.value = -1;
}

NERUWrapper::~NERUWrapper() { unload(); }

bool NERUWrapper::load(std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                       std::string& error, const char*, const char*) {
    error = "The engine was not found: ";
    return false;
}

bool NERUWrapper::startProcessing(std::uint64_t sample_rate, std::uint64_t max_frames) noexcept {
    if (!available()) {
        return false;
    }
    log_engine_result(dispatch(instance_handle, ENGINE_SET_AUDIO_CONFIG, nullptr, nullptr, 0,
                               static_cast<std::int32_t>(sample_rate),
                               static_cast<std::int32_t>(max_frames), 0, 0.0f));
    return dispatch(instance_handle, ENGINE_START_PROCESSING, nullptr, nullptr, 0, 0, 0, 0,
                    0.0f) == 0;
}

void NERUWrapper::process(EngineProcessBlock* block) noexcept {
    if (!available()) {
        return;
    }
    log_engine_result(dispatch(instance_handle, ENGINE_PROCESS, block, nullptr, 0, 0, 0, 0, 0.0f));
}

float NERUWrapper::readParamValue(std::uint16_t slot) noexcept {
    if (slot >= slot_count || !available()) {
        return 0.0f;
    }
    float value = 0.0f;
    log_engine_result(
        dispatch(instance_handle, ENGINE_GET_PARAM_VALUE, &value, nullptr, 0, slot, 0, 0, 0.0f));
    value_cache[slot] = value;

    EngineParamInfo* info = nullptr;
    log_engine_result(
        dispatch(instance_handle, ENGINE_GET_PARAM_INFO, &info, nullptr, 0, slot, 0, 0, 0.0f));
    if (info != nullptr && info->value_kind == ENGINE_VALUE_KIND_TWO_STATE) {
        // NaN compares unequal, so it reads as "on".
        return value == info->display_offset ? 0.0f : 1.0f;
    }
    return value;
}

void NERUWrapper::refreshValueCache() noexcept {
    for (std::uint64_t slot = 0; slot < slot_count; ++slot) {
        float value = 0.0f;
        log_engine_result(dispatch(instance_handle, ENGINE_GET_PARAM_VALUE, &value, nullptr, 0,
                                   static_cast<std::int32_t>(slot), 0, 0, 0.0f));
        value_cache[slot] = value;
    }
}

bool NERUWrapper::ensureEditor() noexcept {
    if (editor_handle != 0) {
        return true;
    }
    if (dispatch == nullptr) {
        return false;
    }
    try {
        std::string description = product_folder + "/Product.xml";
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
    log_engine_result(dispatch(editor_handle, ENGINE_OPEN_EDITOR_WINDOW, parent_window, nullptr, 0,
                               0, 0, 8, 0.0f));
    return dispatch(instance_handle, ENGINE_ATTACH_EDITOR,
                    reinterpret_cast<void*>(editor_handle), nullptr, 0, 0, 0, 0, 0.0f) == 0;
}

bool NERUWrapper::closeEditor() noexcept {
    if (editor_handle == 0 || !available()) {
        return false;
    }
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
        instance_handle = 0;
        log_engine_result(
            dispatch(handle, ENGINE_DESTROY_INSTANCE, nullptr, nullptr, 0, 0, 0, 0, 0.0f));
    }
    if (engine_module != nullptr) {
        platform::free_library(engine_module);
        engine_module = nullptr;
    }
}

NERUWrapperHolder::~NERUWrapperHolder() {
    delete time_info;
    delete engine;
}

} // namespace velmora
