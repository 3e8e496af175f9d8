/*
 * Drives the reference engine library through its single exported dispatch function.
 * reference_engine() loads that library once and resolves the entry point, and EngineInstance
 * creates and activates an instance through it, then routes each later opcode through call().
 * Event builders fill EngineEvent records, which process() copies into one fixed-capacity list
 * owned by the instance. NotificationLog gathers the engine's callbacks under a mutex so that
 * tests can wait for a matching entry. An instance's destructor removes its registered listener
 * before it destroys the engine instance.
 */
#include "reference_engine/engine_client.h"

#include "fixtures/build_files.h"
#include "platform/library.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

EngineDispatchFn reference_engine() {
    // The static local is initialised once, even across threads. If the lambda throws, it stays
    // uninitialised, and the next call tries the load again.
    static EngineDispatchFn dispatch = [] {
        std::uint32_t error = 0;
        auto* library =
            velmora::platform::load_library(build_file_path(VELMORA_REFERENCE_ENGINE_PATH), &error);
        if (library == nullptr) {
            throw std::runtime_error("cannot load the reference engine, error " +
                                     std::to_string(error));
        }
        auto* symbol = velmora::platform::find_symbol(library, QUORVAL_EXPORT_NAME);
        if (symbol == nullptr) {
            throw std::runtime_error("the reference engine lacks " QUORVAL_EXPORT_NAME);
        }
        return reinterpret_cast<EngineDispatchFn>(symbol);
    }();
    return dispatch;
}

std::int32_t QUORVAL_CALL NotificationLog::receive(std::int32_t type, void* record, void*,
                                                   std::int64_t value, std::int32_t index,
                                                   std::int32_t extra, float fvalue, void* user) {
    // user is the log pointer that listen() registered.
    auto* self = static_cast<NotificationLog*>(user);
    {
        const std::lock_guard hold(self->lock);
        // Each entry keeps the calling thread's id and whether markRemoved() had already run, so
        // tests can check which thread called and whether a call came after removal.
        self->log.push_back(
            {type, record, value, index, extra, fvalue, std::this_thread::get_id(), self->removed});
    }
    // The notification is sent after the lock is released, so a woken waiter can take the lock at
    // once.
    self->changed.notify_all();
    return 0;
}

bool NotificationLog::waitFor(const std::function<bool(const Entry&)>& match) {
    std::unique_lock hold(lock);
    // The predicate scans the whole log, so entries that arrived before the wait count too. The
    // result is false when 10 seconds pass with no match.
    return changed.wait_for(hold, std::chrono::seconds(10),
                            [&] { return std::any_of(log.begin(), log.end(), match); });
}

void NotificationLog::markRemoved() {
    const std::lock_guard hold(lock);
    removed = true;
}

std::vector<NotificationLog::Entry> NotificationLog::entries() {
    const std::lock_guard hold(lock);
    // Returns a copy taken under the lock, so the caller can read it while callbacks keep
    // arriving.
    return log;
}

EngineEvent note_on(std::int32_t key, float velocity, std::uint32_t time) {
    EngineEvent event{};
    event.kind = 0x390;
    event.id = key;
    event.value = velocity;
    event.note_id = key;
    event.time = time;
    return event;
}

EngineEvent note_off(std::int32_t key, std::uint32_t time) {
    // A note end is the note start with zero velocity and a different kind; key, note_id and time
    // are unchanged.
    EngineEvent event = note_on(key, 0.0f, time);
    event.kind = 0x480;
    return event;
}

EngineEvent param_value(std::int32_t slot, float value) {
    EngineEvent event{};
    event.kind = 0x100;
    event.id = slot;
    event.value = value;
    // A note_id of -1 keeps the value from being tied to any note.
    event.note_id = -1;
    return event;
}

EngineEvent midi(std::uint8_t status, std::uint8_t first, std::uint8_t second) {
    EngineEvent event{};
    event.data[0] = status;
    event.data[1] = first;
    event.data[2] = second;
    event.data[3] = 1;
    return event;
}

EngineEvent midi2(std::uint32_t word0, std::uint32_t word1) {
    EngineEvent event{};
    event.kind = word0;
    event.id = static_cast<std::int32_t>(word1);
    event.marker = 0x7F800000;
    return event;
}

EngineEvent expression(std::int32_t note_field, std::int32_t id, float value) {
    EngineEvent event{};
    event.kind = 0x500;
    event.id = id;
    event.value = value;
    event.note_id = note_field;
    return event;
}

float Stereo::peak() const {
    float peak = 0.0f;
    // Takes the largest absolute sample across both channels; empty channels give 0.
    for (const auto* channel : {&left, &right}) {
        for (float sample : *channel) {
            peak = std::max(peak, std::fabs(sample));
        }
    }
    return peak;
}

bool Stereo::silent() const {
    // Counts only exact zeros, and empty channels count as silent.
    auto zero = [](float sample) { return sample == 0.0f; };
    return std::all_of(left.begin(), left.end(), zero) &&
           std::all_of(right.begin(), right.end(), zero);
}

EngineInstance::EngineInstance(double sample_rate)
    : rate(sample_rate), events(std::make_unique<EngineEventList>()) {
    // Zeroes the whole list, event array included, before flags is set.
    std::memset(events.get(), 0, sizeof *events);
    events->flags = 1;
    EngineCreateRecord record{};
    record.audio_output_channels = 2;
    record.product_format = static_cast<std::int32_t>(2123u << 16 | 0xFA96u);
    record.product_folder = "/opt/velmora";
    record.magic = ENGINE_CREATE_RECORD_MAGIC;
    record.module_path = "/opt/velmora/Bravuna Lyreon.clap";
    // If this throws, the destructor does not run, so ENGINE_DESTROY_INSTANCE is never sent for
    // this object.
    if (reference_engine()(0, ENGINE_CREATE_INSTANCE, &record, &handle, 0, 0, 0, 0, 0.0f) != 0 ||
        handle == 0) {
        throw std::runtime_error("the reference engine refused to create an instance");
    }
    EngineActivation activation{};
    activation.first = 1;
    activation.audio_output_channels = 2;
    activation.second = 1;
    // A fractional sample rate is truncated to an integer here.
    activation.sample_rate = static_cast<std::uint64_t>(sample_rate);
    activation.max_frames = 512;
    call(ENGINE_ACTIVATE, &activation);
}

EngineInstance::~EngineInstance() {
    // The listener is removed first, while the instance handle is still live.
    if (listener != nullptr) {
        stopListening(*listener);
    }
    reference_engine()(handle, ENGINE_DESTROY_INSTANCE, nullptr, nullptr, 0, 0, 0, 0, 0.0f);
}

std::int32_t EngineInstance::call(std::int32_t opcode, void* ptr1, void* ptr2, std::int64_t value,
                                  std::int32_t index, std::int32_t extra1) {
    // The last two dispatch arguments are always zero from this wrapper.
    return reference_engine()(handle, opcode, ptr1, ptr2, value, index, extra1, 0, 0.0f);
}

std::int32_t EngineInstance::listen(NotificationLog& log) {
    EngineNotifyRegistration registration{};
    registration.version = 1;
    registration.callback = &NotificationLog::receive;
    registration.user = &log;
    registration.value = 240;
    const std::int32_t result =
        call(ENGINE_PROPERTY, &registration, nullptr, 0, ENGINE_SET_NOTIFY_CALLBACK);
    if (result == 0) {
        listener = &log;
    }
    return result;
}

std::int32_t EngineInstance::stopListening(NotificationLog& log) {
    // Cleared whatever the call returns, so the destructor does not try the removal again.
    listener = nullptr;
    return call(ENGINE_REMOVE_NOTIFY_CALLBACK, reinterpret_cast<void*>(&NotificationLog::receive),
                &log);
}

float EngineInstance::param(std::int32_t slot) {
    float value = 0.0f;
    call(ENGINE_GET_PARAM_VALUE, &value, nullptr, 0, slot);
    return value;
}

const EngineParamInfo* EngineInstance::info(std::int32_t slot) {
    EngineParamInfo* record = nullptr;
    // The engine writes a pointer to its own record into record; it stays null if the engine fills
    // nothing.
    call(ENGINE_GET_PARAM_INFO, &record, nullptr, 0, slot);
    return record;
}

void EngineInstance::set(const std::vector<std::pair<std::int32_t, float>>& values) {
    std::vector<EngineEvent> list;
    for (const auto& [slot, value] : values) {
        list.push_back(param_value(slot, value));
    }
    float none[1] = {};
    // A zero-frame block only delivers the parameter events. The one-sample buffer keeps both
    // output pointers non-null.
    process(0, list, none, none);
}

std::int32_t EngineInstance::process(std::uint32_t frames, const std::vector<EngineEvent>& list,
                                     float* left, float* right, const TimeInfo* time) {
    // Events past ENGINE_EVENT_CAPACITY are dropped without notice.
    events->count =
        static_cast<std::uint32_t>(std::min<std::size_t>(list.size(), ENGINE_EVENT_CAPACITY));
    std::copy_n(list.begin(), events->count, events->events);
    float* outputs[2] = {left, right};
    EngineProcessBlock block{};
    block.output_channels = 2;
    block.events = events.get();
    block.outputs = outputs;
    block.time_info = const_cast<TimeInfo*>(time);
    block.frames = frames;
    return call(ENGINE_PROCESS, &block);
}

Stereo EngineInstance::render(std::uint32_t frames, const std::vector<EngineEvent>& list) {
    // The buffers start at 1.0 so that frames the engine never writes cannot pass as silence.
    Stereo out{std::vector<float>(frames, 1.0f), std::vector<float>(frames, 1.0f)};
    process(frames, list, out.left.data(), out.right.data());
    return out;
}

bool EngineInstance::decaysToSilence(double seconds) {
    // Each pass renders 512 frames and stops at the first silent block. At 48000 Hz and 1 second,
    // that is at most 94 blocks, since done < 1 holds for 94 steps of 512 / 48000 (about 0.0107
    // s).
    for (double done = 0.0; done < seconds; done += 512.0 / rate) {
        if (render(512).silent()) {
            return true;
        }
    }
    return false;
}
