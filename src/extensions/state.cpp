#include "extensions/extensions.h"
#include "plugin/plugin.h"
#include "support/log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// ENGINE_SET_STATE carries the byte count as a signed 32-bit number: the largest state it can
// take. The load buffer starts at 512 KiB and doubles as a larger state arrives.
constexpr std::size_t kLargestState = 0x7FFFFFFF;
constexpr std::size_t kFirstLoadBuffer = 524288;

// Hands the whole block to the stream. A stream may take fewer bytes per call than offered, so
// writing goes on until everything is taken or the stream stops taking bytes. An empty block is
// one write of 0 bytes from a valid address: some hosts copy from the pointer whatever the count.
bool write_all(const clap_ostream_t* stream, const std::uint8_t* bytes, std::size_t size) noexcept {
    if (size == 0) {
        static const std::uint8_t nothing = 0;
        return stream->write(stream, &nothing, 0) == 0;
    }
    std::size_t written = 0;
    while (written < size) {
        const std::uint64_t wanted = size - written;
        const std::int64_t taken = stream->write(stream, bytes + written, wanted);
        if (taken <= 0 || static_cast<std::uint64_t>(taken) > wanted) {
            return false;
        }
        written += static_cast<std::size_t>(taken);
    }
    return true;
}

enum class ReadResult { complete, failed, too_large };

// The bytes of a load. Not zero-filled: only the bytes the stream delivered are handed on.
struct LoadBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;

    void grow(std::size_t wanted) {
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
        if (size > 0) {
            std::memcpy(larger.get(), bytes.get(), size);
        }
        bytes = std::move(larger);
        capacity = wanted;
    }
};

// Reads the stream to its end into `buffer`, which grows as needed. A stream may deliver its
// bytes over several reads. A state larger than the engine can be handed is refused whole rather
// than cut, since the engine cannot make sense of part of its block; so is one that does not fit
// in memory.
ReadResult read_all(const clap_istream_t* stream, LoadBuffer& buffer) noexcept {
    try {
        buffer.grow(kFirstLoadBuffer);
        for (;;) {
            if (buffer.size == buffer.capacity) {
                if (buffer.size > kLargestState) {
                    return ReadResult::too_large;
                }
                // One byte beyond the largest state is room enough to see that it is too large.
                buffer.grow(std::min(buffer.capacity * 2, kLargestState + 1));
            }
            const std::uint64_t wanted = buffer.capacity - buffer.size;
            const std::int64_t got = stream->read(stream, buffer.bytes.get() + buffer.size, wanted);
            if (got == 0) {
                return ReadResult::complete;
            }
            if (got < 0 || static_cast<std::uint64_t>(got) > wanted) {
                return ReadResult::failed;
            }
            buffer.size += static_cast<std::size_t>(got);
        }
    } catch (const std::bad_alloc&) {
        return ReadResult::too_large;
    }
}

// [main-thread] Writes the engine's state block, and nothing else, to the host's stream. The
// block belongs to the engine and is only read during this call. Before it, host calls that
// wait for the main thread are made (a safe point for hosts that never answer request_callback).
// A block the host took whole is the song's state from now on: a later reload is an edit only
// when the engine's state differs from it.
bool CLAP_ABI state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return false;
    }
    run_due_host_calls(*plug);
    if (stream == nullptr || stream->write == nullptr) {
        return false;
    }
    // Without an engine there is no state; an empty save would replace the host's copy of it.
    if (!plug->engine_available()) {
        return false;
    }
    velmora::NERUWrapper& engine = *plug->engine;
    void* block = nullptr;
    std::int32_t size = 0;
    {
        const NoHostCalls engine_call;
        if (engine.dispatch(engine.instance_handle, ENGINE_GET_STATE, &block, &size, 0, 0, 0, 0,
                            0.0f) != 0) {
            return false;
        }
    }
    if (size < 0 || (size > 0 && block == nullptr)) {
        return false;
    }
    if (!write_all(stream, static_cast<const std::uint8_t*>(block),
                   static_cast<std::size_t>(size))) {
        return false;
    }
    remember_song_state(*plug, block, static_cast<std::size_t>(size));
    // The engine may have announced something from inside ENGINE_GET_STATE.
    run_due_host_calls(*plug);
    return true;
}

// [main-thread] Hands the stream's bytes to the engine as its state block, re-reads the values of
// the host's parameters and tells the host what changed: a value and text rescan while the
// parameter list stays the same, which costs no restart. The state the engine holds after an
// accepted load (an older format it rewrote included) is the song's state: the engine's
// announcement of the reload marks nothing dirty, since nothing differs from it. An empty stream
// leaves the engine as it is. Like save, a safe point for waiting host calls.
bool CLAP_ABI state_load(const clap_plugin_t* plugin, const clap_istream_t* stream) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return false;
    }
    run_due_host_calls(*plug);
    if (stream == nullptr || stream->read == nullptr) {
        return false;
    }
    LoadBuffer buffer;
    if (read_all(stream, buffer) != ReadResult::complete) {
        return false;
    }
    const std::size_t size = buffer.size;
    if (size == 0) {
        return true;
    }
    if (!plug->engine_available()) {
        return false;
    }
    velmora::NERUWrapper& engine = *plug->engine;
    std::int32_t result = 0;
    {
        // The engine may announce the reload from inside the call: it waits for the end of load.
        const NoHostCalls engine_calls;
        result = engine.dispatch(engine.instance_handle, ENGINE_SET_STATE, buffer.bytes.get(),
                                 nullptr, 0, static_cast<std::int32_t>(size), 0, 0, 0.0f);
        if (result != 0) {
            velmora::log_error_line("engine error:", result);
        } else {
            // The load comes after every value flushed so far: it wins over them.
            plug->flushed_values.drop_all();
            // The state right after the load; what the engine changes from here on is an edit.
            remember_song_state(*plug);
        }
        // The engine may have taken part of a rejected block, so the values are read back either
        // way.
        engine.refreshValueCache(host_param_list(*plug));
    }
    if (plug->host_params != nullptr) {
        schedule_host_call(*plug, HostCall::check_params);
    }
    run_due_host_calls(*plug);
    return result == 0;
}

} // namespace

const clap_plugin_state_t state_extension = {
    state_save,
    state_load,
};
