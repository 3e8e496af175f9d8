// State load and save through host streams of any length, chunking and return values: errors,
// short counts, zero, more than asked. The engine's state block and results come from the input
// too. A load never hands the engine more than the stream gave; a save never claims success
// unless the stream took every byte.
#include "extensions/extensions.h"
#include "fuzz_instance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A stream whose every call answers as the input says; it never touches memory beyond what it
// was offered.
struct FuzzStream {
    FuzzInput* input = nullptr;
    std::string content; // what a reading stream delivers
    std::size_t position = 0;
    std::string written;

    // The count a call reports: mostly honest, sometimes an error, zero or more than asked.
    std::int64_t answer(std::uint64_t honest, std::uint64_t asked) {
        switch (input->below(8)) {
        case 0:
            return -1 - static_cast<std::int64_t>(input->below(4));
        case 1:
            return 0;
        case 2:
            return static_cast<std::int64_t>(asked) + 1 + input->below(1000);
        case 3:
            return honest > 1 ? static_cast<std::int64_t>(input->below(static_cast<std::uint32_t>(
                                    honest < 0xFFFFFFFF ? honest : 0xFFFFFFFF)))
                              : static_cast<std::int64_t>(honest);
        default:
            return static_cast<std::int64_t>(honest);
        }
    }

    static std::int64_t CLAP_ABI read(const clap_istream_t* stream, void* buffer,
                                      std::uint64_t size) {
        auto& self = *static_cast<FuzzStream*>(stream->ctx);
        std::uint64_t honest = self.content.size() - self.position;
        if (honest > size) {
            honest = size;
        }
        const std::int64_t told = self.answer(honest, size);
        // Only the bytes that fit what was asked are ever written.
        const std::uint64_t copied =
            told > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(told), honest) : 0;
        std::memcpy(buffer, self.content.data() + self.position, copied);
        self.position += copied;
        return told;
    }

    static std::int64_t CLAP_ABI write(const clap_ostream_t* stream, const void* buffer,
                                       std::uint64_t size) {
        auto& self = *static_cast<FuzzStream*>(stream->ctx);
        const std::int64_t told = self.answer(size, size);
        const std::uint64_t kept =
            told > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(told), size) : 0;
        self.written.append(static_cast<const char*>(buffer), kept);
        return told;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    FuzzEngine engine(input);
    FuzzHost host;
    FuzzInstance instance(host, input.flag());
    if (input.flag()) {
        engine.notify_target = instance.plug;
    }

    const std::uint32_t rounds = 1 + input.below(4);
    for (std::uint32_t round = 0; round < rounds && !input.empty(); ++round) {
        FuzzStream stream;
        stream.input = &input;
        if (input.flag()) {
            stream.content = input.bytes(1 << 12);
            // Now and then a state as long as the load's limit, or longer.
            if (input.below(16) == 0) {
                stream.content.resize(524288 + input.below(3) - 1, 'S');
            }
            const clap_istream_t in{&stream, FuzzStream::read};
            state_extension.load(instance.plugin, input.flag() ? &in : nullptr);
        } else {
            const clap_ostream_t out{&stream, FuzzStream::write};
            state_extension.save(instance.plugin, input.flag() ? &out : nullptr);
        }
    }
    return 0;
}
