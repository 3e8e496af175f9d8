// The engine library's one export: every operation of the protocol arrives here and goes to the
// instance, editor or text it concerns. Operations on an instance find it through the handle
// table, so a handle the engine did not give out is refused and never dereferenced.

#include "editor.h"
#include "handles.h"
#include "instance.h"

#include <cstdint>
#include <new>

#if defined(_WIN32)
// On Windows the export goes into the DLL's export table; elsewhere default visibility keeps the
// symbol visible even when the rest of the library is built hidden.
#define QUORVAL_ENGINE_EXPORT extern "C" __declspec(dllexport)
#else
#define QUORVAL_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace quorval {

namespace {

// Result codes: 0 for success, anything else an error.
enum Result : std::int32_t {
    kOk = 0,
    kUnknownOperation = -1,
    // Returned only where a handle was looked up and refused; a null pointer or a rejected value
    // gives kBadArgument, and a state block that readState rejects gives kRefused.
    kUnknownHandle = -2,
    kBadArgument = -3,
    kRefused = -4,
    kNoResources = -5
};

// The size the host's details buffer is taken to have: writeDetails fits at most 127 characters
// and a NUL into it.
constexpr std::size_t kDetailsCapacity = 128;

// Each table puts its own tag in the top 16 bits of its handles, so an editor handle given to an
// instance operation fails find. The first instance added to an empty table gets 0x5149 << 48 | 1
// << 16 | 1, that is 0x5149000000010001.
HandleTable<Instance> instances(0x5149); // "QI"
HandleTable<Editor> editors(0x5145);     // "QE"

// ptr1 carries the creation record, checked by its magic, and ptr2 receives the handle, which is
// written only once the instance is in the table and its notifier thread runs.
std::int32_t create_instance(const void* ptr1, void* ptr2) noexcept {
    const auto* record = static_cast<const EngineCreateRecord*>(ptr1);
    if (record == nullptr || ptr2 == nullptr || record->magic != ENGINE_CREATE_RECORD_MAGIC) {
        return kBadArgument;
    }
    Instance* instance = new (std::nothrow) Instance();
    if (instance == nullptr) {
        return kNoResources;
    }
    const std::uint64_t handle = instances.add(instance);
    // A full table gives handle 0, which remove refuses as unknown. A notifier that fails to start
    // takes the instance back out, so no handle to a half-built instance stays live.
    if (handle == 0 || !instance->notifier.start()) {
        instances.remove(handle);
        delete instance;
        return kNoResources;
    }
    *static_cast<std::uint64_t*>(ptr2) = handle;
    return kOk;
}

// Taking the instance out of the table first makes every later lookup of the handle fail before
// teardown starts. Its editors are matched by the instance handle they recorded, and the notifier
// thread is stopped and joined before the delete, so it no longer runs against the instance's
// parameters.
std::int32_t destroy_instance(std::uint64_t handle) noexcept {
    Instance* instance = instances.remove(handle);
    if (instance == nullptr) {
        return kUnknownHandle;
    }
    // Editors left open on the instance go with it.
    editors.removeAll([handle](const Editor& editor) { return editor.instance == handle; },
                      [](Editor* editor) { delete editor; });
    instance->notifier.stop();
    delete instance;
    return kOk;
}

// The instance handle arrives in value, not in handle, and must name a live instance. The editor
// keeps it so that attach, detach and destroy_instance can match the editor to its instance.
std::int32_t create_editor(void* ptr2, std::int64_t value) noexcept {
    const auto instance_handle = static_cast<std::uint64_t>(value);
    if (ptr2 == nullptr || instances.find(instance_handle) == nullptr) {
        return kBadArgument;
    }
    Editor* editor = new (std::nothrow) Editor(instance_handle);
    if (editor == nullptr) {
        return kNoResources;
    }
    const std::uint64_t handle = editors.add(editor);
    if (handle == 0) {
        delete editor;
        return kNoResources;
    }
    *static_cast<std::uint64_t*>(ptr2) = handle;
    return kOk;
}

// Here handle is an editor's. Destroy takes the editor out of the table before deleting it;
// deleting null does nothing, so an unknown handle is only reported. Opening stores ptr1 as the
// parent window, null included; any other opcode reaching here is the size query.
std::int32_t editor_operation(std::uint64_t handle, std::int32_t opcode, void* ptr1,
                              void* ptr2) noexcept {
    if (opcode == ENGINE_DESTROY_EDITOR) {
        Editor* editor = editors.remove(handle);
        delete editor;
        return editor != nullptr ? kOk : kUnknownHandle;
    }
    Editor* editor = editors.find(handle);
    if (editor == nullptr) {
        return kUnknownHandle;
    }
    if (opcode == ENGINE_OPEN_EDITOR_WINDOW) {
        editor->open(ptr1);
        return kOk;
    }
    if (ptr1 == nullptr || ptr2 == nullptr) {
        return kBadArgument;
    }
    // Height goes to ptr1 and width to ptr2, giving 360 and 640.
    editor->size(*static_cast<std::int32_t*>(ptr1), *static_cast<std::int32_t*>(ptr2));
    return kOk;
}

// Attach and detach name the editor in ptr1; it must be one of this instance's.
std::int32_t attach_editor(std::uint64_t instance_handle, std::int32_t opcode,
                           void* ptr1) noexcept {
    // The editor's handle travels as the bits of the ptr1 pointer. An editor that belongs to
    // another instance is refused the same way as an unknown one.
    Editor* editor = editors.find(reinterpret_cast<std::uintptr_t>(ptr1));
    if (editor == nullptr || editor->instance != instance_handle) {
        return kBadArgument;
    }
    if (opcode == ENGINE_ATTACH_EDITOR) {
        editor->attach();
    } else {
        editor->detach();
    }
    return kOk;
}

// id is the caller's index argument. Every id needs ptr1, which is either filled with product or
// engine info or read as a notification registration that the notifier checks.
std::int32_t property(Instance& instance, void* ptr1, std::int32_t id) noexcept {
    if (ptr1 == nullptr) {
        return kBadArgument;
    }
    switch (id) {
    case ENGINE_GET_CURRENT_PRODUCT:
        fillProductInfo(*static_cast<EngineProductInfo*>(ptr1));
        return kOk;
    case ENGINE_GET_ENGINE_INFO:
        fillEngineInfo(*static_cast<EngineInfo*>(ptr1));
        return kOk;
    case ENGINE_SET_NOTIFY_CALLBACK:
        return instance.notifier.setCallback(*static_cast<const EngineNotifyRegistration*>(ptr1))
                   ? kOk
                   : kBadArgument;
    default:
        return kUnknownOperation;
    }
}

// The opcodes routed to instance_operation. Any other opcode that dispatch did not handle earlier
// is refused as unknown before a handle is looked up.
bool is_instance_operation(std::int32_t opcode) noexcept {
    switch (opcode) {
    case ENGINE_DESTROY_INSTANCE:
    case ENGINE_SET_AUDIO_CONFIG:
    case ENGINE_STOP_PROCESSING:
    case ENGINE_START_PROCESSING:
    case ENGINE_GET_PARAM_VALUE:
    case ENGINE_GET_STATE:
    case ENGINE_SET_STATE:
    case ENGINE_ATTACH_EDITOR:
    case ENGINE_DETACH_EDITOR:
    case ENGINE_PROPERTY:
    case ENGINE_ACTIVATE:
    case ENGINE_REMOVE_NOTIFY_CALLBACK:
    case ENGINE_GET_PARAM_INFO:
    case ENGINE_PROCESS:
        return true;
    default:
        return false;
    }
}

std::int32_t instance_operation(std::uint64_t handle, std::int32_t opcode, void* ptr1, void* ptr2,
                                std::int32_t index, std::int32_t extra1) noexcept {
    // Destroy comes before the lookup because destroy_instance does its own removal and reports an
    // unknown handle itself.
    if (opcode == ENGINE_DESTROY_INSTANCE) {
        return destroy_instance(handle);
    }
    Instance* found = instances.find(handle);
    if (found == nullptr) {
        return kUnknownHandle;
    }
    Instance& instance = *found;
    switch (opcode) {
    case ENGINE_PROCESS: // [audio-thread]
        return ptr1 != nullptr &&
                       instance.synth.process(*static_cast<const EngineProcessBlock*>(ptr1))
                   ? kOk
                   : kBadArgument;
    // On success ptr1 receives a pointer into the parameter store, not a copy. An index without
    // info is refused before anything is written.
    case ENGINE_GET_PARAM_INFO: { // [main-thread] and [audio-thread]
        const EngineParamInfo* info = instance.params.info(index);
        if (ptr1 == nullptr || info == nullptr) {
            return kBadArgument;
        }
        *static_cast<const EngineParamInfo**>(ptr1) = info;
        return kOk;
    }
    case ENGINE_GET_PARAM_VALUE:
        // The info lookup serves as the range check on index before get reads the value.
        if (ptr1 == nullptr || instance.params.info(index) == nullptr) {
            return kBadArgument;
        }
        *static_cast<float*>(ptr1) = instance.params.get(index);
        return kOk;
    case ENGINE_SET_AUDIO_CONFIG: // the block size does not matter: any block renders whole
        // The sample rate arrives as the integer index argument.
        return instance.synth.setSampleRate(index) ? kOk : kBadArgument;
    case ENGINE_ACTIVATE: {
        const auto* activation = static_cast<const EngineActivation*>(ptr1);
        if (activation == nullptr ||
            !instance.synth.setSampleRate(static_cast<double>(activation->sample_rate))) {
            return kBadArgument;
        }
        // silence is called only once the new rate has been accepted.
        instance.synth.silence();
        return kOk;
    }
    case ENGINE_START_PROCESSING:
        // Accepted without touching the instance.
        return kOk;
    case ENGINE_STOP_PROCESSING:
        instance.synth.stop();
        return kOk;
    case ENGINE_GET_STATE:
        if (ptr1 == nullptr || ptr2 == nullptr) {
            return kBadArgument;
        }
        // The block is rebuilt into the instance's own buffer on each request. ptr1 gets its
        // address and ptr2 its length, and both stay valid until the next ENGINE_GET_STATE on this
        // instance.
        writeState(instance.params, instance.state);
        *static_cast<const void**>(ptr1) = instance.state.data();
        *static_cast<std::int32_t*>(ptr2) = static_cast<std::int32_t>(instance.state.size());
        return kOk;
    case ENGINE_SET_STATE:
        // index is the block's length in bytes. A negative length is refused before the cast to
        // size_t, where it would become huge.
        if (index < 0 || !readState(instance.params, static_cast<const std::uint8_t*>(ptr1),
                                    static_cast<std::size_t>(index))) {
            return kRefused;
        }
        // Queues NOTIFY_PARAMS_RELOADED for the notifier thread to deliver, instead of calling the
        // host from this thread.
        instance.notifier.requestReload();
        return kOk;
    case ENGINE_ATTACH_EDITOR:
    case ENGINE_DETACH_EDITOR:
        return attach_editor(handle, opcode, ptr1);
    case ENGINE_PROPERTY:
        return property(instance, ptr1, index);
    case ENGINE_REMOVE_NOTIFY_CALLBACK:
        // ptr1 carries the function and ptr2 its user pointer, and both must match the
        // registration. The call waits for a delivery already under way, unless it comes from
        // inside that delivery.
        return instance.notifier.removeCallback(reinterpret_cast<EngineNotifyFn>(ptr1), ptr2)
                   ? kOk
                   : kBadArgument;
    default:
        (void)extra1;
        return kUnknownOperation;
    }
}

// Operations that need no instance, and those whose handle is an editor's, are taken first. value
// is read only by editor creation.
std::int32_t dispatch(std::uint64_t handle, std::int32_t opcode, void* ptr1, void* ptr2,
                      std::int64_t value, std::int32_t index, std::int32_t extra1) noexcept {
    switch (opcode) {
    case ENGINE_GET_DETAILS:
        if (ptr1 == nullptr) {
            return kBadArgument;
        }
        writeDetails(static_cast<char*>(ptr1), kDetailsCapacity);
        return kOk;
    case ENGINE_CREATE_INSTANCE:
        return create_instance(ptr1, ptr2);
    case ENGINE_CREATE_EDITOR:
        return create_editor(ptr2, value);
    case ENGINE_DESTROY_EDITOR:
    case ENGINE_OPEN_EDITOR_WINDOW:
    case ENGINE_GET_EDITOR_SIZE:
        return editor_operation(handle, opcode, ptr1, ptr2);
    default:
        break;
    }
    if (!is_instance_operation(opcode)) {
        return kUnknownOperation;
    }
    return instance_operation(handle, opcode, ptr1, ptr2, index, extra1);
}

} // namespace

} // namespace quorval

// The C entry point for every operation: it forwards to dispatch and returns its code, 0 for
// success or a negative error.
QUORVAL_ENGINE_EXPORT std::int32_t QUORVAL_CALL
quorvalOpcode(std::uint64_t handle, std::int32_t opcode, void* ptr1, void* ptr2, std::int64_t value,
              std::int32_t index, std::int32_t extra1, std::int32_t, float) noexcept {
    return quorval::dispatch(handle, opcode, ptr1, ptr2, value, index, extra1);
}
