#include "audio_file.h"

#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace clap_render {

// ---------------------------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------------------------

OutputFile::OutputFile(const std::string& path, bool overwrite, const char* what)
    : path_(path), overwrite_(overwrite), what_(what) {
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists) {
        if (S_ISDIR(info.st_mode)) {
            fail("it is a folder");
        }
        if (!overwrite) {
            throw OutputError(std::string("the ") + what + " " + path +
                              " exists (--force overwrites it)");
        }
        // A privileged user passes the access check for any file; a file that grants no write
        // permission to anyone is read-only all the same.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 ||
            (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            throw OutputError(std::string("the ") + what + " " + path +
                              " is read-only; --force replaces only a file you may write");
        }
    }
    const std::filesystem::path final_path(path);
    const std::filesystem::path folder =
        final_path.has_parent_path() ? final_path.parent_path() : std::filesystem::path(".");
    std::string name = final_path.filename().string();
    name.insert(0, 1, '.');
    name += ".XXXXXX";
    temporary_ = (folder / name).string();
    fd_ = ::mkstemp(temporary_.data());
    if (fd_ < 0) {
        temporary_.clear();
        fail(std::strerror(errno));
    }
    if (exists) {
        // The replacement is the same file to its users: its owner and group where this user
        // may give it to them (a privileged user may; others keep their own), and its read and
        // write permissions, without execute, set-id or sticky bits.
        if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
            if (::fchown(fd_, info.st_uid, info.st_gid) != 0) {
                static_cast<void>(::fchown(fd_, static_cast<uid_t>(-1), info.st_gid));
            }
        }
        ::fchmod(fd_, info.st_mode & 0666);
    } else {
        // mkstemp makes the file private; the result gets the mode any new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void OutputFile::fail(const std::string& why) const {
    throw OutputError(std::string("cannot write the ") + what_ + " " + path_ + ": " + why);
}

void OutputFile::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            fail(std::strerror(errno));
        }
        done += static_cast<std::size_t>(written);
    }
}

void OutputFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fail(std::strerror(errno));
    }
    // Without --force a file that appeared meanwhile is still not replaced.
    struct stat info {};
    if (!overwrite_ && ::stat(path_.c_str(), &info) == 0) {
        throw OutputError(std::string("the ") + what_ + " " + path_ +
                          " exists (--force overwrites it)");
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        fail(std::strerror(errno));
    }
    temporary_.clear();
}

// ---------------------------------------------------------------------------------------------
// Audio files
// ---------------------------------------------------------------------------------------------

int audio_format_for(const std::string& path, unsigned bits) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto pcm_or_float = [&](int container, int float_container, const char* name) {
        switch (bits) {
        case 16:
            return container | SF_FORMAT_PCM_16;
        case 24:
            return container | SF_FORMAT_PCM_24;
        case 0:
        case 32:
            return float_container | SF_FORMAT_FLOAT;
        }
        throw std::invalid_argument(std::string(name) + " takes 16, 24 or 32 bits, not " +
                                    std::to_string(bits));
    };
    if (extension == ".wav") {
        // A plain WAVE_FORMAT_IEEE_FLOAT header lacks the size field of its format extension,
        // which readers warn about; the extensible form has it.
        return pcm_or_float(SF_FORMAT_WAV, SF_FORMAT_WAVEX, "WAV");
    }
    if (extension == ".aif" || extension == ".aiff") {
        return pcm_or_float(SF_FORMAT_AIFF, SF_FORMAT_AIFF, "AIFF");
    }
    if (extension == ".flac") {
        if (bits == 16) {
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        }
        if (bits == 0 || bits == 24) {
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
        }
        throw std::invalid_argument("FLAC takes 16 or 24 bits, not " + std::to_string(bits));
    }
    if (extension == ".ogg" || extension == ".oga") {
        if (bits != 0) {
            throw std::invalid_argument("Ogg Vorbis has no bit depth to choose");
        }
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    }
    throw std::invalid_argument("cannot tell the audio format of " + path +
                                " from its extension (.wav, .flac, .aiff, .ogg)");
}

std::string format_name(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
        return "WAV";
    case SF_FORMAT_AIFF:
        return "AIFF";
    case SF_FORMAT_FLAC:
        return "FLAC";
    case SF_FORMAT_OGG:
        return "Ogg Vorbis";
    }
    return "this format";
}

bool integer_samples(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
        return true;
    }
    return false;
}

namespace {

// A file that keeps nothing, for libsndfile's answer to a format.
struct NullFile {
    sf_count_t position = 0;
    sf_count_t length = 0;

    static sf_count_t size(void* self) { return static_cast<NullFile*>(self)->length; }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* file = static_cast<NullFile*>(self);
        file->position = whence == SEEK_SET   ? offset
                         : whence == SEEK_CUR ? file->position + offset
                                              : file->length + offset;
        return file->position;
    }
    static sf_count_t read(void*, sf_count_t, void*) { return 0; }
    static sf_count_t write(const void*, sf_count_t count, void* self) {
        auto* file = static_cast<NullFile*>(self);
        file->position += count;
        file->length = std::max(file->length, file->position);
        return count;
    }
    static sf_count_t tell(void* self) { return static_cast<NullFile*>(self)->position; }
};

// Whether libsndfile writes a frame in this format, and closes the file: some encoders start
// only with the first frame.
bool library_writes(int format, int sample_rate, int channels) {
    SF_VIRTUAL_IO io{NullFile::size, NullFile::seek, NullFile::read, NullFile::write,
                     NullFile::tell};
    NullFile file;
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sndfile = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (sndfile == nullptr) {
        return false;
    }
    const std::vector<float> frame(static_cast<std::size_t>(channels), 0.0f);
    const bool written = sf_writef_float(sndfile, frame.data(), 1) == 1;
    return sf_close(sndfile) == 0 && written;
}

// The limits of each format as libsndfile (1.2) writes it, for messages.
std::string format_limits(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC:
        return "FLAC takes 1 to 8 channels, and sample rates up to 65535 Hz or multiples of 10 Hz "
               "above that";
    case SF_FORMAT_OGG:
        return "Ogg Vorbis takes sample rates up to 200000 Hz and 1 to 255 channels";
    }
    return {};
}

} // namespace

std::string format_problem(int format, int sample_rate, int channels) {
    if (library_writes(format, sample_rate, channels)) {
        return {};
    }
    // Told apart by asking again: the rate with one channel.
    std::string problem =
        "libsndfile cannot write " + format_name(format) +
        (library_writes(format, sample_rate, 1) ? " with " + std::to_string(channels) + " channels"
                                                : " at " + std::to_string(sample_rate) + " Hz");
    if (const std::string limits = format_limits(format); !limits.empty()) {
        problem += " (" + limits + ")";
    }
    return problem;
}

int sized_audio_format(int format, std::uint64_t frames, std::uint32_t channels,
                       const std::string& bound) {
    const int container = format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_AIFF) {
        return format;
    }
    std::uint64_t sample_bytes = 4;
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        sample_bytes = 2;
        break;
    case SF_FORMAT_PCM_24:
        sample_bytes = 3;
        break;
    }
    // No product of the render's bounds comes near overflowing: 2^40 frames at most.
    const std::uint64_t bytes = frames * channels * sample_bytes;
    if (bytes <= kClassicFileLimit) {
        return format;
    }
    if (container != SF_FORMAT_AIFF) {
        return SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
    }
    const auto gib = [](std::uint64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(value) / (1ull << 30));
        return std::string(text);
    };
    const std::string limit = "AIFF holds at most " + gib(kClassicFileLimit) + " (" +
                              std::to_string(kClassicFileLimit) + " bytes)";
    if (bound.empty()) {
        throw std::length_error("this render is " + gib(bytes) + " of audio, and " + limit +
                                "; write WAV (RF64 past that) or FLAC, or render less");
    }
    throw std::length_error("with --tail auto this render may last until " + bound + ": " +
                            gib(bytes) + " of audio, and " + limit +
                            "; lower --max-length, or write WAV (RF64 past that) or FLAC");
}

// ---------------------------------------------------------------------------------------------
// Ogg stream numbers
// ---------------------------------------------------------------------------------------------

namespace {

// The CRC of Ogg pages: polynomial 0x04C11DB7, not reflected, starting at 0.
std::uint32_t ogg_crc(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
    static const auto kTable = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
            }
            table[i] = r;
        }
        return table;
    }();
    for (std::size_t i = 0; i < count; ++i) {
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ bytes[i]) & 0xFF];
    }
    return crc;
}

bool read_at(int fd, std::uint8_t* bytes, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t got = ::pread(fd, bytes, count, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool write_at(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t done = ::pwrite(fd, bytes, count, offset);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// libsndfile numbers an Ogg stream at random, so that two renders of the same sound would differ.
// Every page of the file at `fd` gets a number made of the pages' contents instead (their CRC),
// and its page CRC again: equal sound, equal bytes, and streams that differ keep distinct
// numbers when files are chained. False when the file is no sequence of Ogg pages.
bool number_ogg_stream(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    const off_t size = info.st_size;
    std::vector<std::uint8_t> page;
    // Reads the page at `offset` into `page`; its size, or 0 when there is none.
    const auto read_page = [&](off_t offset) -> std::size_t {
        constexpr std::size_t kHeader = 27;
        if (size - offset < static_cast<off_t>(kHeader)) {
            return 0;
        }
        page.resize(kHeader);
        if (!read_at(fd, page.data(), kHeader, offset) ||
            std::memcmp(page.data(), "OggS", 4) != 0) {
            return 0;
        }
        const std::size_t segments = page[26];
        page.resize(kHeader + segments);
        if (!read_at(fd, page.data() + kHeader, segments, offset + kHeader)) {
            return 0;
        }
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            body += page[kHeader + i];
        }
        const std::size_t total = kHeader + segments + body;
        if (size - offset < static_cast<off_t>(total)) {
            return 0;
        }
        page.resize(total);
        return read_at(fd, page.data() + kHeader + segments, body, offset + kHeader + segments)
                   ? total
                   : 0;
    };
    std::uint32_t serial = 0;
    for (off_t offset = 0; offset < size;) {
        const std::size_t length = read_page(offset);
        if (length == 0) {
            return false;
        }
        const std::size_t header = 27 + page[26];
        serial = ogg_crc(serial, page.data() + header, length - header);
        offset += static_cast<off_t>(length);
    }
    for (off_t offset = 0; offset < size;) {
        const std::size_t length = read_page(offset);
        if (length == 0) {
            return false;
        }
        put_le32(page.data() + 14, serial);
        put_le32(page.data() + 22, 0);
        put_le32(page.data() + 22, ogg_crc(0, page.data(), length));
        if (!write_at(fd, page.data() + 14, 12, offset + 14)) {
            return false;
        }
        offset += static_cast<off_t>(length);
    }
    return true;
}

std::uint32_t get_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// libsndfile writes floating-point WAV either with a format chunk of 16 bytes, which lacks the
// size of its extension that every format but integer PCM must have (readers warn), or as
// WAVE_FORMAT_EXTENSIBLE, which some readers warn about as well. The file at `fd`, written as
// WAVE_FORMAT_EXTENSIBLE, gets the plain WAVE_FORMAT_IEEE_FLOAT chunk of 18 bytes with an empty
// extension instead, and loses the PEAK chunk that RF64 keeps (it carries the time of writing);
// the header keeps its size, a JUNK chunk taking the room, so the audio data stays where it is.
// False when the header is not as libsndfile writes it.
bool plain_float_format_chunk(int fd) {
    constexpr std::size_t kMost = 4096;
    std::uint8_t old_header[kMost];
    const ssize_t got = ::pread(fd, old_header, kMost, 0);
    if (got < 12 ||
        (std::memcmp(old_header, "RIFF", 4) != 0 && std::memcmp(old_header, "RF64", 4) != 0)) {
        return false;
    }
    std::vector<std::uint8_t> header(old_header, old_header + 12);
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint8_t* chunk = old_header + at;
        const std::uint32_t length = get_le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            // The room left becomes one JUNK chunk; the data chunk starts where it did.
            if (header.size() + 8 > at) {
                return false;
            }
            const std::size_t room = at - header.size() - 8;
            header.insert(header.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 0});
            put_le32(header.data() + header.size() - 4, static_cast<std::uint32_t>(room));
            header.resize(at, 0);
            return write_at(fd, header.data(), header.size(), 0);
        }
        const std::size_t next = at + 8 + length + (length & 1);
        if (next > size) {
            return false;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16) {
                return false;
            }
            // The first 16 bytes keep their layout; the tag becomes IEEE float (3), then the
            // extension's size, 0.
            const std::size_t start = header.size();
            header.insert(header.end(), chunk, chunk + 8 + 16);
            put_le32(header.data() + start + 4, 18);
            header[start + 8] = 3;
            header[start + 9] = 0;
            header.insert(header.end(), {0, 0});
        } else if (std::memcmp(chunk, "JUNK", 4) != 0 && std::memcmp(chunk, "PAD ", 4) != 0 &&
                   std::memcmp(chunk, "PEAK", 4) != 0) {
            header.insert(header.end(), chunk, chunk + (next - at));
        }
        at = next;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The audio file
// ---------------------------------------------------------------------------------------------

AudioFileWriter::AudioFileWriter(const std::string& path, bool overwrite, int format)
    : file_(path, overwrite, "audio file"), format_(format) {}

void AudioFileWriter::set_gain(double db) {
    gain_ = static_cast<float>(std::pow(10.0, db / 20.0));
    levels_.gain_db = db;
}

void AudioFileWriter::normalize(double dbfs) {
    normalize_dbfs_ = dbfs;
}

void AudioFileWriter::open(int sample_rate, std::uint32_t channels, std::uint32_t max_block_frames,
                           std::uint64_t most_frames, const std::string& bound) {
    const auto fail = [&](const std::string& why) {
        throw OutputError("cannot write the audio file " + file_.path() + ": " + why);
    };
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = static_cast<int>(channels);
    try {
        info.format = sized_audio_format(format_, most_frames, channels, bound);
    } catch (const std::length_error& e) {
        fail(e.what());
    }
    if (const std::string problem = format_problem(info.format, sample_rate, info.channels);
        !problem.empty()) {
        fail(problem);
    }
    if (normalize_dbfs_) {
        // Unnamed at once: nothing is left behind whatever happens.
        std::string name = (std::filesystem::path(file_.path()).has_parent_path()
                                ? std::filesystem::path(file_.path()).parent_path()
                                : std::filesystem::path("."))
                               .string() +
                           "/.clap-render-spool.XXXXXX";
        spool_ = ::mkstemp(name.data());
        if (spool_ < 0) {
            fail(std::string("cannot make a spool file for --normalize: ") + std::strerror(errno));
        }
        ::unlink(name.c_str());
    }
    sndfile_ = sf_open_fd(file_.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (sndfile_ == nullptr) {
        fail(sf_strerror(nullptr));
    }
    // A render that ends sooner than its bound (an automatic tail) gets a plain WAV header back
    // when it stayed small; one whose length is known is RF64 only when it must be.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) {
        sf_command(sndfile_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
    // The peak chunk of floating-point WAV and AIFF carries the time of writing.
    sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    channels_ = channels;
    interleaved_.resize(static_cast<std::size_t>(channels) * max_block_frames);
}

AudioFileWriter::~AudioFileWriter() {
    if (sndfile_ != nullptr) {
        sf_close(sndfile_);
    }
    if (spool_ >= 0) {
        ::close(spool_);
    }
}

void AudioFileWriter::write(const float* const* channels, std::uint32_t frames) {
    const std::size_t needed = static_cast<std::size_t>(channels_) * frames;
    if (needed > interleaved_.size()) {
        interleaved_.resize(needed);
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels_; ++c) {
            interleaved_[static_cast<std::size_t>(i) * channels_ + c] = channels[c][i];
        }
    }
    if (spool_ < 0) {
        write_interleaved(interleaved_.data(), frames);
        return;
    }
    for (std::size_t i = 0; i < needed; ++i) {
        spool_peak_ = std::max(spool_peak_, std::fabs(interleaved_[i]));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(interleaved_.data());
    std::size_t done = 0;
    const std::size_t total = needed * sizeof(float);
    while (done < total) {
        const ssize_t written = ::write(spool_, bytes + done, total - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw OutputError("cannot write the spool file for --normalize next to " +
                              file_.path() + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(written);
    }
}

void AudioFileWriter::write_interleaved(float* samples, std::uint32_t frames) {
    const std::size_t count = static_cast<std::size_t>(channels_) * frames;
    for (std::size_t i = 0; i < count; ++i) {
        const float value = samples[i] * gain_;
        const float magnitude = std::fabs(value);
        levels_.peak = std::max(levels_.peak, magnitude);
        levels_.clipped += magnitude > 1.0f ? 1 : 0;
        samples[i] = value;
    }
    if (sf_writef_float(sndfile_, samples, frames) != static_cast<sf_count_t>(frames)) {
        throw OutputError("cannot write the audio file " + file_.path() + ": " +
                          sf_strerror(sndfile_));
    }
}

void AudioFileWriter::replay_spool(const std::function<void()>& check) {
    // The gain that puts the peak at the target, lowered until rounding cannot pass it.
    const float target = static_cast<float>(std::pow(10.0, *normalize_dbfs_ / 20.0));
    gain_ = 1.0f;
    if (spool_peak_ > 0.0f) {
        gain_ = target / spool_peak_;
        while (spool_peak_ * gain_ > target) {
            gain_ = std::nextafter(gain_, 0.0f);
        }
    }
    levels_.gain_db = 20.0 * std::log10(static_cast<double>(gain_));
    if (::lseek(spool_, 0, SEEK_SET) != 0) {
        throw OutputError("cannot read the spool file for --normalize next to " + file_.path() +
                          ": " + std::strerror(errno));
    }
    const std::size_t frame_bytes = sizeof(float) * channels_;
    const std::size_t block = interleaved_.size() / channels_;
    for (;;) {
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<std::uint8_t*>(interleaved_.data());
        while (got < block * frame_bytes) {
            const ssize_t count = ::read(spool_, bytes + got, block * frame_bytes - got);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                throw OutputError("cannot read the spool file for --normalize next to " +
                                  file_.path() + ": " + std::strerror(errno));
            }
            if (count == 0) {
                break;
            }
            got += static_cast<std::size_t>(count);
        }
        if (got == 0) {
            return;
        }
        if (check) {
            check();
        }
        write_interleaved(interleaved_.data(), static_cast<std::uint32_t>(got / frame_bytes));
    }
}

void AudioFileWriter::close(const std::function<void()>& check) {
    if (spool_ >= 0 && sndfile_ != nullptr) {
        replay_spool(check);
    }
    SNDFILE* sndfile = sndfile_;
    sndfile_ = nullptr;
    if (sndfile != nullptr && sf_close(sndfile) != 0) {
        throw OutputError("cannot finish the audio file " + file_.path());
    }
    if ((format_ & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && !number_ogg_stream(file_.descriptor())) {
        throw OutputError("cannot finish the audio file " + file_.path() +
                          ": its Ogg pages cannot be read back");
    }
    if ((format_ & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX &&
        (format_ & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT &&
        !plain_float_format_chunk(file_.descriptor())) {
        throw OutputError("cannot finish the audio file " + file_.path() +
                          ": its WAV header cannot be read back");
    }
    file_.commit();
}

} // namespace clap_render
