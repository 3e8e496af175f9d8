// The engine digest reads the library file in pieces. It should cost little more than hashing
// the same bytes already in memory, and its memory must not grow with the file.

#include "bench/bench.h"
#include "bench/heap_accounting.h"
#include "engine/engine_digest.h"
#include "platform/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// A test file's path on disk together with the same bytes kept in memory, so the in-memory hash
// reads exactly what the digest reads from the file.
struct TestFile {
    std::filesystem::path path;
    std::vector<char> bytes;
};

// One file per size, written once; removed at exit.
const TestFile& test_file(std::size_t size) {
    // Cached by size for the whole run. std::map never moves its nodes, so the references handed
    // out stay valid as other sizes are added.
    static std::map<std::size_t, TestFile> files;
    auto found = files.find(size);
    if (found != files.end()) {
        return found->second;
    }
    TestFile file;
    file.path = std::filesystem::temp_directory_path() /
                ("lyreon-bench-" + std::to_string(size) + ".bin");
    file.bytes.resize(size);
    // A fixed seed and recurrence give the same pseudo-random bytes on every run, each byte taken
    // from the top eight bits of the state.
    std::uint32_t state = 0x12345678u;
    for (char& byte : file.bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    std::ofstream(file.path, std::ios::binary)
        .write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    return files.emplace(size, std::move(file)).first->second;
}

} // namespace

void remove_digest_test_files() {
    // Must list the same sizes the BENCHMARK registrations pass (16 << 20 and 64 << 20), since
    // only files with these names are removed.
    for (std::size_t size : {std::size_t{16} << 20, std::size_t{64} << 20}) {
        std::filesystem::remove(std::filesystem::temp_directory_path() /
                                ("lyreon-bench-" + std::to_string(size) + ".bin"));
    }
}

namespace {

void BM_EngineDigestOfFile(benchmark::State& state) {
    const TestFile& file = test_file(static_cast<std::size_t>(state.range(0)));
    const std::u16string path = file.path.u16string();
    // The peak is reset and the live bytes are read after the test file is cached.
    // heap_peak_bytes() - before then counts only the most that digesting adds, not the 64 MiB
    // held in file.bytes.
    reset_heap_peak();
    const std::size_t before = heap_live_bytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::engine_file_digest_text(path));
    }
    // Throughput: for example, 10 iterations of the 64 MiB case report 10 × 67,108,864 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["heap_peak_bytes"] = static_cast<double>(heap_peak_bytes() - before);
}

void BM_Sha256OfBytesInMemory(benchmark::State& state) {
    const TestFile& file = test_file(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        velmora::platform::Sha256 hash;
        hash.update(file.bytes.data(), file.bytes.size());
        velmora::platform::Sha256::Digest digest;
        benchmark::DoNotOptimize(hash.finish(digest));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EngineDigestOfFile)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
// Only 64 MiB, the size that main.cpp compares against BM_EngineDigestOfFile/67108864.
BENCHMARK(BM_Sha256OfBytesInMemory)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

} // namespace
