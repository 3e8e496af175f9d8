// The scripted test engine. By default every operation succeeds and writes plausible outputs.

#include "scripted_engine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#if defined(_WIN32)
#define SCRIPTED_EXPORT extern "C" __declspec(dllexport)
#else
#define SCRIPTED_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Tests that must prove that no engine code ran name a file in VELMORA_ENGINE_LOAD_MARKER: the
// engine creates it as soon as it is loaded, before any operation.
struct LoadMarker {
    // This runs during static initialisation of the library, so the file exists before
    // quorvalOpcode is first called.
    LoadMarker() {
#if defined(_WIN32)
        char path[1024] = {};
        const DWORD length = GetEnvironmentVariableA("VELMORA_ENGINE_LOAD_MARKER", path,
                                                     static_cast<DWORD>(sizeof path));
        // GetEnvironmentVariableA returns 0 for a missing variable and a length at or above the
        // buffer size when the value does not fit. Either case leaves the marker uncreated.
        if (length == 0 || length >= sizeof path) {
            return;
        }
#else
        const char* path = std::getenv("VELMORA_ENGINE_LOAD_MARKER");
        if (path == nullptr) {
            return;
        }
#endif
        // Opening for writing creates an empty file, and a failed open is ignored.
        if (std::FILE* marker = std::fopen(path, "wb")) {
            std::fclose(marker);
        }
    }
} load_marker;

// property only takes part in matching for ENGINE_PROPERTY, and write_outputs 0 suppresses the
// out-arguments.
struct Rule {
    std::int32_t opcode;
    std::int32_t property;
    std::int32_t result;
    int write_outputs;
};

// Holds at most 64 rules. Only scripted_engine_reset removes them.
Rule rules[64];
int rule_count = 0;
// Receives every call before its answer is chosen, with observer_context passed back unchanged.
ScriptedObserver observer = nullptr;
void* observer_context = nullptr;
// Zeroed by reset, so each slot has kind 0, offset 0 and value 0 until scripted_engine_param sets
// it.
EngineParamInfo params[ENGINE_SLOT_COUNT];
float values[ENGINE_SLOT_COUNT];
// ENGINE_GET_STATE returns this block with its full size of 16, and the bytes after the text are
// zero.
unsigned char state_block[16] = {'S', 'T', 'A', 'T', 'E'};

// Scans from the newest rule back, so a later answer for the same opcode overrides an earlier one.
// For ENGINE_PROPERTY a rule matches its own property or SCRIPTED_ANY_PROPERTY; for any other
// opcode, every rule with that opcode matches whatever its property.
const Rule* find_rule(std::int32_t opcode, std::int32_t index) {
    for (int i = rule_count - 1; i >= 0; --i) {
        const Rule& rule = rules[i];
        if (rule.opcode == opcode &&
            (opcode != ENGINE_PROPERTY || rule.property == SCRIPTED_ANY_PROPERTY ||
             rule.property == index)) {
            return &rule;
        }
    }
    return nullptr;
}

// Gives the number of ptr1 bytes to copy into ScriptedCall::record. Fixed records are chosen by
// opcode, by the three listed properties for ENGINE_PROPERTY, and by the index itself for
// ENGINE_SET_STATE when it lies between 1 and 1024. For example, SET_STATE with index 2000 copies
// nothing, as do unlisted opcodes.
std::uint32_t record_size(std::int32_t opcode, std::int32_t index) {
    switch (opcode) {
    case ENGINE_CREATE_INSTANCE:
        return sizeof(EngineCreateRecord);
    case ENGINE_ACTIVATE:
        return sizeof(EngineActivation);
    case ENGINE_PROCESS:
        return sizeof(EngineProcessBlock);
    case ENGINE_PROPERTY:
        switch (index) {
        case ENGINE_GET_CURRENT_PRODUCT:
            return sizeof(EngineProductInfo);
        case ENGINE_GET_ENGINE_INFO:
            return sizeof(EngineInfo);
        case ENGINE_SET_NOTIFY_CALLBACK:
            return sizeof(EngineNotifyRegistration);
        }
        return 0;
    case ENGINE_SET_STATE:
        return index > 0 && index <= SCRIPTED_RECORD_CAPACITY ? static_cast<std::uint32_t>(index)
                                                               : 0;
    }
    return 0;
}

// Copies at most width - 1 characters, padding with zeros, and leaves the field's last byte as it
// was.
void copy_text(char* field, std::size_t width, const char* text) {
    std::strncpy(field, text, width - 1);
}

// Writes the default outputs. Instance and editor handles go through ptr2, param info and state as
// pointers into this library's tables, and the editor size as 600 through ptr1 and 800 through
// ptr2.
void write_outputs(std::int32_t opcode, void* ptr1, void* ptr2, std::int32_t index) {
    switch (opcode) {
    case ENGINE_GET_DETAILS:
        copy_text(static_cast<char*>(ptr1), 128, "Scripted engine 1.0");
        break;
    case ENGINE_CREATE_INSTANCE:
        *static_cast<std::uint64_t*>(ptr2) = SCRIPTED_INSTANCE_HANDLE;
        break;
    case ENGINE_PROPERTY:
        if (index == ENGINE_GET_ENGINE_INFO) {
            auto* info = static_cast<EngineInfo*>(ptr1);
            info->info_value = 7;
            copy_text(info->info_text, sizeof info->info_text, "scripted");
            copy_text(info->info_details, sizeof info->info_details, "for tests");
        } else if (index == ENGINE_GET_CURRENT_PRODUCT) {
            auto* product = static_cast<EngineProductInfo*>(ptr1);
            product->product_id = 2123;
            product->slot_count = ENGINE_SLOT_COUNT;
            copy_text(product->label, sizeof product->label, "LYR");
            copy_text(product->title, sizeof product->title, "Bravuna Lyreon");
            copy_text(product->url, sizeof product->url, "https://example.invalid/lyreon");
        }
        break;
    case ENGINE_GET_PARAM_VALUE:
        // An out-of-range index writes nothing, so the caller's output stays as it was.
        if (index >= 0 && index < ENGINE_SLOT_COUNT) {
            *static_cast<float*>(ptr1) = values[index];
        }
        break;
    case ENGINE_GET_PARAM_INFO:
        // Hands out a pointer into params, so the caller reads the slot's kind and offset from
        // this library's memory.
        if (index >= 0 && index < ENGINE_SLOT_COUNT) {
            *static_cast<EngineParamInfo**>(ptr1) = &params[index];
        }
        break;
    case ENGINE_GET_STATE:
        *static_cast<void**>(ptr1) = state_block;
        *static_cast<std::int32_t*>(ptr2) = static_cast<std::int32_t>(sizeof state_block);
        break;
    case ENGINE_CREATE_EDITOR:
        *static_cast<std::uint64_t*>(ptr2) = SCRIPTED_EDITOR_HANDLE;
        break;
    case ENGINE_GET_EDITOR_SIZE:
        *static_cast<std::int32_t*>(ptr1) = 600;
        *static_cast<std::int32_t*>(ptr2) = 800;
        break;
    }
}

} // namespace

// Serves every operation: it records the call, reports it to the observer, returns the newest
// matching rule's result (0 when none matches) and writes the outputs unless that rule forbids it.
SCRIPTED_EXPORT std::int32_t QUORVAL_CALL quorvalOpcode(std::uint64_t handle, std::int32_t opcode,
                                                        void* ptr1, void* ptr2, std::int64_t value,
                                                        std::int32_t index, std::int32_t extra1,
                                                        std::int32_t extra2, float fvalue) {
    ScriptedCall call{};
    call.handle = handle;
    call.opcode = opcode;
    call.ptr1 = ptr1;
    call.ptr2 = ptr2;
    call.value = value;
    call.index = index;
    call.extra1 = extra1;
    call.extra2 = extra2;
    call.fvalue = fvalue;
    // Only calls with a ptr1 get a copy, sized by record_size, so opcodes without a listed record
    // copy zero bytes.
    if (ptr1 != nullptr) {
        call.record_size = record_size(opcode, index);
        std::memcpy(call.record, ptr1, call.record_size);
        // For editor creation ptr1 is a path string: record_size gives 0, and the text is copied
        // up to the record's capacity instead.
        if (opcode == ENGINE_CREATE_EDITOR) {
            copy_text(reinterpret_cast<char*>(call.record), sizeof call.record,
                      static_cast<const char*>(ptr1));
        }
    }
    // The observer runs before the rule lookup, so calls whose outputs are suppressed are still
    // recorded.
    if (observer != nullptr) {
        observer(&call, observer_context);
    }

    const Rule* rule = find_rule(opcode, index);
    const std::int32_t result = rule != nullptr ? rule->result : 0;
    // No rule means success with outputs written; a rule with write_outputs 0 returns its result
    // and writes nothing.
    if (rule == nullptr || rule->write_outputs != 0) {
        write_outputs(opcode, ptr1, ptr2, index);
    }
    return result;
}

// Clears the rules, the observer and both slot tables; the state block is left as it is.
SCRIPTED_EXPORT void scripted_engine_reset(void) {
    rule_count = 0;
    observer = nullptr;
    observer_context = nullptr;
    std::memset(params, 0, sizeof params);
    std::memset(values, 0, sizeof values);
}

SCRIPTED_EXPORT void scripted_engine_observe(ScriptedObserver callback, void* context) {
    observer = callback;
    observer_context = context;
}

SCRIPTED_EXPORT void scripted_engine_answer(std::int32_t opcode, std::int32_t property,
                                            std::int32_t result, int write) {
    // Rules past the 64th are dropped without notice.
    if (rule_count < static_cast<int>(sizeof rules / sizeof rules[0])) {
        rules[rule_count++] = Rule{opcode, property, result, write};
    }
}

SCRIPTED_EXPORT void scripted_engine_param(std::int32_t slot, float value, std::uint32_t kind,
                                           float display_offset) {
    // Slots outside 0 to ENGINE_SLOT_COUNT - 1 are ignored.
    if (slot >= 0 && slot < ENGINE_SLOT_COUNT) {
        values[slot] = value;
        params[slot].value_kind = kind;
        params[slot].display_offset = display_offset;
    }
}
