#include "audio_file.h"

#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            fail("it is a folder");
        }
        if (!overwrite) {
            throw OutputError(std::string("the ") + what + " " + path +
                              " exists (--force overwrites it)");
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
    // mkstemp makes the file private; the result gets the mode any new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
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
    const auto pcm_or_float = [&](int container, const char* name) {
        switch (bits) {
        case 16:
            return container | SF_FORMAT_PCM_16;
        case 24:
            return container | SF_FORMAT_PCM_24;
        case 0:
        case 32:
            return container | SF_FORMAT_FLOAT;
        }
        throw std::invalid_argument(std::string(name) + " takes 16, 24 or 32 bits, not " +
                                    std::to_string(bits));
    };
    if (extension == ".wav") {
        return pcm_or_float(SF_FORMAT_WAV, "WAV");
    }
    if (extension == ".aif" || extension == ".aiff") {
        return pcm_or_float(SF_FORMAT_AIFF, "AIFF");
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

int sized_audio_format(int format, std::uint64_t frames, std::uint32_t channels) {
    const int container = format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_AIFF) {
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
    if (container == SF_FORMAT_WAV) {
        return SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
    }
    const auto gib = [](std::uint64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(value) / (1ull << 30));
        return std::string(text);
    };
    throw std::length_error("this render is " + gib(bytes) + " of audio, and AIFF holds at most " +
                            gib(kClassicFileLimit) + " (" + std::to_string(kClassicFileLimit) +
                            " bytes); write WAV (RF64 past that) or FLAC, or render less");
}

AudioFileWriter::AudioFileWriter(const std::string& path, bool overwrite, int format)
    : file_(path, overwrite, "audio file"), format_(format) {}

void AudioFileWriter::open(int sample_rate, std::uint32_t channels, std::uint32_t max_block_frames,
                           std::uint64_t most_frames) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = static_cast<int>(channels);
    try {
        info.format = sized_audio_format(format_, most_frames, channels);
    } catch (const std::length_error& e) {
        throw OutputError("cannot write the audio file " + file_.path() + ": " + e.what());
    }
    sndfile_ = sf_open_fd(file_.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (sndfile_ == nullptr) {
        throw OutputError("cannot write the audio file " + file_.path() + ": " +
                          sf_strerror(nullptr));
    }
    // A render that ends sooner than its bound (an automatic tail) gets a plain WAV header back
    // when it stayed small; one whose length is known is RF64 only when it must be.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) {
        sf_command(sndfile_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
    sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    channels_ = channels;
    interleaved_.resize(static_cast<std::size_t>(channels) * max_block_frames);
}

AudioFileWriter::~AudioFileWriter() {
    if (sndfile_ != nullptr) {
        sf_close(sndfile_);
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
    if (sf_writef_float(sndfile_, interleaved_.data(), frames) != static_cast<sf_count_t>(frames)) {
        throw OutputError("cannot write the audio file " + file_.path() + ": " +
                          sf_strerror(sndfile_));
    }
}

void AudioFileWriter::close() {
    SNDFILE* sndfile = sndfile_;
    sndfile_ = nullptr;
    if (sndfile != nullptr && sf_close(sndfile) != 0) {
        throw OutputError("cannot finish the audio file " + file_.path());
    }
    file_.commit();
}

} // namespace clap_render
