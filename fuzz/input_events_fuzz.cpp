// CLAP input event lists of any types, sizes, counts and values through process and the
// parameter flush; the host may refuse pushed events. Each event lives in an allocation of
// exactly the size its header claims, so a read past it is caught.
#include "extensions/extensions.h"
#include "fuzz_instance.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Builds CLAP input event lists from the fuzz bytes and feeds them either to the plug-in's process
// call or to the parameter extension's flush. Events owns each event as a heap byte array and is
// the context of both the input list and the output list. Its get returns null past the end and,
// when null_entries is set, for every index whose remainder by 7 is 3. Its try_push answers with a
// fuzz flag. The entry point runs 1 to 6 blocks, each with a fresh Events list.
struct Events {
    std::vector<std::unique_ptr<std::uint8_t[]>> events;
    FuzzInput* input = nullptr;
    bool null_entries = false;

    static std::uint32_t CLAP_ABI size(const clap_input_events_t* list) {
        return static_cast<std::uint32_t>(static_cast<Events*>(list->ctx)->events.size());
    }
    static const clap_event_header_t* CLAP_ABI get(const clap_input_events_t* list,
                                                   std::uint32_t index) {
        auto& self = *static_cast<Events*>(list->ctx);
        if (index >= self.events.size() || (self.null_entries && index % 7 == 3)) {
            return nullptr;
        }
        return reinterpret_cast<const clap_event_header_t*>(self.events[index].get());
    }
    static bool CLAP_ABI try_push(const clap_output_events_t* list, const clap_event_header_t*) {
        // A host that refuses pushes now and then, or always.
        return static_cast<Events*>(list->ctx)->input->flag();
    }
};

void add_events(FuzzInput& input, Events& list) {
    const std::uint32_t count = input.below(64);
    // Stops early once the input runs out, so the list may hold fewer than count events.
    for (std::uint32_t i = 0; i < count && !input.empty(); ++i) {
        // Mostly the core event space and its types, with any size from a bare header up.
        clap_event_header_t header{};
        // Never smaller than a bare header, and up to 95 bytes of payload beyond it.
        header.size = static_cast<std::uint32_t>(sizeof header) + input.below(96);
        // Either a time near the block or any 32-bit value, far past the frame count.
        header.time = input.flag() ? input.below(600) : input.take<std::uint32_t>();
        header.space_id =
            input.below(8) == 0 ? input.take<std::uint16_t>() : CLAP_CORE_EVENT_SPACE_ID;
        header.type = input.flag() ? static_cast<std::uint16_t>(input.below(12))
                                   : input.take<std::uint16_t>();
        header.flags = input.take<std::uint32_t>();
        auto event = std::make_unique<std::uint8_t[]>(header.size);
        std::memcpy(event.get(), &header, sizeof header);
        // The payload after the header is raw fuzz bytes, whatever the type claims.
        for (std::uint32_t byte = sizeof header; byte < header.size; ++byte) {
            event[byte] = input.take<std::uint8_t>();
        }
        list.events.push_back(std::move(event));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    FuzzEngine engine(input);
    FuzzHost host;
    FuzzInstance instance(host, input.flag());
    if (input.flag()) {
        engine.notify_target = instance.plug;
    }
    const clap_plugin_t* plugin = instance.plugin;
    if (input.flag()) {
        // Activation is optional, so process and flush also run on an inactive plug-in; 4096
        // matches the channel buffers below.
        plugin->activate(plugin, 48000.0, 1, 4096);
    }

    std::vector<float> left(4096), right(4096);
    float* channels[2] = {left.data(), right.data()};
    const std::uint32_t blocks = 1 + input.below(6);
    for (std::uint32_t block = 0; block < blocks && !input.empty(); ++block) {
        // The in and out structs point at this list, so they are valid only within this iteration.
        Events events;
        events.input = &input;
        events.null_entries = input.below(8) == 0;
        add_events(input, events);
        const clap_input_events_t in{&events, Events::size, Events::get};
        const clap_output_events_t out{&events, Events::try_push};

        if (input.below(4) == 0) {
            // Each of the two lists is independently present or null.
            params_extension.flush(plugin, input.flag() ? &in : nullptr,
                                   input.flag() ? &out : nullptr);
            continue;
        }
        clap_audio_buffer_t output{};
        output.data32 = channels;
        // Sometimes 0 or 1 channels, fewer than the two buffers offered.
        output.channel_count = input.flag() ? 2 : input.below(3);
        clap_event_transport_t transport{};
        const std::string transport_bytes = input.bytes(sizeof transport);
        // The transport gets arbitrary bit patterns, non-finite doubles included.
        std::memcpy(&transport, transport_bytes.data(), transport_bytes.size());
        clap_process_t process{};
        // 0 to 4096 frames, never past the buffers or the activated maximum.
        process.frames_count = input.below(4097);
        process.steady_time = input.take<std::int64_t>();
        process.transport = input.flag() ? &transport : nullptr;
        process.audio_outputs = input.flag() ? &output : nullptr;
        process.audio_outputs_count = process.audio_outputs != nullptr ? 1 : 0;
        // About one block in eight passes no input list, and likewise no output list below.
        process.in_events = input.below(8) == 0 ? nullptr : &in;
        process.out_events = input.below(8) == 0 ? nullptr : &out;
        plugin->process(plugin, &process);
    }
    return 0;
}
