#pragma once

#include "score.h"

#include <string>

namespace clap_render {

// Reads a Standard MIDI File: note on/off pairs become notes (a note still held at the end of
// the file ends there), other channel messages pass as MIDI; meta events give the tempo map.
// Throws InputError naming the file and libsmf's reason.
Score load_midi_file(const std::string& path);

} // namespace clap_render
