#include "synth.h"

#include "events.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace quorval {

namespace {

// Controls are recomputed at least every chunk.
constexpr std::uint32_t kChunkFrames = kMaxChunkFrames;
// Volume, pan, mix and cutoff follow their targets with this time constant.
constexpr double kSmoothingSeconds = 0.01;
// Output of one voice at full velocity and volume, leaving room for chords.
constexpr float kVoiceLevel = 0.35f;
// ln(1000): exponential segments cover 60 dB in their nominal time.
constexpr double kSixtyDecibels = 6.907755278982137;
constexpr double kDefaultTempo = 120.0;
constexpr double kDefaultBeatsPerBar = 4.0;

// Flush-to-zero while rendering, so decaying filter memories never turn denormal.
class DenormalGuard {
public:
#if defined(__SSE__) || defined(_M_X64)
    DenormalGuard() noexcept : saved(_mm_getcsr()) {
        _mm_setcsr(saved | 0x8040);
    }
    ~DenormalGuard() {
        _mm_setcsr(saved);
    }

private:
    unsigned int saved;
#endif
};

float factor_per_sample(double seconds, double rate) noexcept {
    return static_cast<float>(std::exp(-kSixtyDecibels / (std::max(seconds, 1e-4) * rate)));
}

Wave wave_of_item(float value) noexcept {
    const int item = std::clamp(static_cast<int>(std::floor(value + 0.5f)), 0, 2);
    return static_cast<Wave>(item);
}

// The three-field text mapping of slot 3: i = floor(3v + 0.5), 3 meaning the last field.
Wave wave_of_fraction(float value) noexcept {
    return wave_of_item(std::min(std::floor(3.0f * value + 0.5f), 2.0f));
}

float limit(float value, float low, float high) noexcept {
    return value < low ? low : (value > high ? high : value);
}

bool finite(double value) noexcept {
    return std::isfinite(value);
}

// Channel volume and expression: the square of the controller's share, 127 being unity.
float controller_gain(std::uint8_t value) noexcept {
    const float share = static_cast<float>(value) / 127.0f;
    return share * share;
}

// Channel pan as an offset of the pan position: 64 is exactly the centre, 0 hard left (-0.5) and
// 127 hard right (+0.5).
float controller_pan(std::uint8_t value) noexcept {
    const int from_centre = static_cast<int>(value) - 64;
    return static_cast<float>(from_centre) / (from_centre < 0 ? 128.0f : 126.0f);
}

} // namespace

bool Synth::setSampleRate(double rate) noexcept {
    if (!(rate >= 1000.0 && rate <= 1536000.0)) {
        return false;
    }
    sample_rate = rate;
    return true;
}

void Synth::silence() noexcept {
    for (Voice& voice : voices) {
        voice.stop();
    }
    pedal_down = false;
    bend = 0.0f;
}

std::uint32_t Synth::soundingVoices() const noexcept {
    std::uint32_t count = 0;
    for (const Voice& voice : voices) {
        count += voice.active() ? 1u : 0u;
    }
    return count;
}

Synth::Snapshot Synth::snapshot() const noexcept {
    Snapshot s{};
    s.volume = params.get(kVolume);
    s.pan = params.get(kPan);
    s.detune = params.get(kOsc2Detune);
    s.mix = params.get(kOscMix);
    s.cutoff = params.get(kCutoff);
    s.resonance = params.get(kResonance);
    s.lfo_depth = params.get(kLfoToCutoff);
    s.attack = params.get(kAttack);
    s.decay = params.get(kDecay);
    s.sustain = params.get(kSustain);
    s.release = params.get(kRelease);
    s.bend_range = std::floor(params.get(kBendRange) + 0.5f);
    s.glide = params.get(kGlide);
    s.wave1 = wave_of_item(params.get(kOsc1Wave));
    s.wave2 = wave_of_fraction(params.get(kOsc2Wave));
    return s;
}

float Synth::modulated(std::int32_t slot, float value, const Voice& voice) const noexcept {
    const auto index = static_cast<std::size_t>(modIndex(slot));
    return params.clamp(slot, value + global_modulation[index] + voice.modulation[index]);
}

VoiceControls Synth::controlsFor(const Voice& voice, const Snapshot& s) const noexcept {
    const auto rate = static_cast<float>(sample_rate);
    VoiceControls c;
    const float note = voice.pitch + voice.expression_cents / 100.0f + bend * s.bend_range;
    const float frequency1 = 440.0f * std::exp2((note - 69.0f) / 12.0f);
    const float frequency2 =
        frequency1 * std::exp2(modulated(kOsc2Detune, s.detune, voice) / 1200.0f);
    c.phase_step1 = std::min(frequency1 / rate, 0.49f);
    c.phase_step2 = std::min(frequency2 / rate, 0.49f);
    c.wave1 = s.wave1;
    c.wave2 = s.wave2;
    c.mix = modulated(kOscMix, s.mix, voice);

    // Brightness moves the cutoff up to two octaves either way, the LFO up to two at full depth.
    // The LFO's own movement is not smoothed (only its depth is), so it reaches its full swing
    // at any rate.
    const float octaves = 4.0f * (voice.expression_brightness - 0.5f);
    c.cutoff_hz = std::max(modulated(kCutoff, s.cutoff, voice) * std::exp2(octaves), 20.0f);
    c.lfo_octaves = 2.0f * modulated(kLfoToCutoff, s.lfo_depth, voice);
    c.lfo = lfo_value;
    c.resonance = modulated(kResonance, s.resonance, voice);

    // Equal-power pan; the note's pan expression and its channel's pan move the parameter's
    // position.
    const ChannelControls& channel = channels[voice.channel];
    const float pan = limit(modulated(kPan, s.pan, voice) + voice.expression_pan - 0.5f +
                                controller_pan(channel.pan),
                            0.0f, 1.0f);
    const float gain = modulated(kVolume, s.volume, voice) * voice.expression_gain *
                       voice.velocity * controller_gain(channel.volume) *
                       controller_gain(channel.expression) * kVoiceLevel;
    c.gain_left = gain * sineOfCycles(0.25f * (1.0f - pan));
    c.gain_right = gain * sineOfCycles(0.25f * pan);
    return c;
}

bool Synth::process(const EngineProcessBlock& block) noexcept {
    if (block.output_channels < 2 || block.outputs == nullptr || block.outputs[0] == nullptr ||
        block.outputs[1] == nullptr) {
        return false;
    }
    const DenormalGuard guard;
    float* left = block.outputs[0];
    float* right = block.outputs[1];
    const std::uint32_t frames = block.frames;
    readTime(block.time_info);

    const std::uint32_t count =
        block.events != nullptr
            ? std::min<std::uint32_t>(block.events->count, ENGINE_EVENT_CAPACITY)
            : 0;
    if (count == 0 && idle) {
        // An idle instance: silence, and the LFO moves on as it would have.
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        // Chunk by chunk, as when rendering, so that the phase is the same to the last bit.
        for (std::uint32_t done = 0; done < frames; done += kChunkFrames) {
            stepLfoPhase(std::min(frames - done, kChunkFrames));
        }
        lfo_value = sineOfCycles(static_cast<float>(lfo_phase));
        return true;
    }

    std::uint32_t position = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const EngineEvent& event = block.events->events[i];
        // An event stamped before the render position (out of order) applies at once.
        const std::uint32_t at = std::min(event.time, frames);
        if (at > position) {
            renderSpan(left + position, right + position, at - position);
            position = at;
        }
        applyEvent(*this, event);
    }
    if (position < frames) {
        renderSpan(left + position, right + position, frames - position);
    }

    reportVoiceCount();
    return true;
}

void Synth::stop() noexcept {
    silence();
    reportVoiceCount();
}

std::uint32_t Synth::polyphony() const noexcept {
    return static_cast<std::uint32_t>(
        std::clamp(std::floor(params.get(kPolyphony) + 0.5f), 1.0f, float(kVoiceCapacity)));
}

// The host hears the voice count, which is the polyphony, when it changes (and once at the
// first block); the number of notes sounding is no voice count.
void Synth::reportVoiceCount() noexcept {
    idle = soundingVoices() == 0;
    const std::uint32_t count = polyphony();
    if (count != reported_voices) {
        reported_voices = count;
        notifier.voiceCount(count);
    }
}

// Tempo-synced, the LFO runs `division` cycles per bar and follows the song position while the
// transport plays; free, it runs at `division` Hz. Without a time record the tempo is 120 BPM.
void Synth::readTime(const TimeInfo* time) noexcept {
    double tempo = kDefaultTempo;
    double beats_per_bar = kDefaultBeatsPerBar;
    if (time != nullptr) {
        if (finite(time->tempo) && time->tempo > 0.0 && time->tempo < 10000.0) {
            tempo = time->tempo;
        }
        if (finite(time->beats_per_bar) && time->beats_per_bar > 0.0) {
            beats_per_bar = time->beats_per_bar;
        }
    }
    const double division = std::floor(params.get(kLfoDivision) + 0.5f);
    const bool synced = params.get(kLfoSync) != 0.0f;
    if (synced) {
        lfo_step = tempo / 60.0 / beats_per_bar * division / sample_rate;
        if (time != nullptr && time->playing != 0 && finite(time->position_beats)) {
            const double cycles = time->position_beats / beats_per_bar * division;
            lfo_phase = cycles - std::floor(cycles);
        }
    } else {
        lfo_step = division / sample_rate;
    }
}

void Synth::renderSpan(float* left, float* right, std::uint32_t frames) noexcept {
    while (frames > 0) {
        const std::uint32_t chunk = std::min(frames, kChunkFrames);
        renderChunk(left, right, chunk);
        left += chunk;
        right += chunk;
        frames -= chunk;
    }
}

void Synth::stepLfoPhase(std::uint32_t frames) noexcept {
    lfo_phase += lfo_step * frames;
    lfo_phase -= std::floor(lfo_phase);
}

// The LFO's value at the end of the chunk: the voices' filters move to it in a straight line.
void Synth::advanceLfo(std::uint32_t frames) noexcept {
    stepLfoPhase(frames);
    lfo_value = sineOfCycles(static_cast<float>(lfo_phase));
}

void Synth::renderChunk(float* left, float* right, std::uint32_t frames) noexcept {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    advanceLfo(frames);

    bool any = false;
    for (const Voice& voice : voices) {
        any = any || voice.active();
    }
    if (!any) {
        return;
    }

    const Snapshot s = snapshot();
    const double n = frames;
    EnvelopeRates rates;
    rates.attack_step = static_cast<float>(1.0 / (std::max<double>(s.attack, 1e-4) * sample_rate));
    rates.decay_factor = factor_per_sample(s.decay, sample_rate);
    rates.sustain = s.sustain;
    rates.release_factor = factor_per_sample(s.release, sample_rate);
    const auto smoothing =
        static_cast<float>(1.0 - std::exp(-n / (kSmoothingSeconds * sample_rate)));
    // Glide approaches the note exponentially, a third of the glide time per 1/e.
    const float glide = s.glide > 0.0f
                            ? static_cast<float>(1.0 - std::exp(-3.0 * n / (s.glide * sample_rate)))
                            : 1.0f;

    for (Voice& voice : voices) {
        if (!voice.active()) {
            continue;
        }
        voice.pitch += (static_cast<float>(voice.key) - voice.pitch) * glide;
        voice.render(left, right, frames, controlsFor(voice, s), rates, smoothing,
                     static_cast<float>(sample_rate));
    }
}

Voice& Synth::voiceForNewNote(bool& taken_over) noexcept {
    taken_over = false;
    if (soundingVoices() < polyphony()) {
        for (Voice& voice : voices) {
            if (!voice.active()) {
                return voice;
            }
        }
    }
    // Past the polyphony: the voice released longest ago, else the one started longest ago.
    Voice* oldest_released = nullptr;
    Voice* oldest = nullptr;
    for (Voice& voice : voices) {
        if (!voice.active()) {
            continue;
        }
        if (voice.releasing() &&
            (oldest_released == nullptr || voice.released < oldest_released->released)) {
            oldest_released = &voice;
        }
        if (oldest == nullptr || voice.started < oldest->started) {
            oldest = &voice;
        }
    }
    taken_over = true;
    return oldest_released != nullptr ? *oldest_released : *oldest;
}

void Synth::noteOn(std::int32_t key, std::int32_t note_field, float velocity, std::uint16_t channel,
                   std::uint16_t port) noexcept {
    if (key < 0 || key > 127) {
        return;
    }
    bool taken_over = false;
    idle = false;
    Voice& voice = voiceForNewNote(taken_over);
    const Snapshot s = snapshot();
    voice.key = key;
    voice.note_field = note_field;
    voice.channel = static_cast<std::uint8_t>(channel < channels.size() ? channel : 0);
    voice.note_channel = channel;
    voice.note_port = port;
    voice.started = ++note_counter;
    voice.velocity = limit(std::isnan(velocity) ? 0.0f : velocity, 0.0f, 1.0f);
    voice.pitch = s.glide > 0.0f && last_key >= 0.0f ? last_key : static_cast<float>(key);
    voice.expression_gain = 1.0f;
    voice.expression_pan = 0.5f;
    voice.expression_cents = 0.0f;
    voice.expression_brightness = 0.5f;
    voice.modulation.fill(0.0f);
    last_key = static_cast<float>(key);
    voice.start(controlsFor(voice, s), taken_over, static_cast<float>(sample_rate));
}

void Synth::releaseVoice(Voice& voice) noexcept {
    voice.release();
    voice.released = ++release_counter;
}

void Synth::endVoice(Voice& voice) noexcept {
    if (pedal_down) {
        voice.pedal_held = true;
    } else {
        releaseVoice(voice);
    }
}

// The note field names the note: the id the host gave it, or its key when the host gave none
// (see the protocol header). A field other than the key is an id, and ends the note with that id
// whatever its key (on the key given, if one carries it). A field equal to the key is either the id
// of one note or the key standing for every note on it: the held notes on the key with exactly this
// field end; when there is none, the host ended without an id notes it started with ids, and every
// held note on the key ends. Key -1 with field -1 addresses every note. Channel and port narrow
// each case; a note whose channel or port is not known is on every one.
bool Synth::placed(const Voice& voice, std::uint16_t channel, std::uint16_t port) noexcept {
    return (channel == kAnyPlace || voice.note_channel == kAnyPlace ||
            voice.note_channel == channel) &&
           (port == kAnyPlace || voice.note_port == kAnyPlace || voice.note_port == port);
}

void Synth::noteOff(std::int32_t key, std::int32_t note_field, std::uint16_t channel,
                    std::uint16_t port) noexcept {
    const auto held = [channel, port](const Voice& voice) {
        return voice.active() && !voice.releasing() && !voice.pedal_held &&
               placed(voice, channel, port);
    };
    if (note_field != key) {
        // A field in 0 to 127 is also what notes without id on that key carry. A given key
        // tells them apart; without one, a voice carrying the field on another key is surely
        // the id's. Only when no voice is told apart do all voices with the field end.
        const auto surely = [key, note_field](const Voice& voice) {
            return key != -1 ? voice.key == key : voice.key != note_field;
        };
        bool told_apart = false;
        for (const Voice& voice : voices) {
            told_apart =
                told_apart || (held(voice) && voice.note_field == note_field && surely(voice));
        }
        for (Voice& voice : voices) {
            if (held(voice) && voice.note_field == note_field && (surely(voice) || !told_apart)) {
                endVoice(voice);
            }
        }
        return;
    }
    bool named = false;
    for (const Voice& voice : voices) {
        named = named || (held(voice) && voice.key == key && voice.note_field == note_field);
    }
    for (Voice& voice : voices) {
        if (held(voice) && (key == -1 || voice.key == key) &&
            (voice.note_field == note_field || !named)) {
            endVoice(voice);
        }
    }
}

void Synth::midiNoteOff(std::int32_t key, std::uint16_t channel) noexcept {
    for (Voice& voice : voices) {
        if (voice.active() && !voice.releasing() && !voice.pedal_held && voice.key == key &&
            (voice.note_channel == kAnyPlace || voice.note_channel == channel)) {
            endVoice(voice);
        }
    }
}

void Synth::expression(std::int32_t note_field, std::int32_t id, float value, std::uint16_t channel,
                       std::uint16_t port) noexcept {
    if (std::isnan(value)) {
        return;
    }
    for (Voice& voice : voices) {
        if (!voice.active() || voice.note_field != note_field || !placed(voice, channel, port)) {
            continue;
        }
        switch (id) {
        case 0: // volume: linear gain
            voice.expression_gain = limit(value, 0.0f, 4.0f);
            break;
        case 1: // pan
            voice.expression_pan = limit(value, 0.0f, 1.0f);
            break;
        case 2: // tuning, in cents
            voice.expression_cents = limit(value, -12000.0f, 12000.0f);
            break;
        case 5: // brightness
            voice.expression_brightness = limit(value, 0.0f, 1.0f);
            break;
        default:
            break;
        }
    }
}

void Synth::paramValue(std::int32_t slot, float value) noexcept {
    params.set(slot, value);
}

// An offset added to the slot's value: for every voice when the note field is -1, else for the
// voices the note field names. Modulation of a note that has no voice (ended, stolen or never
// started) is dropped: it must not become the whole instrument's.
void Synth::paramModulation(std::int32_t slot, std::int32_t note_field, float amount,
                            std::uint16_t channel, std::uint16_t port) noexcept {
    const int index = modIndex(slot);
    const EngineParamInfo* info = params.info(slot);
    if (index < 0 || info == nullptr || std::isnan(amount)) {
        return;
    }
    const float span = info->max_value - info->min_value;
    amount = limit(amount, -span, span);
    if (note_field == -1) {
        global_modulation[static_cast<std::size_t>(index)] = amount;
        return;
    }
    for (Voice& voice : voices) {
        if (voice.active() && voice.note_field == note_field && placed(voice, channel, port)) {
            voice.modulation[static_cast<std::size_t>(index)] = amount;
        }
    }
}

// A controller mapped to a parameter moves it as the editor would: gesture, value, gesture end.
void Synth::setFromController(std::int32_t slot, float value) noexcept {
    params.set(slot, value);
    notifier.paramMoved(slot);
}

void Synth::controller(std::uint8_t channel, std::uint8_t number, std::uint8_t value) noexcept {
    value &= 0x7F;
    const float share = static_cast<float>(value) / 127.0f;
    ChannelControls& controls = channels[channel & 0x0F];
    switch (number) {
    case 7:
        controls.volume = value;
        break;
    case 10:
        controls.pan = value;
        break;
    case 11:
        controls.expression = value;
        break;
    case 121: // reset all controllers: the channel's volume, pan and expression
        controls = ChannelControls{};
        break;
    case 74: // exponential over 20 Hz to 20 kHz
        setFromController(kCutoff, 20.0f * std::pow(1000.0f, share));
        break;
    case 71:
        setFromController(kResonance, share);
        break;
    case 64:
        pedal_down = value >= 64;
        if (!pedal_down) {
            for (Voice& voice : voices) {
                if (voice.active() && voice.pedal_held) {
                    releaseVoice(voice);
                }
            }
        }
        break;
    case 120: // all sound off: every voice stops at once, on every channel
        for (Voice& voice : voices) {
            voice.stop();
        }
        break;
    case 123: // all notes off, pedal or not, on every channel
        for (Voice& voice : voices) {
            if (voice.active() && !voice.releasing()) {
                releaseVoice(voice);
            }
        }
        break;
    default:
        break;
    }
}

void Synth::pitchBend(std::uint8_t low, std::uint8_t high) noexcept {
    const int position = ((high & 0x7F) << 7 | (low & 0x7F)) - 8192;
    bend = static_cast<float>(position) / 8192.0f;
}

} // namespace quorval
