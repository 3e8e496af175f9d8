/*
 * Keeps the engine's musical-time record. apply_transport copies whichever fields a host transport
 * marks as present, then update_time_info works out the bar length, the samples to the next bar,
 * the beats per block and whether a bar or loop point falls inside the block. A playing transport
 * that fails the plausibility check keeps those derived fields from the previous call.
 */
#include "plugin/time_info.h"

#include <cmath>

namespace {

// CLAP transports carry beat and second positions as fixed-point integers; dividing by these
// factors gives beats and seconds.
constexpr double kBeatFactor = static_cast<double>(CLAP_BEATTIME_FACTOR);
constexpr double kSecondFactor = static_cast<double>(CLAP_SECTIME_FACTOR);

bool has(const clap_event_transport_t& transport, std::uint32_t flag) {
    return (transport.flags & flag) != 0;
}

// Plausibility of a running transport. A loop that cannot hold at the start of the song is
// switched off; false ends the computation with the remaining fields as they were.
bool running_transport_is_plausible(TimeInfo& time, double rate) {
    if (!(rate > 0.0 && time.tempo > 0.0 && time.tsig_num > 0 && time.tsig_denom > 0) ||
        time.bar_origin_beats > time.position_beats) {
        return false;
    }
    const bool in_first_bar = time.position_beats <= time.bar_origin_beats + time.beats_per_bar;
    if (in_first_bar && time.loop_active == 1) {
        if (time.loop_start_beats < 0.0 || time.loop_end_beats < 0.0) {
            return false;
        }
        // beats_per_block here is still the previous block's, since it is recomputed only after
        // this check passes.
        if (time.loop_start_beats > time.loop_end_beats ||
            time.position_beats > time.loop_end_beats ||
            time.loop_start_beats > time.position_beats + time.beats_per_block) {
            time.loop_active = 0;
        }
    }
    return true;
}

} // namespace

TimeInfo new_time_info() noexcept {
    TimeInfo time{};
    time.tempo = 120.0;
    time.tsig_num = 4;
    time.tsig_denom = 4;
    return time;
}

void apply_transport(TimeInfo& time, const clap_event_transport_t& transport,
                     std::uint32_t frames, std::uint64_t sample_rate) noexcept {
    if (has(transport, CLAP_TRANSPORT_HAS_BEATS_TIMELINE)) {
        time.position_beats = static_cast<double>(transport.song_pos_beats) / kBeatFactor;
    }
    if (has(transport, CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)) {
        time.position_samples = static_cast<double>(transport.song_pos_seconds) / kSecondFactor *
                                static_cast<double>(sample_rate);
    }
    if (has(transport, CLAP_TRANSPORT_HAS_TEMPO)) {
        time.tempo = transport.tempo;
    }
    if (has(transport, CLAP_TRANSPORT_HAS_TIME_SIGNATURE)) {
        time.tsig_num = transport.tsig_num;
        time.tsig_denom = transport.tsig_denom;
    }
    // Unlike the optional fields, these three flags are rewritten every time, so a flag the host
    // leaves out reads as 0.
    time.playing = has(transport, CLAP_TRANSPORT_IS_PLAYING) ? 1 : 0;
    time.recording = has(transport, CLAP_TRANSPORT_IS_RECORDING) ? 1 : 0;
    time.loop_active = has(transport, CLAP_TRANSPORT_IS_LOOP_ACTIVE) ? 1 : 0;
    if (time.loop_active == 1) {
        time.loop_start_beats = static_cast<double>(transport.loop_start_beats) / kBeatFactor;
        time.loop_end_beats = static_cast<double>(transport.loop_end_beats) / kBeatFactor;
    }
    // Only the low 16 bits of the block length are passed on.
    update_time_info(time, static_cast<std::int16_t>(frames & 0xFFFF),
                     static_cast<double>(sample_rate));
}

void update_time_info(TimeInfo& time, std::int16_t frames, double rate) noexcept {
    // For example, 6/8 gives 6*4/8 = 3 beats per bar; a denominator below 1 falls back to 4.
    time.beats_per_bar = time.tsig_denom >= 1 ? time.tsig_num * 4.0 / time.tsig_denom : 4.0;
    time.sample_rate = rate;
    time.block_frames = frames;
    // Only a playing transport is checked; a failed check leaves samples_to_bar, beats_per_block
    // and the in-block flags from the previous call.
    if (time.playing == 1 && !running_transport_is_plausible(time, rate)) {
        return;
    }

    // A stopped transport may carry a zero denominator: the bar is then infinitely long, and
    // so is the distance to it.
    double bar = time.tsig_num * 4.0 / time.tsig_denom;
    if (!(bar > 0.0)) {
        bar = 4.0;
    }
    double distance = 0.0;
    if (time.position_beats != time.bar_origin_beats) {
        // Whole bars are stepped over at once, so a far-off position costs no loop.
        distance = time.bar_origin_beats + bar - time.position_beats;
        // The distance is folded into (0, bar]. With a 4-beat bar, origin 0 and position 9: 4 - 9
        // = -5, plus ceil(5/4)*4 = 8, gives 3. At position -5 the distance is 9, minus 8 gives 1.
        if (distance < 0.0) {
            distance += std::ceil(-distance / bar) * bar;
        }
        if (distance > bar) {
            distance -= std::ceil((distance - bar) / bar) * bar;
        }
    }

    // Beats are divided by beats per second, then multiplied by the rate: 3 beats at 120 BPM and
    // 48000 Hz give 3*48000/2 = 72000 samples. Results outside the int32 range become 0.
    const double samples = distance * rate / (time.tempo / 60.0);
    time.samples_to_bar = samples >= 0.0 && samples < 2147483648.0
                              ? static_cast<std::int32_t>(samples)
                              : 0;
    // At 120 BPM, 48000 Hz and 512 frames: 2/48000*512 ≈ 0.0213 beats.
    time.beats_per_block = time.tempo * (1.0 / 60.0) / rate * frames;
    // The block holds a bar point when it starts on the origin or ends past the first bar's end.
    time.bar_in_block =
        time.position_beats == time.bar_origin_beats ||
                time.position_beats + time.beats_per_block >
                    time.bar_origin_beats + time.beats_per_bar
            ? 1
            : 0;
    if (time.loop_active == 0) {
        time.loop_in_block = 0;
    } else {
        time.loop_in_block = time.position_beats == time.loop_start_beats ||
                                     time.position_beats + time.beats_per_block >
                                         time.loop_end_beats
                                 ? 1
                                 : 0;
    }
}
