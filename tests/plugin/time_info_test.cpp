/*
 * Checks the tempo, signature, bar-distance, loop and block fields that update_time_info and
 * apply_transport derive into a TimeInfo. Every test starts from a fresh new_time_info(), so its
 * defaults (120 BPM, 4/4) show through wherever a transport leaves a field out. The local helper
 * builds a playing transport that carries a beats timeline, a tempo and a time signature, and
 * individual tests then clear or add flags on it.
 */
#include "plugin/time_info.h"

#include <gtest/gtest.h>

namespace {

clap_event_transport_t playing_transport(double beats, double tempo, std::uint16_t num,
                                         std::uint16_t denom) {
    clap_event_transport_t transport{};
    // The header's size and type are filled in as they would be on a real transport event.
    transport.header.size = sizeof transport;
    transport.header.type = CLAP_EVENT_TRANSPORT;
    transport.flags = CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_TEMPO |
                      CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
    // The beat position is fixed point: beats times CLAP_BEATTIME_FACTOR, truncated toward zero.
    transport.song_pos_beats = static_cast<clap_beattime>(beats * CLAP_BEATTIME_FACTOR);
    transport.tempo = tempo;
    transport.tsig_num = num;
    transport.tsig_denom = denom;
    return transport;
}

} // namespace

TEST(TimeInfo, CreationValuesAfterTheFirstComputation) {
    TimeInfo time = new_time_info();
    update_time_info(time, 256, 44100.0);
    EXPECT_EQ(time.tempo, 120.0);
    EXPECT_EQ(time.tsig_num, 4);
    EXPECT_EQ(time.tsig_denom, 4);
    EXPECT_EQ(time.sample_rate, 44100.0);
    EXPECT_EQ(time.beats_per_bar, 4.0);
    EXPECT_EQ(time.samples_to_bar, 0);
    EXPECT_EQ(time.bar_in_block, 1);
    EXPECT_EQ(time.loop_in_block, 0);
    EXPECT_EQ(time.block_frames, 256);
    // 120 BPM is 2 beats a second, so 256 frames at 44100 Hz come to 2 / 44100 * 256, about 0.0116
    // beats.
    EXPECT_DOUBLE_EQ(time.beats_per_block, 120.0 / 60.0 / 44100.0 * 256.0);
}

TEST(TimeInfo, DistanceToTheNextBar) {
    struct Case {
        double beats;
        std::int32_t samples_to_bar;
        std::uint8_t bar_in_block;
    };
    // 120 BPM, 4/4, 48 kHz (24000 samples a beat), blocks of 480 frames (0.02 beats). The bar
    // flag compares with the first bar after the origin only.
    const Case cases[] = {
        {1.0, 72000, 0}, {4.0, 0, 1}, {8.0, 0, 1}, {0.0, 0, 1}, {3.99, 240, 1}, {13.0, 72000, 1},
    };
    // From 1.0 the next bar at 4.0 is 3 beats, or 72000 samples, away. From 3.99 it is 0.01 beats,
    // or 240 samples, which falls inside the 0.02-beat block, so the flag is set.
    for (const Case& c : cases) {
        TimeInfo time = new_time_info();
        apply_transport(time, playing_transport(c.beats, 120.0, 4, 4), 480, 48000);
        EXPECT_EQ(time.samples_to_bar, c.samples_to_bar) << c.beats;
        EXPECT_EQ(time.bar_in_block, c.bar_in_block) << c.beats;
        EXPECT_DOUBLE_EQ(time.beats_per_block, 0.02);
    }
}

TEST(TimeInfo, BeatsPerBarFollowTheSignature) {
    TimeInfo time = new_time_info();
    apply_transport(time, playing_transport(1.0, 120.0, 6, 8), 480, 48000);
    // With 6/8, each bar holds 6 eighth notes, which is 6 * 4 / 8 = 3 quarter-note beats.
    EXPECT_EQ(time.beats_per_bar, 3.0);

    // A stopped transport with a zero denominator must leave beats_per_bar at 4 and samples_to_bar
    // at 0.
    clap_event_transport_t stopped = playing_transport(1.0, 120.0, 4, 0);
    stopped.flags &= ~static_cast<std::uint32_t>(CLAP_TRANSPORT_IS_PLAYING);
    apply_transport(time, stopped, 480, 48000);
    EXPECT_EQ(time.beats_per_bar, 4.0);
    EXPECT_EQ(time.samples_to_bar, 0);
}

TEST(TimeInfo, ImplausibleLoopIsSwitchedOffInTheFirstBar) {
    TimeInfo time = new_time_info();
    clap_event_transport_t transport = playing_transport(1.0, 120.0, 4, 4);
    transport.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
    transport.loop_start_beats = 8 * CLAP_BEATTIME_FACTOR;
    transport.loop_end_beats = 4 * CLAP_BEATTIME_FACTOR;
    // The loop starts at beat 8, after its end at beat 4. It must come out inactive, yet its start
    // is still recorded and the bar distance (3 beats, 72000 samples) is computed as usual.
    apply_transport(time, transport, 480, 48000);
    EXPECT_EQ(time.loop_active, 0);
    EXPECT_EQ(time.loop_in_block, 0);
    EXPECT_EQ(time.loop_start_beats, 8.0);
    EXPECT_EQ(time.samples_to_bar, 72000);
}

TEST(TimeInfo, RunningTransportWithoutTempoKeepsThePreviousFields) {
    TimeInfo time = new_time_info();
    apply_transport(time, playing_transport(1.0, 120.0, 4, 4), 480, 48000);
    // With a tempo of 0, only the position and the block length follow the new call.
    // beats_per_block stays at 0.02 even though the block is now 960 frames.
    apply_transport(time, playing_transport(2.0, 0.0, 4, 4), 960, 48000);
    EXPECT_EQ(time.position_beats, 2.0);
    EXPECT_EQ(time.block_frames, 960);
    EXPECT_EQ(time.samples_to_bar, 72000);
    EXPECT_DOUBLE_EQ(time.beats_per_block, 0.02);
    EXPECT_EQ(time.bar_in_block, 0);
}

TEST(TimeInfo, BlockLengthKeepsItsLowSixteenBits) {
    TimeInfo time = new_time_info();
    // 40000 does not fit in 16 signed bits, so 40000 - 65536 = -25536 is expected.
    apply_transport(time, playing_transport(1.0, 120.0, 4, 4), 40000, 48000);
    EXPECT_EQ(time.block_frames, -25536);
}

TEST(TimeInfo, SecondsTimelineBecomesSamplesAtTheInstanceRate) {
    TimeInfo time = new_time_info();
    clap_event_transport_t transport{};
    transport.flags = CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    transport.song_pos_seconds = 2 * CLAP_SECTIME_FACTOR;
    // 2 seconds at 44100 Hz give 88200 samples. With no tempo flag, the tempo stays at the default
    // 120.
    apply_transport(time, transport, 256, 44100);
    EXPECT_EQ(time.position_samples, 88200.0);
    EXPECT_EQ(time.tempo, 120.0);
}
