#pragma once

// What clap-render writes: files that appear whole or not at all, and the audio file in the
// format its name asks for.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sf_private_tag;

namespace clap_render {

// A file that cannot be written: the message names it and the reason.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file written under a temporary name in the folder of its final path and moved there by
// commit(): a failed run leaves neither a partial file nor a changed old one. Making one checks
// the path: an existing file is refused unless `overwrite`, and even then when it is read-only
// (no write permission at all, or none for this user); a folder always; and the temporary file
// proves the folder writable. A replaced file's successor keeps its owner where the user may
// give it away, and its read and write permissions, never its execute or set-id bits.
// [main-thread]
class OutputFile {
public:
    // `what` names the file in messages ("audio file", "state file"). Throws OutputError.
    OutputFile(const std::string& path, bool overwrite, const char* what);
    // Removes the temporary file unless it was committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

    // Throws OutputError.
    void write(const std::vector<std::uint8_t>& bytes);
    // Closes the temporary file and gives it its final name. Throws OutputError.
    void commit();

private:
    [[noreturn]] void fail(const std::string& why) const;

    std::string path_;
    bool overwrite_;
    const char* what_;
    std::string temporary_;
    int fd_ = -1;
};

// The libsndfile format for an output path: its extension gives the container (.wav, .flac,
// .aif or .aiff, .ogg or .oga) and `bits` the sample format: 16 or 24 for integer samples, 32
// for floating point; 0 for the container's default (WAV and AIFF 32, FLAC 24; Ogg Vorbis has
// none). A floating-point WAV is written as WAVE_FORMAT_EXTENSIBLE and finished as
// WAVE_FORMAT_IEEE_FLOAT with the extension size readers expect. Throws std::invalid_argument
// with the reason.
int audio_format_for(const std::string& path, unsigned bits);

// "WAV", "AIFF", "FLAC", "Ogg Vorbis": the container's name for messages.
std::string format_name(int format);

// True when the format keeps integer samples, which clip at full scale.
bool integer_samples(int format);

// Empty when libsndfile writes `format` at `sample_rate` with `channels`, else why not: what it
// refused and the format's limits ("FLAC takes 1 to 8 channels ..."). The answer is the
// library's own: it writes a frame into a file that keeps nothing.
std::string format_problem(int format, int sample_rate, int channels);

// WAV and AIFF keep their sizes in 32 bits: their audio data (with room for the header) stays
// within this many bytes.
constexpr std::uint64_t kClassicFileLimit = 0xFFFF'FFFFull - 0x1000;

// The format to write `frames` frames of `channels` channels in: WAV becomes RF64 when it would
// pass kClassicFileLimit (RF64 that turns back into WAV on closing when it stayed small, for a
// render whose length is only a bound), every other format stays as it is. Throws
// std::length_error naming the limit for AIFF that would pass it; `bound`, for a render whose
// length is only a bound (--tail auto), names that bound ("--max-length, 3600 s").
int sized_audio_format(int format, std::uint64_t frames, std::uint32_t channels,
                       const std::string& bound = {});

// The levels of what an AudioFileWriter wrote, after its gain.
struct AudioLevels {
    float peak = 0.0f;         // the largest magnitude
    std::uint64_t clipped = 0; // samples beyond full scale (magnitude above 1)
    double gain_db = 0.0;      // the gain applied, a normalization's included
};

// An audio file written block by block; integer formats clip at full scale. Written files are
// the same bytes for the same samples: no time stamps, and Ogg streams numbered by their
// contents. [main-thread and the audio thread, one at a time]
class AudioFileWriter {
public:
    // Checks the path and makes the temporary file (see OutputFile); `format` comes from
    // audio_format_for. Throws OutputError.
    AudioFileWriter(const std::string& path, bool overwrite, int format);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Before open(): every sample is scaled by `db` decibels.
    void set_gain(double db);
    // Before open(): the whole render is scaled so that its peak lies at `dbfs` (a silent render
    // stays as it is). The samples wait in an unnamed spool file in the output's folder until
    // close(), so memory does not grow with the render.
    void normalize(double dbfs);

    // Starts the audio data once the channel count is known, in a container that can hold
    // `most_frames` frames (sized_audio_format, with `bound`). Throws OutputError, also for a
    // render too long for the format or a channel count it does not take.
    void open(int sample_rate, std::uint32_t channels, std::uint32_t max_block_frames,
              std::uint64_t most_frames, const std::string& bound = {});
    // Throws OutputError when the file takes fewer frames than given.
    void write(const float* const* channels, std::uint32_t frames);
    // Finishes the file and gives it its name; throws OutputError. Without it the destructor
    // leaves nothing behind. A normalized render is written here, and `check` runs between its
    // blocks: what it throws ends the writing.
    void close(const std::function<void()>& check = {});

    // What was written so far; complete after close().
    const AudioLevels& levels() const { return levels_; }

private:
    void write_interleaved(float* samples, std::uint32_t frames);
    void replay_spool(const std::function<void()>& check);

    OutputFile file_;
    int format_;
    sf_private_tag* sndfile_ = nullptr;
    std::uint32_t channels_ = 0;
    std::vector<float> interleaved_;
    float gain_ = 1.0f;
    std::optional<double> normalize_dbfs_;
    int spool_ = -1;
    float spool_peak_ = 0.0f;
    AudioLevels levels_;
};

} // namespace clap_render
