#pragma once

#include "score.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace clap_render {

// Reads a Standard MIDI File of format 0 or 1 with its time in ticks per quarter note: note
// on/off pairs become notes (a note still held at the end of the file ends there), other channel
// messages pass as MIDI; tempo events of any track give the tempo map; system exclusive and
// other meta events are skipped. Nothing is read outside `bytes`. Anything malformed, any event
// later than `max_seconds` and more events than `max_events` are refused with the one line
// "cannot read the MIDI file <source>: <what is wrong>": read_midi returns nothing and sets `error`
// to it, parse_midi throws it as InputError.
std::optional<Score> read_midi(std::span<const std::uint8_t> bytes, const std::string& source,
                               double max_seconds, std::string& error,
                               std::size_t max_events = kMaxRenderEvents);
Score parse_midi(std::span<const std::uint8_t> bytes, const std::string& source,
                 double max_seconds = kDefaultMaxSeconds,
                 std::size_t max_events = kMaxRenderEvents);
Score load_midi_file(const std::string& path, double max_seconds = kDefaultMaxSeconds);

} // namespace clap_render
