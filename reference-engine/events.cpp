/*
 * Turns each event from the host's list into one call on the synthesizer, chosen by the event's
 * kind. MIDI 2 events are recognised by a marker in a field that other kinds do not set; they
 * carry their two Universal MIDI Packet words in kind and id. MIDI 1 messages carry their raw
 * bytes in data, with status and channel taken from the first byte and both data bytes masked to
 * seven bits. Any kind not listed is ignored.
 */
#include "events.h"

#include "synth.h"

#include <cstring>

namespace quorval {

namespace {

constexpr std::uint32_t kMidi = 0x000;
constexpr std::uint32_t kParamValue = 0x100;
constexpr std::uint32_t kParamModulation = 0x200;
constexpr std::uint32_t kNoteOn = 0x390;
constexpr std::uint32_t kNoteOff = 0x480;
constexpr std::uint32_t kNoteExpression = 0x500;
// Offset 24 holds this (a float +infinity) only in MIDI 2 events, whose first word is free.
constexpr std::uint32_t kMidi2Marker = 0x7F800000;

// The note number serves as both the id and the note id, and velocity 100 becomes 100 / 127, about
// 0.787. Pitch bend passes its two 7-bit bytes as they came.
void midi1(Synth& synth, const std::uint8_t* bytes) noexcept {
    const std::uint8_t status = bytes[0] & 0xF0;
    const std::uint8_t channel = bytes[0] & 0x0F;
    const std::uint8_t first = bytes[1] & 0x7F;
    const std::uint8_t second = bytes[2] & 0x7F;
    switch (status) {
    case 0x90:
        if (second != 0) {
            synth.noteOn(first, first, static_cast<float>(second) / 127.0f, channel);
            break;
        }
        [[fallthrough]]; // velocity 0 ends the note
    case 0x80:
        synth.midiNoteOff(first, channel);
        break;
    case 0xB0:
        synth.controller(channel, first, second);
        break;
    case 0xE0:
        synth.pitchBend(first, second);
        break;
    default:
        break;
    }
}

// Universal MIDI Packet words 0 and 1; only MIDI 2 channel voice note on and off and control
// changes are used, a controller's 32-bit value taken to its upper 7 bits.
void midi2(Synth& synth, std::uint32_t word0, std::uint32_t word1) noexcept {
    // Only packets whose top nibble is 4, MIDI 2 channel voice messages, are used.
    if (word0 >> 28 != 0x4) {
        return;
    }
    const std::uint32_t status = word0 >> 20 & 0xF;
    const auto key = static_cast<std::int32_t>(word0 >> 8 & 0x7F);
    const auto channel = static_cast<std::uint16_t>(word0 >> 16 & 0xF);
    if (status == 0x9) {
        // Velocity is word 1's upper 16 bits over 65535, so 0x8000 gives about 0.5.
        synth.noteOn(key, key, static_cast<float>(word1 >> 16) / 65535.0f, channel);
    } else if (status == 0x8) {
        synth.midiNoteOff(key, channel);
    } else if (status == 0xB) {
        const auto controller = static_cast<std::uint8_t>(key); // the same bits: the index
        // Shifting by 25 keeps the top 7 bits, so 0xFFFFFFFF becomes 127.
        synth.controller(static_cast<std::uint8_t>(channel), controller,
                         static_cast<std::uint8_t>(word1 >> 25));
    }
}

} // namespace

void applyEvent(Synth& synth, const EngineEvent& event) noexcept {
    // The marker is checked before kind, because a MIDI 2 event reuses kind for word 0.
    if (event.marker == kMidi2Marker) {
        midi2(synth, event.kind, static_cast<std::uint32_t>(event.id));
        return;
    }
    switch (event.kind) {
    case kNoteOn:
        synth.noteOn(event.id, event.note_id, event.value, event.channel, event.port_index);
        break;
    case kNoteOff:
        synth.noteOff(event.id, event.note_id, event.channel, event.port_index);
        break;
    case kNoteExpression:
        synth.expression(event.note_id, event.id, event.value, event.channel, event.port_index);
        break;
    case kParamValue:
        synth.paramValue(event.id, event.value);
        break;
    case kParamModulation:
        synth.paramModulation(event.id, event.note_id, event.value, event.channel,
                              event.port_index);
        break;
    case kMidi:
        midi1(synth, event.data);
        break;
    default:
        break;
    }
}

} // namespace quorval
