/*
 * Supplies the fuzz harness's host and engine: every host callback only counts calls on its
 * FuzzHost, and the engine answers each dispatch from the shared FuzzInput, so a run's behaviour
 * follows its bytes. The static dispatch finds its engine through a file-wide pointer that the
 * FuzzEngine constructor sets and its destructor clears, so only one engine answers at a time.
 * Records and texts handed to the plug-in stay owned by the engine until it is destroyed.
 * FuzzInstance creates the plug-in through the real factory and attaches a wrapper whose dispatch
 * is the harness's.
 */
#include "fuzz_instance.h"

#include "entry/factory.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <cstring>

namespace {

// Set by the latest FuzzEngine constructor and cleared by any destructor; dispatch returns 0 while
// it is null.
FuzzEngine* current = nullptr;

const void* CLAP_ABI host_extension(const clap_host_t* host, const char* id) {
    auto* fuzz = static_cast<FuzzHost*>(host->host_data);
    ++fuzz->calls;
    // With interfaces withheld the query is still counted, but every extension comes back null.
    if (!fuzz->offer_interfaces) {
        return nullptr;
    }
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
        return &fuzz->params;
    }
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) {
        return &fuzz->state;
    }
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) {
        return &fuzz->gui;
    }
    if (std::strcmp(id, CLAP_EXT_VOICE_INFO) == 0) {
        return &fuzz->voice_info;
    }
    return nullptr;
}

// Each host callback reduces to this one increment, so calls counts how often the plug-in reached
// the host.
void count(const clap_host_t* host) {
    ++static_cast<FuzzHost*>(host->host_data)->calls;
}

} // namespace

FuzzHost::FuzzHost() {
    host.clap_version = CLAP_VERSION;
    host.host_data = this;
    host.name = "fuzz host";
    host.vendor = "fuzz";
    host.url = "";
    host.version = "1";
    host.get_extension = host_extension;
    // Capture-free lambdas convert to plain function pointers, which the C structures require.
    host.request_restart = [](const clap_host_t* h) { count(h); };
    host.request_process = [](const clap_host_t* h) { count(h); };
    host.request_callback = [](const clap_host_t* h) { count(h); };
    params.rescan = [](const clap_host_t* h, clap_param_rescan_flags) { count(h); };
    params.clear = [](const clap_host_t* h, clap_id, clap_param_clear_flags) { count(h); };
    params.request_flush = [](const clap_host_t* h) { count(h); };
    state.mark_dirty = [](const clap_host_t* h) { count(h); };
    gui.resize_hints_changed = [](const clap_host_t* h) { count(h); };
    gui.request_resize = [](const clap_host_t* h, uint32_t, uint32_t) {
        count(h);
        return true;
    };
    gui.request_show = [](const clap_host_t* h) {
        count(h);
        return true;
    };
    gui.request_hide = [](const clap_host_t* h) {
        count(h);
        return true;
    };
    gui.closed = [](const clap_host_t* h, bool) { count(h); };
    voice_info.changed = [](const clap_host_t* h) { count(h); };
}

FuzzEngine::FuzzEngine(FuzzInput& source) : input(source) {
    // Read before anything else, so it takes the input's leading bytes: a two-byte count modulo
    // 4097, then up to that many bytes, fewer if the input ends.
    state_block = input.bytes(4096);
    current = this;
}

FuzzEngine::~FuzzEngine() {
    current = nullptr;
}

const char* FuzzEngine::text(std::size_t limit) {
    if (!input.flag()) {
        return nullptr;
    }
    // Each text in an allocation of its own exact size, so a read past its end is caught.
    const std::string bytes = input.bytes(limit);
    // Copied with a terminator; texts keeps it alive until the engine is destroyed.
    auto copy = std::make_unique<char[]>(bytes.size() + 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    texts.push_back(std::move(copy));
    return texts.back().get();
}

// Each record stays in records for the engine's lifetime, so a pointer given to the plug-in stays
// valid for the whole run.
EngineParamInfo* FuzzEngine::record() {
    if (!input.flag()) {
        return nullptr;
    }
    auto info = std::make_unique<EngineParamInfo>();
    info->reserved0 = input.take<std::uint32_t>();
    // Mostly the kinds and display types that exist, sometimes anything.
    info->value_kind = input.flag() ? input.below(4) : input.take<std::uint32_t>();
    info->display_type = input.flag() ? input.below(14) : input.take<std::uint32_t>();
    info->flags = input.take<std::uint32_t>();
    info->min_value = input.take<float>();
    info->max_value = input.take<float>();
    info->default_value = input.take<float>();
    info->display_scale = input.take<float>();
    info->name = text(300);
    info->item_list = text(300);
    info->display_text = text(64);
    info->display_offset = input.take<float>();
    records.push_back(std::move(info));
    return records.back().get();
}

std::int32_t QUORVAL_CALL FuzzEngine::dispatch(std::uint64_t, std::int32_t opcode, void* ptr1,
                                               void* ptr2, std::int64_t, std::int32_t, std::int32_t,
                                               std::int32_t, float) {
    if (current == nullptr) {
        return 0;
    }
    FuzzInput& input = current->input;
    // Re-entrant notification: only with a target set, never while the callback is removed or the
    // instance destroyed, and on a draw of 0 out of 4.
    if (current->notify_target != nullptr && opcode != ENGINE_REMOVE_NOTIFY_CALLBACK &&
        opcode != ENGINE_DESTROY_INSTANCE && input.below(4) == 0) {
        static constexpr std::int32_t kTypes[] = {NOTIFY_PARAMS_RELOADED, NOTIFY_PARAM_VALUE,
                                                  NOTIFY_EDITOR_RESIZE,   NOTIFY_GESTURE_BEGIN,
                                                  NOTIFY_GESTURE_END,     NOTIFY_VOICE_COUNT};
        engine_notify(kTypes[input.below(6)], current->record(), nullptr, 0,
                      static_cast<std::int32_t>(input.below(130)) - 1, input.below(3),
                      input.take<float>(), current->notify_target);
    }
    // Fails now and then, with or without writing its out-arguments first.
    const std::int32_t result = input.below(8) == 0 ? input.take<std::int32_t>() : 0;
    // A taken code can itself be 0, which then behaves as success and always writes.
    const bool writes = result == 0 || input.flag();
    if (!writes) {
        return result;
    }
    switch (opcode) {
    case ENGINE_GET_PARAM_VALUE:
        // A null out-pointer is left untouched whatever the opcode.
        if (ptr1 != nullptr) {
            *static_cast<float*>(ptr1) = input.take<float>();
        }
        break;
    case ENGINE_GET_PARAM_INFO:
        if (ptr1 != nullptr) {
            *static_cast<EngineParamInfo**>(ptr1) = current->record();
        }
        break;
    case ENGINE_GET_STATE:
        if (ptr1 != nullptr && ptr2 != nullptr) {
            // The returned pointer is either the engine's own block or null.
            const std::string& block = current->state_block;
            *static_cast<const void**>(ptr1) = input.flag() ? block.data() : nullptr;
            // Any size up to the block's, or a negative one.
            const std::int32_t size = input.take<std::int32_t>();
            *static_cast<std::int32_t*>(ptr2) =
                size < 0 ? size
                         : static_cast<std::int32_t>(static_cast<std::size_t>(size) %
                                                     (block.size() + 1));
        }
        break;
    default:
        break;
    }
    return result;
}

FuzzInstance::FuzzInstance(FuzzHost& host, bool with_engine) {
    plugin = create_instance(&host.host, &plugin_descriptor);
    plug = plugin_from(plugin);
    if (plug != nullptr) {
        plug->host_params = &host.params;
        plug->host_state = &host.state;
        plug->host_gui = &host.gui;
        plug->host_voice_info = &host.voice_info;
        // When interfaces are withheld, the plug-in holds no host interface pointers at all.
        if (!host.offer_interfaces) {
            plug->host_params = nullptr;
            plug->host_state = nullptr;
            plug->host_gui = nullptr;
            plug->host_voice_info = nullptr;
        }
        // Without an engine, the instance stays as the factory made it.
        if (with_engine) {
            plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
            plug->engine->dispatch = FuzzEngine::dispatch;
            plug->engine->instance_handle = 1;
        }
    }
}

// Destroyed through the plug-in's own destroy, as a host would.
FuzzInstance::~FuzzInstance() {
    if (plugin != nullptr) {
        plugin->destroy(plugin);
    }
}
