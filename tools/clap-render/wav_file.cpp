/*
 * Writes a stereo WAV file of 32-bit float samples through libsndfile. The constructor opens the
 * file. write interleaves each block of separate left and right samples into one reused buffer and
 * hands it over. close finishes the file, so the destructor has nothing left to do.
 */
#include "wav_file.h"

#include <sndfile.h>

#include <stdexcept>

namespace clap_render {

WavWriter::WavWriter(const std::string& path, int sample_rate, std::uint32_t max_block_frames)
    : path_(path), interleaved_(2 * static_cast<std::size_t>(max_block_frames)) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    }
}

WavWriter::~WavWriter() {
    if (file_ != nullptr) {
        sf_close(file_);
    }
}

void WavWriter::write(const float* left, const float* right, std::uint32_t frames) {
    // The buffer grows when a block is larger than max_block_frames, so any frame count is
    // accepted.
    if (frames * 2 > interleaved_.size()) {
        interleaved_.resize(2 * static_cast<std::size_t>(frames));
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        interleaved_[2 * i] = left[i];
        interleaved_[2 * i + 1] = right[i];
    }
    if (sf_writef_float(file_, interleaved_.data(), frames) != static_cast<sf_count_t>(frames)) {
        throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(file_));
    }
}

void WavWriter::close() {
    // file_ is cleared before sf_close, so the destructor never closes the file a second time,
    // even when close throws.
    SNDFILE* file = file_;
    file_ = nullptr;
    if (file != nullptr && sf_close(file) != 0) {
        throw std::runtime_error("cannot finish " + path_);
    }
}

} // namespace clap_render
