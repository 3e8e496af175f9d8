// Sequences of engine notifications (any types, null and hostile records, any slots, values and
// modes, a null user) between blocks, parameter flushes, the host's parameter queries,
// activation and deactivation, with and without the host's interfaces.
#include "extensions/extensions.h"
#include "fuzz_instance.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"

#include <vector>

namespace {

// Each push succeeds or fails by the low bit of the next input byte, so the plug-in meets both
// accepted and refused output events.
bool CLAP_ABI push_sometimes(const clap_output_events_t* list, const clap_event_header_t*) {
    return static_cast<FuzzInput*>(list->ctx)->flag();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    FuzzEngine engine(input);
    FuzzHost host;
    // These three choices are read right after the engine's state block: host interfaces, an
    // attached engine, then whether the engine may notify the instance from inside its own calls.
    host.offer_interfaces = input.flag();
    FuzzInstance instance(host, input.flag());
    if (input.flag()) {
        engine.notify_target = instance.plug;
    }
    const clap_plugin_t* plugin = instance.plugin;
    const clap_output_events_t out{&input, push_sometimes};

    static constexpr std::int32_t kTypes[] = {NOTIFY_PARAMS_RELOADED, NOTIFY_PARAM_VALUE,
                                              NOTIFY_EDITOR_RESIZE,   NOTIFY_GESTURE_BEGIN,
                                              NOTIFY_GESTURE_END,     NOTIFY_VOICE_COUNT};
    // Each pass consumes at least one byte while any are left, so the loop always ends.
    while (!input.empty()) {
        // Values 4 to 8 all fall to the default case, so about five steps in nine are
        // notifications.
        switch (input.below(9)) {
        case 0: {
            clap_process_t process{};
            process.out_events = &out;
            plugin->process(plugin, &process);
            break;
        }
        case 1:
            // Flushes with no input events, leaving the plug-in only its own queued changes to
            // send.
            params_extension.flush(plugin, nullptr, &out);
            break;
        case 2: {
            // The host's parameter queries, answered from the engine's hostile records.
            const auto id = static_cast<clap_id>(input.below(140));
            clap_param_info_t info{};
            params_extension.get_info(plugin, input.below(140), &info);
            double value = 0.0;
            params_extension.get_value(plugin, id, &value);
            // A capacity of 0 passes a null buffer, testing that the plug-in writes nothing.
            const std::uint32_t capacity = input.below(300);
            std::vector<char> text(capacity);
            params_extension.value_to_text(plugin, id, input.take<double>(),
                                           capacity > 0 ? text.data() : nullptr, capacity);
            params_extension.count(plugin);
            break;
        }
        case 3:
            if (input.flag()) {
                plugin->activate(plugin, 44100.0, 1, 1024);
            } else {
                plugin->deactivate(plugin);
            }
            break;
        default: {
            const std::int32_t type =
                input.flag() ? kTypes[input.below(6)] : input.take<std::int32_t>();
            EngineParamInfo* record = engine.record();
            const std::int64_t value = input.flag() ? 0 : input.take<std::int64_t>();
            // below(130) minus 1 gives indices from -1 to 128, so -1 is always reachable.
            const std::int32_t index = input.flag()
                                           ? static_cast<std::int32_t>(input.below(130)) - 1
                                           : input.take<std::int32_t>();
            const std::int32_t mode = input.below(3);
            const float fvalue = input.take<float>();
            // The user pointer is null one time in sixteen (a draw of 0 out of 16).
            void* user = input.below(16) == 0 ? nullptr : instance.plug;
            // The third argument is always null here; only the record, value, index, mode and
            // float vary.
            engine_notify(type, record, nullptr, value, index, mode, fvalue, user);
            break;
        }
        }
    }
    return 0;
}
