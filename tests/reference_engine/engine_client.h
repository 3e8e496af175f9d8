#pragma once

#include "engine/quorval_protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Drives the built reference engine through its exported dispatch function, as the plug-in does.

// The dispatch function of the reference engine, loaded once for the test program.
EngineDispatchFn reference_engine();

// Notifications as the engine delivered them, with the thread that delivered each.
class NotificationLog {
public:
    struct Entry {
        std::int32_t type;
        void* record;
        std::int64_t value;
        std::int32_t index;
        std::int32_t extra;
        float fvalue;
        std::thread::id thread;
        bool after_removal; // arrived after the test removed the function
    };

    static std::int32_t QUORVAL_CALL receive(std::int32_t type, void* record, void* unused,
                                             std::int64_t value, std::int32_t index,
                                             std::int32_t extra, float fvalue, void* user);

    // Waits (up to 10 s) until the log holds an entry that `match` accepts; false otherwise.
    bool waitFor(const std::function<bool(const Entry&)>& match);
    void markRemoved();
    std::vector<Entry> entries();

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> log;
    bool removed = false;
};

EngineEvent note_on(std::int32_t key, float velocity, std::uint32_t time = 0);
EngineEvent note_off(std::int32_t key, std::uint32_t time = 0);
EngineEvent param_value(std::int32_t slot, float value);
EngineEvent midi(std::uint8_t status, std::uint8_t first, std::uint8_t second);
EngineEvent midi2(std::uint32_t word0, std::uint32_t word1);
EngineEvent expression(std::int32_t note_field, std::int32_t id, float value);

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
    float peak() const;
    bool silent() const; // every sample exactly 0.0
};

// One engine instance, opened as the plug-in opens it.
class EngineInstance {
public:
    explicit EngineInstance(double sample_rate = 48000.0);
    ~EngineInstance();
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;

    std::int32_t call(std::int32_t opcode, void* ptr1 = nullptr, void* ptr2 = nullptr,
                      std::int64_t value = 0, std::int32_t index = 0, std::int32_t extra1 = 0);
    // Registers the log's receive function with the log as user data.
    std::int32_t listen(NotificationLog& log);
    std::int32_t stopListening(NotificationLog& log);

    float param(std::int32_t slot);
    const EngineParamInfo* info(std::int32_t slot);
    // Sets parameters through a block without frames, as parameter events.
    void set(const std::vector<std::pair<std::int32_t, float>>& values);

    // Renders one block with these events into `out` (which must hold `frames` samples per
    // channel); returns the engine's result.
    std::int32_t process(std::uint32_t frames, const std::vector<EngineEvent>& events, float* left,
                         float* right, const TimeInfo* time = nullptr);
    Stereo render(std::uint32_t frames, const std::vector<EngineEvent>& events = {});
    // Renders blocks of 512 frames until one is entirely silent; false when none is within
    // `seconds`.
    bool decaysToSilence(double seconds);

    std::uint64_t handle = 0;
    double rate;

private:
    std::unique_ptr<EngineEventList> events;
    NotificationLog* listener = nullptr;
};
