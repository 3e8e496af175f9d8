#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;

namespace clap_render {

// A stereo WAV file of 32-bit float samples, written block by block.
class WavWriter {
public:
    // Throws std::runtime_error naming the file when it cannot be created.
    WavWriter(const std::string& path, int sample_rate, std::uint32_t max_block_frames);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Throws std::runtime_error when the file takes fewer frames than given.
    void write(const float* left, const float* right, std::uint32_t frames);
    // Finishes the file; throws when that fails. The destructor closes without checking.
    void close();

private:
    std::string path_;
    sf_private_tag* file_ = nullptr;
    std::vector<float> interleaved_;
};

} // namespace clap_render
