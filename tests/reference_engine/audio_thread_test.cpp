// The audio thread's calls over the real module and the signed reference engine, on a thread of
// their own as a host makes them: none allocates, waits for a lock or writes a file, once each
// has run once on that thread (its first call may set up the thread's own storage).

#include "reference_engine/audio_thread_hook.h"
#include "reference_engine/hosted_plugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

class AudioThread : public HostedPlugin {};

TEST_F(AudioThread, ItsCallsNeitherAllocateNorWaitNorWrite) {
    InputEvents block_events;
    block_events.reserve(1 << 12, 64);
    block_events.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7, 0.8, 3));
    block_events.add(note_event(CLAP_EVENT_NOTE_ON, 64, -1, 0.8, 5));
    block_events.add(note_expression(CLAP_NOTE_EXPRESSION_TUNING, 60, 7, 0.5));
    block_events.add(param_mod(0, 7, -0.5, 9));
    block_events.add(note_event(CLAP_EVENT_NOTE_OFF, 60, 7, 0.0, 20));
    block_events.add(midi_event(0xB0, 123, 0, 30));
    InputEvents flushed;
    flushed.add(param_value_event(6, 1500.0));
    // The host's side allocates nothing either: its buffers are ready, its output list counts.
    std::vector<float> left(kBlockFrames);
    std::vector<float> right(kBlockFrames);
    float* channels[2] = {left.data(), right.data()};
    std::size_t pushed = 0;
    const clap_output_events_t counting_out{
        &pushed, [](const clap_output_events_t* list, const clap_event_header_t*) {
            ++*static_cast<std::size_t*>(list->ctx);
            return true;
        }};
    clap_audio_buffer_t output;
    const clap_process_t block =
        stereo_block(kBlockFrames, channels, output, &block_events.list, &counting_out);

    struct Call {
        const char* name;
        std::function<void()> make;
    };
    const Call calls[] = {
        {"process", [&] { plugin->process(plugin, &block); }},
        {"flush", [&] { params->flush(plugin, &flushed.list, &counting_out); }},
        {"stop_processing", [&] { plugin->stop_processing(plugin); }},
        {"start_processing", [&] { EXPECT_TRUE(plugin->start_processing(plugin)); }},
        {"reset", [&] { plugin->reset(plugin); }},
    };
    std::vector<std::string> found;
    found.reserve(64);
    std::thread audio([&] {
        for (int round = 0; round < 3; ++round) {
            for (const Call& call : calls) {
                const AudioThreadCalls before = audio_thread_calls();
                call.make();
                const AudioThreadCalls after = audio_thread_calls();
                // The first round sets up the thread.
                if (round > 0 && (after.allocations != before.allocations ||
                                  after.locks != before.locks || after.writes != before.writes)) {
                    found.push_back(std::string(call.name) + ": " +
                                    std::to_string(after.allocations - before.allocations) +
                                    " allocations, " + std::to_string(after.locks - before.locks) +
                                    " locks, " + std::to_string(after.writes - before.writes) +
                                    " writes");
                }
            }
        }
    });
    audio.join();
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    // Two note ends a round: the note-off's and the All Notes Off's.
    EXPECT_GE(pushed, 6u);
}

} // namespace
