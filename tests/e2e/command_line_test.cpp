// clap-render's command line: exit codes, one-line errors, output formats and files, the plug-in
// chosen in a file of several, and the host's threads as a probe plug-in sees them.

#include "e2e_fixture.h"
#include "plugin_host.h"
#include "score.h"

#include <gmock/gmock.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace clap_render;
using ::testing::HasSubstr;

namespace {

// Reads the whole file as bytes, with no newline translation. If the file cannot be opened,
// nothing is inserted and the result is an empty string, so a missing file compares unequal to any
// expected text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Turns each int into one char, keeping its low 8 bits, so values 128 to 255 still come out as the
// intended bytes. This lets the binary MIDI fixtures below be written as plain number lists.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

// A format 1 file: a tempo track and a track of 40 notes with a controller move, 500 bytes.
std::string long_midi_file() {
    // This first track is 11 bytes long. With the 14-byte header and its own 8-byte chunk header,
    // it puts the second chunk at byte 14 + 8 + 11 = 33. That is the offset the TruncatedMidiFile
    // case expects.
    const std::string tempo =
        bytes({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});
    // The notes track's length is these 4 bytes, plus 40 × 8 = 320 from the loop, plus the closing
    // 4: 328 bytes. That is the count the truncated file's second chunk still claims after it is
    // cut to 60 bytes.
    std::string notes = bytes({0x00, 0xB0, 74, 64});
    for (int i = 0; i < 40; ++i) {
        notes += bytes({0x00, 0x90, 48 + i, 100, 0x30, 0x80, 48 + i, 0});
    }
    notes += bytes({0x00, 0xFF, 0x2F, 0x00});
    return midi_file(1, 96, {tempo, notes});
}

// Malformed Standard MIDI Files, each after a header of 14 bytes where it has one.
const std::pair<const char*, std::string> kMidiFiles[] = {
    {"empty.mid", ""},
    {"truncated.mid", long_midi_file().substr(0, 60)},
    {"huge-length.mid", midi_file(0, 96, {}).substr(0, 10) + bytes({0, 1, 0, 96}) + "MTrk" +
                            bytes({0x7F, 0xFF, 0xFF, 0xF0, 0x00, 0x90, 60, 100})},
    {"endless-number.mid", midi_file(0, 96, {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 1})})},
    {"huge-delta.mid", midi_file(0, 96, {bytes({0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100})})},
    {"running-status.mid", midi_file(0, 96, {bytes({0x00, 60, 100})})},
    {"no-tracks.mid", midi_file(1, 96, {})},
    {"smpte.mid", midi_file(0, 0xE728, {bytes({0x00, 0xFF, 0x2F, 0x00})})},
    {"controller.mid", midi_file(0, 96, {bytes({0x00, 0xB0, 74, 64, 0x00, 0xFF, 0x2F, 0x00})})},
};

// ---------------------------------------------------------------------------------------------
// Bad input: one line from clap-render naming the problem, exit code 2 for a usage error and 1
// for any other failure, never a crash, and no output file left behind.
// ---------------------------------------------------------------------------------------------

struct BadInput {
    // The test name gtest shows, via PrintTo and the instantiation's name generator. It must be a
    // valid identifier.
    const char* name;
    // Arguments after the program name, relative to the fixture's folder. Most cases build them
    // with render_args, so they target out.wav.
    std::vector<std::string> args;
    // 2 for errors the tool rejects while parsing its options, before any plug-in is loaded; 1 for
    // every later failure.
    int exit_code;
    // Each string must appear somewhere in standard error. The one-line and no-leftover checks
    // apply to every case regardless.
    std::vector<std::string> expected; // in standard error
    // Set for cases whose message depends on the real engine's parameters or state handling. Such
    // cases are skipped where E2E_REQUIRE_ENGINE finds no engine.
    bool needs_engine = false;
    // A file name in the fixture's folder, passed to the tool as VELMORA_REGISTRY_FILE. It is null
    // for cases that keep the fixture's environment.
    const char* registry = nullptr; // replaces the test registry
};

// gtest calls this to print a failing parameter. Printing only the name keeps failure output
// readable instead of dumping the struct's bytes.
void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

// EndToEnd supplies dir_, write_file and run_tool used below. The parameter interface feeds one
// BadInput per instantiated test.
class BadInputTest : public EndToEnd, public ::testing::WithParamInterface<BadInput> {};

// Every case writes the same set of input files first, so any case can name any of them. Files a
// case does not use are simply left unread.
TEST_P(BadInputTest, ExitsWithOneLineNamingTheProblem) {
    const BadInput& c = GetParam();
    // Checked before any file is written, so a skipped case does no work.
    if (c.needs_engine) {
        E2E_REQUIRE_ENGINE();
    }
    write_file("good.score", "note 0 1 60 0.5\n");
    write_file("bad.score", "tempo 0 120\nnote 0 1 60 0.5\nnote 1 x 60 0.5\n");
    write_file("unknown.score", "note 0 1 60 0.5\nparam 0 20 0.5\n");
    write_file("range.score", "note 0 1 60 0.5\nparam 0 6 1e9\n");
    // A note starting at beat 1e6 at the default tempo ends near 500000 s. That is well past the
    // 3600 s default maximum length in the expected message.
    write_file("far.score", "note 0 1 60 0.5\nnote 1e6 1 60 0.5\n");
    // At tempo 60 one beat is one second, so the param at beat 20 lands at 20 s. That is beyond
    // --max-length 10 in ChangeBeyondAShorterMaximum.
    write_file("late.score", "tempo 0 60\nnote 0 1 60 0.5\nparam 20 6 500\n");
    write_file("ramp-up.score", "note 0 1 60 0.5\nramp 0 4 6 100 30000\n");
    write_file("ramp-down.score", "note 0 1 60 0.5\nramp 0 4 6 1e9 100\n");
    // Both older renders must still hold this text after every case, including ExistingOutput and
    // ReadOnlyOutputWithForce, which target them directly.
    write_file("exists.wav", "an older render");
    write_file("read-only.wav", "an older render");
    // Leaves only read bits for owner, group and others. --force must then refuse this file rather
    // than replace it.
    std::filesystem::permissions(dir_ / "read-only.wav", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
    write_file("empty.state", "");
    // A folder with an audio file's name, for OutputIsAFolder.
    std::filesystem::create_directory(dir_ / "folder.wav");
    write_file("foreign.state", "a state block that another plug-in wrote");
    write_file("bad.mid", "MThd, but nothing after it");
    // The explicit length of 10 keeps the embedded NUL bytes. Constructing from the literal alone
    // would stop at the first NUL.
    write_file("utf16.score", std::string("\xFF\xFEn\0o\0t\0e\0", 10));
    for (const auto& [name, content] : kMidiFiles) {
        write_file(name, content);
    }
    // This registry's engine entry names a library file that is never written. The InitFails case
    // points the tool at it so the plug-in's init fails and the plug-in writes its own log line.
    write_file("no-engine.reg",
               "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\n"
               "\"base_dir\"=\"" +
                   dir_.string() +
                   "\"\n\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\n"
                   "\"path_x64\"=\"" +
                   (dir_ / "missing-engine.so").string() + "\"\n");
    std::vector<std::pair<std::string, std::string>> env;
    // Without a registry override the tool runs with the fixture's default environment.
    if (c.registry != nullptr) {
        env.emplace_back("VELMORA_REGISTRY_FILE", (dir_ / c.registry).string());
    }

    // The whole process is run and only its exit code, standard output and standard error are
    // inspected. A crash therefore shows as a wrong exit code.
    const ToolRun run = run_tool(c.args, env);

    // The standard error is attached so a wrong code shows the message the tool actually printed.
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    for (const std::string& text : c.expected) {
        EXPECT_THAT(run.err, HasSubstr(text));
    }
    // Counts every occurrence of the tool's own prefix. Exactly one means other writers, such as
    // the plug-in's log line in InitFails, may add lines, but the tool itself reports once.
    std::size_t own_lines = 0;
    for (std::size_t at = run.err.find("clap-render: "); at != std::string::npos;
         at = run.err.find("clap-render: ", at + 1)) {
        ++own_lines;
    }
    EXPECT_EQ(own_lines, 1u) << run.err;
    // std::min keeps substr in range when the prefix is absent. That case is already failed by the
    // count above.
    const std::string own_line =
        run.err.substr(std::min(run.err.find("clap-render: "), run.err.size()));
    // The first newline must be the last character. The tool's line therefore ends standard error
    // with exactly one line break and carries no second line.
    EXPECT_EQ(own_line.find('\n'), own_line.size() - 1) << run.err;
    // Catches sanitizer reports in instrumented builds, which can appear even when the exit code
    // matches.
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Sanitizer")));
    // Failures must print nothing to standard output.
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav"));
    // A name starting with '.' would be a hidden temporary file the tool left after failing.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.state"));
    // Checks that neither refusal nor any other failure touched an existing file's contents.
    EXPECT_EQ(read_text(dir_ / "exists.wav"), "an older render");
    EXPECT_EQ(read_text(dir_ / "read-only.wav"), "an older render");
}

// Builds "render PLUGIN INPUT_OPTION INPUT --out out.wav" and then appends extra. Every case built
// this way would write out.wav, which the test requires never to appear.
std::vector<std::string> render_args(const std::string& plugin, const std::string& input_option,
                                     const std::string& input,
                                     const std::vector<std::string>& extra = {}) {
    // The plug-in comes second, so a bad path reaches the loader only after option parsing
    // succeeds.
    std::vector<std::string> args = {"render", plugin, input_option, input, "--out", "out.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Cases that fail during option parsing come first and expect 2. Then come cases that reach the
// plug-in or the input files and expect 1. The bound cases sit just past the limits that kAccepted
// shows are taken.
const BadInput kBadInputs[] = {
    // Usage errors.
    {"NoCommand", {}, 2, {"clap-render: A subcommand is required"}},
    {"UnknownOption",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--loud"}),
     2,
     {"clap-render: The following argument was not expected: --loud"}},
    {"NoOutput",
     {"render", E2E_PLUGIN, "--score", "good.score"},
     2,
     {"clap-render: --out is required"}},
    {"NoInput",
     {"render", E2E_PLUGIN, "-o", "out.wav"},
     2,
     {"clap-render: render needs --score FILE or --midi FILE"}},
    {"TailNotANumber",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--tail", "nan"}),
     2,
     {"clap-render: --tail: Value nan not in range 0 to 600"}},
    // Every number option just past its bounds, and values of the wrong form.
    {"RateOutOfRange",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-r", "100"}),
     2,
     {"clap-render: --rate: Value 100 not in range 8000 to 384000"}},
    {"RateBelowItsLeast",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-r", "7999"}),
     2,
     {"clap-render: --rate: Value 7999 not in range 8000 to 384000"}},
    {"RateAboveItsMost",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-r", "384001"}),
     2,
     {"clap-render: --rate: Value 384001 not in range 8000 to 384000"}},
    {"RateNotAWholeNumber",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-r", "44100.5"}),
     2,
     {"clap-render: --rate: Value 44100.5 is no whole number (a whole number 8000 to 384000)"}},
    {"BlockOfNoFrames",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-b", "0"}),
     2,
     {"clap-render: --block: Value 0 not in range 1 to 8192"}},
    {"BlockAboveItsMost",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-b", "8193"}),
     2,
     {"clap-render: --block: Value 8193 not in range 1 to 8192"}},
    {"BlockNotANumber",
     render_args(E2E_PLUGIN, "--score", "good.score", {"-b", "many"}),
     2,
     {"clap-render: --block: Value many is no number (a whole number 1 to 8192)"}},
    {"NegativeTail",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--tail", "-0.001"}),
     2,
     {"clap-render: --tail: Value -0.001 not in range 0 to 600"}},
    {"TailAboveItsMost",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--tail", "600.001"}),
     2,
     {"clap-render: --tail: Value 600.001 not in range 0 to 600"}},
    {"MaxLengthBelowItsLeast",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--max-length", "0.999"}),
     2,
     {"clap-render: --max-length: Value 0.999 not in range 1 to 86400"}},
    {"MaxLengthAboveItsMost",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--max-length", "86400.5"}),
     2,
     {"clap-render: --max-length: Value 86400.5 not in range 1 to 86400"}},
    {"GainBelowItsLeast",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--gain", "-120.1"}),
     2,
     {"clap-render: --gain: Value -120.1 not in range -120 to 60"}},
    {"GainAboveItsMost",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--gain", "60.1"}),
     2,
     {"clap-render: --gain: Value 60.1 not in range -120 to 60"}},
    {"NormalizeAboveFullScale",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--normalize", "0.1"}),
     2,
     {"clap-render: --normalize: Value 0.1 not in range -120 to 0"}},
    {"GainAndNormalize",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--gain", "-3", "--normalize", "-1"}),
     2,
     {"clap-render: --gain excludes --normalize"}},
    {"SetValueNotANumber",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--set", "6=abc"}),
     2,
     {"clap-render: --set 6=abc: the value is no finite number"}},
    {"SetValueNotFinite",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--set", "6=nan"}),
     2,
     {"clap-render: --set 6=nan: the value is no finite number"}},
    {"SetWithoutAValue",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--set", "6"}),
     2,
     {"clap-render: --set 6: expected ID=VALUE, ID a parameter id"}},
    // Each format's sample rates, as libsndfile answers, refused before the plug-in starts.
    {"OggVorbisPastItsRates",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "out.ogg", "-r", "256000"},
     2,
     {"clap-render: --rate 256000: libsndfile cannot write Ogg Vorbis at 256000 Hz (Ogg Vorbis "
      "takes sample rates up to 200000 Hz and 1 to 255 channels)"}},
    {"OggVorbisJustPastItsRates",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "out.ogg", "-r", "200001"},
     2,
     {"clap-render: --rate 200001: libsndfile cannot write Ogg Vorbis at 200001 Hz"}},
    {"FlacAtARateItCannotName",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "out.flac", "-r", "65536"},
     2,
     {"clap-render: --rate 65536: libsndfile cannot write FLAC at 65536 Hz (FLAC takes 1 to 8 "
      "channels, and sample rates up to 65535 Hz or multiples of 10 Hz above that)"}},
    {"UnknownExtension",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "out.mp3"},
     2,
     {"clap-render: --out: cannot tell the audio format of out.mp3 from its extension"}},
    {"FlacOf32Bits",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "out.flac", "--bits", "32"},
     2,
     {"clap-render: --out: FLAC takes 16 or 24 bits, not 32"}},
    {"SameFileTwice",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--state-out", "./out.wav"}),
     2,
     {"clap-render: --out and --state-out name the same file"}},
    // Plug-in files.
    {"MissingPlugin",
     render_args("missing.clap", "--score", "good.score"),
     1,
     {"clap-render: no plug-in file missing.clap"}},
    {"NotALibrary",
     render_args("good.score", "--score", "good.score"),
     1,
     {"clap-render: cannot load the plug-in"}},
    {"NoClapEntry",
     render_args(E2E_NO_ENTRY_LIBRARY, "--score", "good.score"),
     1,
     {"is no CLAP plug-in: it exports no clap_entry"}},
    {"NoFactory",
     render_args(E2E_NO_FACTORY_PLUGIN, "--score", "good.score"),
     1,
     {"is no CLAP plug-in: it offers no plug-in factory"}},
    {"UnknownPluginId",
     render_args(E2E_PROBE_PLUGIN, "--score", "good.score", {"--plugin-id", "probe.quad"}),
     1,
     {"holds no plug-in probe.quad (it holds probe.stereo, probe.mono)"}},
    {"NoMidiDialect",
     render_args(E2E_PROBE_PLUGIN, "--midi", "controller.mid", {"--plugin-id", "probe.mono"}),
     1,
     {"clap-render: the plug-in's note input takes no MIDI, which controller.mid needs for its 1 "
      "MIDI messages"}},
    {"InitFails",
     render_args(E2E_PLUGIN, "--score", "good.score"),
     1,
     {"Velmora Sonics, Inc Bravuna Lyreon: ", "clap-render: init failed; the plug-in's log is ",
      "Bravuna Lyreon_CLAP_clap-render.log"},
     false,
     "no-engine.reg"},
    // Files to read and to write.
    {"MissingScore",
     render_args(E2E_PLUGIN, "--score", "missing.score"),
     1,
     {"clap-render: cannot open the score missing.score: No such file or directory"}},
    {"Utf16Score",
     render_args(E2E_PLUGIN, "--score", "utf16.score"),
     1,
     {"clap-render: utf16.score: the score is UTF-16 text; save it as UTF-8"}},
    // A device reads without end.
    {"EndlessMidiFile",
     render_args(E2E_PLUGIN, "--midi", "/dev/zero"),
     1,
     {"clap-render: cannot read the MIDI file /dev/zero: it is larger than 256 MiB"}},
    {"StateInIsAFolder",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--state-in", "."}),
     1,
     {"clap-render: cannot read the state file .: Is a directory"}},
    {"ExistingOutput",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "exists.wav"},
     1,
     {"clap-render: the audio file exists.wav exists (--force overwrites it)"}},
    {"StateOutInAMissingFolder",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--state-out", "missing/out.state"}),
     1,
     {"clap-render: cannot write the state file missing/out.state: No such file or directory"}},
    {"ReadOnlyOutputWithForce",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "read-only.wav", "--force"},
     1,
     {"clap-render: the audio file read-only.wav is read-only; --force replaces only a file you "
      "may write"}},
    {"EmptyState",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--state-in", "empty.state"}),
     1,
     {"clap-render: the state file empty.state is empty"}},
    {"OutputIsAFolder",
     {"render", E2E_PLUGIN, "--score", "good.score", "-o", "folder.wav", "--force"},
     1,
     {"clap-render: cannot write the audio file folder.wav: it is a folder"}},
    // Scores.
    {"MalformedScoreLine",
     render_args(E2E_PLUGIN, "--score", "bad.score"),
     1,
     {"clap-render: bad.score:3: length is no number: \"x\""}},
    {"NoteBeyondTheMaximumLength",
     render_args(E2E_PLUGIN, "--score", "far.score"),
     1,
     {"clap-render: far.score:2: the note's end at 500000 s lies beyond the maximum render length, "
      "--max-length 3600 s"}},
    {"ChangeBeyondAShorterMaximum",
     render_args(E2E_PLUGIN, "--score", "late.score", {"--max-length", "10"}),
     1,
     {"clap-render: late.score:3: the change at 20 s lies beyond the maximum render length, "
      "--max-length 10 s"}},
    {"UnknownParameterInSet",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--set", "99=1"}),
     1,
     {"clap-render: --set 99=1: unknown parameter id 99"},
     true},
    {"ValueOutOfRangeInSet",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--set", "6=1e9"}),
     1,
     {"clap-render: --set 6=1e9: Cutoff takes 20 to 20000"},
     true},
    {"UnknownParameterInScore",
     render_args(E2E_PLUGIN, "--score", "unknown.score"),
     1,
     {"clap-render: unknown.score:2: unknown parameter id 20"},
     true},
    {"ValueOutOfRangeInScore",
     render_args(E2E_PLUGIN, "--score", "range.score"),
     1,
     {"clap-render: range.score:2: Cutoff takes 20 to 20000, got 1e+09"},
     true},
    {"RampEndOutOfRange",
     render_args(E2E_PLUGIN, "--score", "ramp-up.score"),
     1,
     {"clap-render: ramp-up.score:2: Cutoff takes 20 to 20000, got 30000 at the ramp's end"},
     true},
    {"RampStartOutOfRange",
     render_args(E2E_PLUGIN, "--score", "ramp-down.score"),
     1,
     {"clap-render: ramp-down.score:2: Cutoff takes 20 to 20000, got 1e+09 at the ramp's start"},
     true},
    {"RefusedState",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--state-in", "foreign.state"}),
     1,
     {"clap-render: the plug-in refused the state in foreign.state"},
     true},
    // MIDI files.
    {"MissingMidiFile",
     render_args(E2E_PLUGIN, "--midi", "missing.mid"),
     1,
     {"clap-render: cannot open the MIDI file missing.mid: No such file or directory"}},
    {"InvalidMidiFile",
     render_args(E2E_PLUGIN, "--midi", "bad.mid"),
     1,
     {"clap-render: cannot read the MIDI file bad.mid: the chunk at byte 0 claims 740319861 "
      "bytes, past the end of the file (26 bytes)"}},
    {"EmptyMidiFile",
     render_args(E2E_PLUGIN, "--midi", "empty.mid"),
     1,
     {"clap-render: cannot read the MIDI file empty.mid: the file is empty"}},
    {"TruncatedMidiFile",
     render_args(E2E_PLUGIN, "--midi", "truncated.mid"),
     1,
     {"clap-render: cannot read the MIDI file truncated.mid: the chunk at byte 33 claims 328 "
      "bytes, past the end of the file (60 bytes)"}},
    {"TrackLengthPastTheEnd",
     render_args(E2E_PLUGIN, "--midi", "huge-length.mid"),
     1,
     {"clap-render: cannot read the MIDI file huge-length.mid: the chunk at byte 14 claims "
      "2147483632 bytes, past the end of the file (26 bytes)"}},
    {"EndlessVariableLengthNumber",
     render_args(E2E_PLUGIN, "--midi", "endless-number.mid"),
     1,
     {"clap-render: cannot read the MIDI file endless-number.mid: track 1: variable-length "
      "number longer than 4 bytes at byte 22"}},
    {"HugeDelta",
     render_args(E2E_PLUGIN, "--midi", "huge-delta.mid"),
     1,
     {"clap-render: cannot read the MIDI file huge-delta.mid: track 1 at tick 268435455: the "
      "event at 1.3981e+06 s lies beyond the maximum render length, --max-length 3600 s"}},
    {"RunningStatusBeforeAnyStatus",
     render_args(E2E_PLUGIN, "--midi", "running-status.mid"),
     1,
     {"clap-render: cannot read the MIDI file running-status.mid: track 1: running status with "
      "no status byte before it at byte 23"}},
    {"NoTracks",
     render_args(E2E_PLUGIN, "--midi", "no-tracks.mid"),
     1,
     {"clap-render: cannot read the MIDI file no-tracks.mid: it holds no tracks"}},
    {"SmpteDivision",
     render_args(E2E_PLUGIN, "--midi", "smpte.mid"),
     1,
     {"clap-render: cannot read the MIDI file smpte.mid: SMPTE time division is not supported"}},
};

// Names each instantiated test after the case's name field, so results read as
// Cases/BadInputTest.ExitsWithOneLineNamingTheProblem/NoCommand and similar.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// Every bound is accepted: each number option at its least and its most, each format at the
// limits of its sample rates, and parameter values at their ranges' ends as `info` shows them.
// ---------------------------------------------------------------------------------------------

struct Accepted {
    // Used in the test's name.
    const char* name;
    // The output file name. Its extension chooses the format.
    const char* out;
    // Appended after the default score. Including "--score" replaces short.score.
    std::vector<std::string> extra;
    // The rate the written file must report. 48000 is what the tool writes when no -r is given.
    int sample_rate = 48000;
    // Chooses the real plug-in over the probe and requires the engine to be present.
    bool needs_engine = false;
};

void PrintTo(const Accepted& c, std::ostream* out) {
    *out << c.name;
}

// Same shape as BadInputTest, fed from kAccepted.
class AcceptedTest : public EndToEnd, public ::testing::WithParamInterface<Accepted> {};

// Each run must exit 0 and print a "rendered " summary. libsndfile must then open the result and
// report the expected rate.
TEST_P(AcceptedTest, RendersAFileAtTheBound) {
    const Accepted& c = GetParam();
    if (c.needs_engine) {
        E2E_REQUIRE_ENGINE();
    }
    // Half a beat at 120 BPM; Attack (slot 8) takes the float 0.001 to 5.
    write_file("short.score", "note 0 0.5 60 0.5\n");
    // The param sets slot 8 to its least value at beat 0. The ramp then runs it from that least
    // value to its most over the second half beat.
    write_file("attack.score", "param 0 8 0.001\nnote 0 0.5 60 0.5\nramp 0.5 0.5 8 0.001 5\n");
    // Cases that do not need the engine use the probe, which plays silence. Bounds of the tool's
    // own options are then tested without an engine.
    std::vector<std::string> args = {"render", c.needs_engine ? E2E_PLUGIN : E2E_PROBE_PLUGIN, "-o",
                                     c.out};
    // Adds the default score only when the case brings none, so a score is never passed twice.
    if (std::find(c.extra.begin(), c.extra.end(), "--score") == c.extra.end()) {
        args.insert(args.end(), {"--score", "short.score"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    const ToolRun run = run_tool(args);

    // An assertion, so a failed run stops before sf_open tries a file that may not exist.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("rendered "));
    // Zeroed as libsndfile expects when opening for reading; it fills the struct in.
    SF_INFO info{};
    SNDFILE* file = sf_open((dir_ / c.out).c_str(), SFM_READ, &info);
    // With a null handle, sf_strerror reports why the last open failed.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    // RateWrittenWithAnExponent passes "4.41e4" and must yield 44100. An exponent form that equals
    // a whole number is therefore accepted.
    EXPECT_EQ(info.samplerate, c.sample_rate);
}

// Each limit here pairs with a refused value in kBadInputs. FLAC takes 65535 and 65540, a multiple
// of 10 above 65535, but refuses 65536. Ogg Vorbis takes 200000 but refuses 200001.
const Accepted kAccepted[] = {
    {"WavAtTheLeastRate", "out.wav", {"-r", "8000"}, 8000},
    {"WavAtTheMostRate", "out.wav", {"-r", "384000", "--bits", "24"}, 384000},
    {"AiffAtTheLeastRate", "out.aiff", {"-r", "8000", "--bits", "16"}, 8000},
    {"AiffAtTheMostRate", "out.aiff", {"-r", "384000"}, 384000},
    {"FlacAtTheLeastRate", "out.flac", {"-r", "8000", "--bits", "16"}, 8000},
    {"FlacAtItsLastOddRate", "out.flac", {"-r", "65535"}, 65535},
    {"FlacAtATenthAbove", "out.flac", {"-r", "65540"}, 65540},
    {"FlacAtTheMostRate", "out.flac", {"-r", "384000"}, 384000},
    {"OggVorbisAtTheLeastRate", "out.ogg", {"-r", "8000"}, 8000},
    {"OggVorbisAtItsMostRate", "out.ogg", {"-r", "200000"}, 200000},
    {"RateWrittenWithAnExponent", "out.wav", {"-r", "4.41e4"}, 44100},
    {"BlockOfOneFrame", "out.wav", {"-b", "1"}},
    {"BlockAtItsMost", "out.wav", {"-b", "8192"}},
    {"NoTail", "out.wav", {"--tail", "0"}},
    {"TailAtItsMost", "out.flac", {"--tail", "600", "-r", "8000", "-b", "8192"}, 8000},
    {"MaxLengthAtItsLeast", "out.wav", {"--tail", "auto", "--max-length", "1"}},
    {"MaxLengthAtItsMost", "out.wav", {"--tail", "auto", "--max-length", "86400"}},
    {"GainAtItsLeast", "out.wav", {"--gain", "-120"}},
    {"GainAtItsMost", "out.wav", {"--gain", "60", "--bits", "16"}},
    {"NormalizeAtItsLeast", "out.wav", {"--normalize", "-120"}},
    {"NormalizeToFullScale", "out.flac", {"--normalize", "0"}},
    {"SetAtTheFloatMinimum", "out.wav", {"--set", "8=0.001"}, 48000, true},
    {"SetAtTheMaximum", "out.wav", {"--set", "8=5", "--set", "6=20000"}, 48000, true},
    {"ScoreAtTheFloatMinimum", "out.wav", {"--score", "attack.score"}, 48000, true},
};

// Names tests from the case's name field, as for BadInputTest.
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedTest, ::testing::ValuesIn(kAccepted),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// What works
// ---------------------------------------------------------------------------------------------

TEST_F(EndToEnd, VersionAndHelpExitWithZero) {
    // E2E_VERSION is a string literal joined to the expected text at compile time. The whole
    // output must match exactly, trailing newline included.
    const ToolRun version = run_tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "clap-render " E2E_VERSION "\n");
    // Help for a subcommand must also exit 0 and write only to standard output.
    const ToolRun help = run_tool({"render", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("--max-length"));
    EXPECT_TRUE(help.err.empty()) << help.err;
}

// The probes play silence: these renders need no engine.
TEST_F(EndToEnd, TheOutputFormatFollowsTheFileNameAndTheChannelsThePlugin) {
    // Half a beat at the tool's default 120 BPM is 0.25 s.
    write_file("short.score", "note 0 0.5 60 0.5\n");
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        int format;
        int channels;
    };
    // Defaults shown here: WAV and AIFF are written as float, FLAC as 24-bit PCM, and Ogg as
    // Vorbis. The upper-case "song.FLAC" shows the extension is matched without regard to case.
    const Case cases[] = {
        {"plain.wav", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
        {"twenty-four.wav", {"--bits", "24"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
        {"song.aif", {}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2},
        {"sixteen.flac", {"--bits", "16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
        {"sixteen.wav", {"--bits", "16"}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"song.FLAC", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2},
        {"song.aiff", {"--bits", "24"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2},
        {"song.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2},
        {"mono.wav", {"--plugin-id", "probe.mono"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
    };
    // Every case uses 44100 Hz, a block of 100 frames and a 0.5 s tail, so all of them share one
    // expected length.
    for (const Case& c : cases) {
        std::vector<std::string> args = {
            "render", E2E_PROBE_PLUGIN, "--score", "short.score", "-o",     c.out,
            "-r",     "44100",          "-b",      "100",         "--tail", "0.5"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun run = run_tool(args);
        // An assertion, so a failed render does not go on to open a missing file.
        ASSERT_EQ(run.exit_code, 0) << c.out << ": " << run.err;
        SF_INFO info{};
        SNDFILE* file = sf_open((dir_ / c.out).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << c.out;
        sf_close(file);
        // Compares the full format word, container and encoding together.
        EXPECT_EQ(info.format, c.format) << c.out;
        EXPECT_EQ(info.channels, c.channels) << c.out;
        EXPECT_EQ(info.samplerate, 44100) << c.out;
        // Half a beat at 120 BPM and the tail.
        if ((c.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG) {
            // 0.25 s of note plus 0.5 s of tail is 0.75 s, and 0.75 × 44100 = 33075 frames. Ogg
            // files are left out of this frame count check.
            EXPECT_EQ(info.frames, 33075) << c.out;
        }
    }
}

// Checks three things: a plain run refuses an existing file, a forced run replaces it with the
// right permission bits, and a second forced run leaves no temporary files behind.
TEST_F(EndToEnd, AnExistingOutputIsReplacedOnlyWithForce) {
    write_file("short.score", "note 0 0.5 60 0.5\n");
    write_file("song.wav", "an older render");
    const std::vector<std::string> args = {"render", E2E_PROBE_PLUGIN, "--score", "short.score",
                                           "-o",     "song.wav"};
    // Without --force the run fails with 1 and the file keeps its text.
    EXPECT_EQ(run_tool(args).exit_code, 1);
    EXPECT_EQ(read_text(dir_ / "song.wav"), "an older render");

    // The replacement keeps the file's read and write permissions and, where the user may give
    // it away, its owner; never an execute or set-id bit.
    const std::filesystem::path song = dir_ / "song.wav";
    // Sets set-user-ID, owner rwx, group r-x and others --x. The replacement must keep only the
    // read and write bits of these.
    ASSERT_EQ(::chmod(song.c_str(), 04751), 0);
    // Only root may give a file to another owner, so the owner check runs only when the test is
    // privileged.
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
        ASSERT_EQ(::chown(song.c_str(), 1234, 5678), 0);
    }
    std::vector<std::string> forced = args;
    forced.push_back("--force");
    // An assertion, since the mode and owner checks below need the replaced file.
    const ToolRun first = run_tool(forced);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(read_wav(song).channels, 2);
    struct stat info {};
    ASSERT_EQ(::stat(song.c_str(), &info), 0);
    // From 04751, dropping the set-ID and execute bits leaves owner rw, group r and others
    // nothing. That is 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (privileged) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
    }
    // A second forced run replaces the already-replaced file. It must succeed and must not leave a
    // temporary file beside it.
    const ToolRun again = run_tool(forced);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // Only the results are left in the folder, no temporary files.
    std::vector<std::string> names;
    // Besides the score and the song, the listing holds data, stderr.txt and stdout.txt, which
    // this test does not write itself. Any extra name fails the comparison.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data", "short.score", "song.wav", "stderr.txt",
                                               "stdout.txt"}));
}

TEST_F(EndToEnd, InfoAsJsonDescribesThePlugInChosenById) {
    // --plugin-id picks probe.mono from a file holding two plug-ins. The JSON must describe that
    // one while still listing both in plugins_in_file.
    const ToolRun run = run_tool({"info", E2E_PROBE_PLUGIN, "--plugin-id", "probe.mono", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The comparison is exact, so field order, spacing and the trailing newline are all fixed.
    EXPECT_EQ(run.out,
              R"({
  "plugin": {"id": "probe.mono", "name": "Probe Mono", "vendor": "Probe Makers", "version": "1.0", "description": "a mono probe", "clap_version": "1.1.8", "features": ["instrument"]},
  "plugins_in_file": ["probe.stereo", "probe.mono"],
  "audio_ports": {"inputs": [], "outputs": [{"id": 7, "name": "mono out", "channels": 1, "type": "mono", "main": true}]},
  "note_ports": {"inputs": [{"id": 3, "name": "notes", "dialects": ["clap"], "preferred": "clap"}], "outputs": []},
  "activated": true,
  "latency": null,
  "voices": null,
  "parameters": [
    {"id": 0, "name": "Level", "module": "", "min": 0, "max": 1, "default": 0, "value": 0, "text": "", "flags": ["automatable"]}
  ]
}
)");
}

// The probe asks for a flush when activated and when deactivated; each flush must come on the
// audio thread while the plug-in is active and on the main thread while it is inactive.
TEST_F(EndToEnd, AFlushComesOnTheAudioThreadWhileActiveAndOnTheMainThreadWhileInactive) {
    // The library is loaded in-process rather than through the tool, so the instance's counters
    // can be read after rendering.
    PluginModule module(E2E_PROBE_PLUGIN, "probe.stereo");
    PluginInstance instance(module);
    const Score score = parse_score("note 0 1 60 0.5\n", "inline");
    RenderSettings settings;
    // A short tail keeps the render brief; the activation and deactivation flushes happen
    // regardless of length.
    settings.tail_seconds = 0.1;
    // The block callback discards audio; only the counters are checked.
    instance.render(score, settings, [](const AudioBlock&) {});

    // restart_requests counts flushes that arrived on the wrong thread for the plug-in's state, so
    // it must stay zero.
    EXPECT_EQ(instance.counters().restart_requests, 0u); // a flush in the wrong place
    // One count for the flush while active and one for the flush after deactivation.
    EXPECT_EQ(instance.counters().param_values, 2u);     // both flushes
}

} // namespace

// The docs' samples (docs/clap-render.md) are these runs' own: the docs' bar of a chord under a
// melody, turned up until a 16-bit file clips, as a line and as JSON, and a held note that
// --max-length cuts. scripts/check-doc-samples.py fails when the docs drift from them.
TEST_F(EndToEnd, TheDocsSamplesAreTheseRuns) {
    // The chord score uses the real synth's parameters, so this needs the engine.
    E2E_REQUIRE_ENGINE();
    const std::string chord =
        "# A bar at 90 BPM: a C major chord under two melody notes, the "
        "filter opening.\n"
        "tempo 0 90\n"
        "param 0 2 1              # Osc 1 Wave: Saw\n"
        "ramp  0 4 6 300 5000     # Cutoff from 300 Hz to 5 kHz over the bar\n"
        "note  0 4 C3,E3,G3 0.6\n"
        "note  0 2 E5 0.8\n"
        "note  2 2 D5 0.7\n";
    write_file("chord.score", chord);
    write_file("pad.score", "note 0 2 C3 0.5\n");
    // A 16 dB gain pushes the 16-bit file into clipping, which the docs show. The same arguments
    // plus --json give the JSON sample.
    const std::vector<std::string> loud = {"render", E2E_PLUGIN,  "--score", "chord.score",
                                           "-o",     "chord.wav", "--bits",  "16",
                                           "--gain", "16",        "-f"};
    std::vector<std::string> as_json = loud;
    as_json.push_back("--json");
    // Both text runs are kept in order, because their outputs are joined into one samples file.
    const ToolRun lines[] = {
        run_tool(loud),
        run_tool({"render", E2E_PLUGIN, "--score", "pad.score", "-o", "pad.wav", "--tail", "auto",
                  "--max-length", "1.5"}),
    };
    const ToolRun json = run_tool(as_json);

    const std::filesystem::path samples = dir_ / "doc-samples";
    std::filesystem::create_directories(samples);
    // The score text is written as it was rendered, so the docs' copy is compared against the very
    // input.
    std::ofstream(samples / "chord-score.txt") << chord;
    std::ofstream rendered(samples / "render-lines.txt");
    for (const ToolRun& run : lines) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        rendered << run.out;
    }
    // Closed before the checker runs, so the file's contents are flushed to disk.
    rendered.close();
    EXPECT_EQ(json.exit_code, 0) << json.err;
    std::ofstream(samples / "render-json.txt") << json.out;
    // Each path is wrapped in single quotes so the shell passes it as one argument even with
    // spaces. The trailing names are the sample files written above, without their .txt ending.
    const std::string check = "'" E2E_SAMPLE_CHECKER "' '" + samples.string() +
                              "' '" E2E_DOCS_DIR "' chord-score render-lines render-json";
    // std::system returns 0 only when the checker exits 0, which means every sample still matches
    // the docs.
    EXPECT_EQ(std::system(check.c_str()), 0) << "the docs' samples drifted (see above)";
}
