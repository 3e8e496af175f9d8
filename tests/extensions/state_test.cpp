#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/log_capture.h"
#include "fixtures/stub_host.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Nonzero, so the wrapper counts as having an engine; tests check that every dispatch call carries
// it.
constexpr std::uint64_t kInstance = 0x5151;
// The size the first read of a load asks for; state sizes around it test loads that need more than
// that first read.
constexpr std::size_t kMaxState = 524288;

// Stands in for the engine's state operations: hands out `block` for ENGINE_GET_STATE, keeps
// the bytes of ENGINE_SET_STATE and reports slot n's value as n / 2. Slots 3, 7 and 100 are its
// parameters.
struct StateEngine {
    // A second live StateEngine would take dispatch away from the first, so the assert stops it.
    StateEngine() {
        assert(current == nullptr);
        current = this;
    }
    ~StateEngine() { current = nullptr; }

    // Block handed out by ENGINE_GET_STATE; empty by default, so save sees a zero-byte state.
    std::vector<std::uint8_t> block;
    std::int32_t get_result = 0;
    std::int32_t set_result = 0;
    // When set, ENGINE_GET_STATE reports this count instead of the block's size.
    bool override_size = false;
    std::int32_t size = 0;
    // Makes ENGINE_GET_STATE hand out a null pointer while still reporting the size.
    bool null_block = false;

    std::vector<std::int32_t> opcodes;
    // Handle of each dispatch call, in step with opcodes.
    std::vector<std::uint64_t> handles;
    // Slots asked for with ENGINE_GET_PARAM_VALUE, in call order.
    std::vector<std::int32_t> value_slots;
    // Bytes of the last ENGINE_SET_STATE; tests prefill it to see whether that call happened.
    std::vector<std::uint8_t> received;

    // The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0 but byte
    // 256 is 1, so data shifted by a multiple of 256 bytes still fails a comparison.
    static std::vector<std::uint8_t> pattern(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        return bytes;
    }

    static std::int32_t QUORVAL_CALL dispatch(std::uint64_t handle, std::int32_t opcode, void* ptr1,
                                              void* ptr2, std::int64_t, std::int32_t index,
                                              std::int32_t, std::int32_t, float) {
        StateEngine& engine = *current;
        engine.opcodes.push_back(opcode);
        engine.handles.push_back(handle);
        switch (opcode) {
        // ptr1 receives the block address and ptr2 its byte count.
        case ENGINE_GET_STATE:
            *static_cast<void**>(ptr1) = engine.null_block ? nullptr : engine.block.data();
            *static_cast<std::int32_t*>(ptr2) =
                engine.override_size ? engine.size : static_cast<std::int32_t>(engine.block.size());
            return engine.get_result;
        case ENGINE_SET_STATE: {
            const auto* bytes = static_cast<const std::uint8_t*>(ptr1);
            // The byte count of the state arrives in the index argument.
            engine.received.assign(bytes, bytes + index);
            return engine.set_result;
        }
        case ENGINE_GET_PARAM_INFO: {
            // One static record serves all three parameter slots; for any other slot the out
            // pointer is left as the caller set it.
            static EngineParamInfo record = [] {
                EngineParamInfo info{};
                info.name = "Level";
                info.flags = 1;
                return info;
            }();
            if (index == 3 || index == 7 || index == 100) {
                *static_cast<EngineParamInfo**>(ptr1) = &record;
            }
            return 0;
        }
        case ENGINE_GET_PARAM_VALUE:
            engine.value_slots.push_back(index);
            *static_cast<float*>(ptr1) = static_cast<float>(index) / 2.0f;
            return 0;
        }
        return 0;
    }

    static inline StateEngine* current = nullptr;
};

// A host output stream that takes at most `chunk` bytes per call and `capacity` bytes in all
// (then 0), or fails with -1 when `error` is set.
struct OutStream {
    OutStream() {
        stream.ctx = this;
        stream.write = write;
    }

    clap_ostream_t stream{};
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> offered;
    std::size_t null_pointers = 0;
    std::uint64_t chunk = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t capacity = std::numeric_limits<std::uint64_t>::max();
    bool error = false;

    // Every call is recorded before the error check, so failing and zero-byte writes still show up
    // in offered and null_pointers.
    static std::int64_t CLAP_ABI write(const clap_ostream_t* stream, const void* buffer,
                                       std::uint64_t size) {
        auto& self = *static_cast<OutStream*>(stream->ctx);
        self.offered.push_back(size);
        self.null_pointers += buffer == nullptr ? 1 : 0;
        if (self.error) {
            return -1;
        }
        const std::uint64_t room = self.capacity - self.bytes.size();
        // Takes the smallest of the offer, the chunk and the remaining room; e.g. chunk 3000
        // against a 10000-byte offer takes 3000, and once capacity is reached it returns 0.
        const std::uint64_t taken = std::min({size, self.chunk, room});
        const auto* data = static_cast<const std::uint8_t*>(buffer);
        self.bytes.insert(self.bytes.end(), data, data + taken);
        return static_cast<std::int64_t>(taken);
    }
};

// A host input stream that delivers `bytes` at most `chunk` per call and fails with -1 from the
// call numbered `error_at` (counting from 0).
struct InStream {
    InStream() {
        stream.ctx = this;
        stream.read = read;
    }

    clap_istream_t stream{};
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::uint64_t chunk = std::numeric_limits<std::uint64_t>::max();
    int error_at = -1;
    std::vector<std::uint64_t> asked;

    static std::int64_t CLAP_ABI read(const clap_istream_t* stream, void* buffer,
                                      std::uint64_t size) {
        auto& self = *static_cast<InStream*>(stream->ctx);
        // The call numbered error_at fails with -1 and is still recorded in asked.
        if (static_cast<int>(self.asked.size()) == self.error_at) {
            self.asked.push_back(size);
            return -1;
        }
        self.asked.push_back(size);
        const std::uint64_t left = self.bytes.size() - self.position;
        const std::uint64_t given = std::min({size, self.chunk, left});
        // memcpy with a null pointer is undefined even for zero bytes, and bytes.data() may be
        // null when the vector is empty.
        if (given > 0) {
            std::memcpy(buffer, self.bytes.data() + self.position, given);
        }
        self.position += given;
        return static_cast<std::int64_t>(given);
    }
};

// engine is declared first, so current is set before SetUp creates the plugin and cleared only
// after TearDown has destroyed it.
class State : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        // The dispatch goes straight into the wrapper; the nonzero handle makes it reachable.
        plug->engine->dispatch = &StateEngine::dispatch;
        plug->engine->instance_handle = kInstance;
    }
    void TearDown() override { plugin->destroy(plugin); }

    bool save(OutStream& out) { return state_extension.save(plugin, &out.stream); }
    bool load(InStream& in) { return state_extension.load(plugin, &in.stream); }

    StateEngine engine;
    StubHost host;
    LogCapture log;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};

// The value reads after a load: the engine's parameters only, in slot order.
const std::vector<std::int32_t> kValueReads = {3, 7, 100};

} // namespace

// A null stream is refused for save and load, and a null plugin too, all before any engine call.
TEST_F(State, NullStreamIsRefusedWithoutEngineCalls) {
    EXPECT_FALSE(state_extension.save(plugin, nullptr));
    EXPECT_FALSE(state_extension.load(plugin, nullptr));
    EXPECT_FALSE(state_extension.save(nullptr, nullptr));
    EXPECT_TRUE(engine.opcodes.empty());
}

TEST_F(State, SaveWritesTheEngineBlockByteForByteInOneWrite) {
    engine.block = StateEngine::pattern(10000);
    OutStream out;
    EXPECT_TRUE(save(out));
    EXPECT_EQ(out.offered, std::vector<std::uint64_t>{10000});
    EXPECT_EQ(out.bytes, engine.block);
    EXPECT_EQ(engine.opcodes, std::vector<std::int32_t>{ENGINE_GET_STATE});
    EXPECT_EQ(engine.handles, std::vector<std::uint64_t>{kInstance});
}

// Each partial write leaves the rest to be offered again: 10000, then 7000 after 3000 were taken,
// then 4000, then the last 1000.
TEST_F(State, SaveGoesOnWhenTheStreamTakesPartOfTheBlock) {
    engine.block = StateEngine::pattern(10000);
    OutStream out;
    out.chunk = 3000;
    EXPECT_TRUE(save(out));
    EXPECT_EQ(out.offered, (std::vector<std::uint64_t>{10000, 7000, 4000, 1000}));
    EXPECT_EQ(out.bytes, engine.block);
}

TEST_F(State, SaveFailsWhenTheStreamStopsTakingBytes) {
    struct Case {
        const char* name;
        std::uint64_t capacity;
        bool error;
    };
    // Save fails whether the stream returns 0 after 4000 bytes, returns 0 at once, or returns -1.
    for (const Case& c : {Case{"full after 4000 bytes", 4000, false},
                          Case{"nothing taken", 0, false}, Case{"write error", 0, true}}) {
        SCOPED_TRACE(c.name);
        engine.block = StateEngine::pattern(10000);
        OutStream out;
        out.capacity = c.capacity;
        out.error = c.error;
        EXPECT_FALSE(save(out));
    }
}

// Even an empty block is written once with size 0, and an error from that write fails the save.
TEST_F(State, SaveOfAnEmptyEngineBlockIsOneWriteOfZeroBytes) {
    OutStream out;
    EXPECT_TRUE(save(out));
    EXPECT_EQ(out.offered, std::vector<std::uint64_t>{0});

    OutStream failing;
    failing.error = true;
    EXPECT_FALSE(save(failing));
}

TEST_F(State, SaveWithoutAStateFromTheEngineFailsAndWritesNothing) {
    struct Case {
        const char* name;
        std::int32_t result;
        bool override_size;
        std::int32_t size;
        bool null_block;
    };
    // An engine error, a negative size or a null block reported as 64 bytes each fail the save
    // before any write is offered.
    for (const Case& c :
         {Case{"engine error", 7, false, 0, false}, Case{"negative size", 0, true, -1, false},
          Case{"null block", 0, false, 0, true}}) {
        SCOPED_TRACE(c.name);
        engine.block = StateEngine::pattern(64);
        engine.get_result = c.result;
        engine.override_size = c.override_size;
        engine.size = c.size;
        engine.null_block = c.null_block;
        OutStream out;
        EXPECT_FALSE(save(out));
        EXPECT_TRUE(out.offered.empty());
    }
}

TEST_F(State, SaveWithoutAnEngineFailsAndWritesNothing) {
    plug->engine->instance_handle = 0;
    OutStream out;
    EXPECT_FALSE(save(out));
    EXPECT_TRUE(out.offered.empty());
    EXPECT_TRUE(engine.opcodes.empty());
}

// The first read asks for kMaxState bytes; the engine gets exactly the stream's bytes, SET_STATE
// comes first, then one value read per parameter slot, all with kInstance. The one log line is the
// parameter list being built after the load.
TEST_F(State, LoadHandsTheBytesToTheEngineThenReadsTheValuesOfItsParameters) {
    InStream in;
    in.bytes = StateEngine::pattern(10000);
    EXPECT_TRUE(load(in));
    EXPECT_EQ(in.asked.front(), kMaxState);
    EXPECT_EQ(engine.received, in.bytes);
    ASSERT_FALSE(engine.opcodes.empty());
    EXPECT_EQ(engine.opcodes.front(), ENGINE_SET_STATE);
    EXPECT_EQ(engine.value_slots, kValueReads);
    EXPECT_TRUE(std::all_of(engine.handles.begin(), engine.handles.end(),
                            [](std::uint64_t handle) { return handle == kInstance; }));
    EXPECT_EQ(plug->engine->value_cache[100], 50.0f);
    // Slots that are no parameters are never asked, so an engine that refuses them writes no
    // error line.
    EXPECT_EQ(plug->engine->value_cache[127], 0.0f);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I:prepHostParams()"});
}

// Both sizes arrive in 4096-byte pieces; kMaxState fills the first read exactly.
TEST_F(State, LoadGathersAStateDeliveredOverSeveralReads) {
    for (const std::size_t size : {std::size_t{10000}, kMaxState}) {
        SCOPED_TRACE(size);
        InStream in;
        in.bytes = StateEngine::pattern(size);
        in.chunk = 4096;
        EXPECT_TRUE(load(in));
        EXPECT_EQ(engine.received, in.bytes);
    }
}

// An empty stream loads successfully without ENGINE_SET_STATE or any value read.
TEST_F(State, LoadOfAnEmptyStreamLeavesTheEngineAlone) {
    InStream in;
    EXPECT_TRUE(load(in));
    EXPECT_TRUE(engine.opcodes.empty());
}

TEST_F(State, LoadRefusesABrokenStreamWithoutTouchingTheEngine) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t chunk;
        int error_at;
    };
    // The third row fails on call 110 after 110 * 5000 = 550000 bytes, past the 524288 of the
    // first read; every row must fail without any engine call, so no partial state reaches the
    // engine.
    for (const Case& c : {Case{"error at once", 100, 100, 0},
                          Case{"error after some bytes", 10000, 4000, 2},
                          Case{"error beyond the first buffer", 2 * kMaxState, 5000, 110}}) {
        SCOPED_TRACE(c.name);
        InStream in;
        in.bytes = StateEngine::pattern(c.size);
        in.chunk = c.chunk;
        in.error_at = c.error_at;
        EXPECT_FALSE(load(in));
        EXPECT_TRUE(engine.opcodes.empty());
    }
}

// A rejected state still has its values read back and the list rebuilt; the error line comes
// before the build line, and load reports false.
TEST_F(State, LoadReportsAStateTheEngineRejectsAfterReadingTheValuesBack) {
    engine.set_result = -3;
    InStream in;
    in.bytes = StateEngine::pattern(100);
    EXPECT_FALSE(load(in));
    EXPECT_EQ(engine.value_slots, kValueReads);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E:engine error:-3", "I:prepHostParams()"}));
}

TEST_F(State, LoadWithoutAnEngineFails) {
    plug->engine->instance_handle = 0;
    InStream in;
    in.bytes = StateEngine::pattern(100);
    EXPECT_FALSE(load(in));
    EXPECT_TRUE(engine.opcodes.empty());
}

TEST_F(State, StatesOfAnySizeRoundTripThroughStreamsOfAnyChunkSize) {
    struct Case {
        std::size_t size;
        std::uint64_t chunk;
    };
    // Byte by byte, and in pieces of 1000 bytes across the first load buffer and beyond.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{5000, 1}, Case{0, 1000}, Case{1, 1000},
                          Case{kMaxState + 1, 1000}, Case{2 << 20, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.chunk << " per call");
        // Sizes run from 0 and 1 byte to kMaxState + 1, one byte past the first read, and 2 << 20
        // = 2097152 bytes over many reads.
        engine.block = StateEngine::pattern(c.size);
        // Three 0xEE bytes mark that no ENGINE_SET_STATE has happened in this round.
        engine.received.assign(3, 0xEE);
        OutStream out;
        out.chunk = c.chunk;
        ASSERT_TRUE(save(out));
        EXPECT_EQ(out.bytes, engine.block);
        // Hosts may copy from the pointer even for an empty write.
        EXPECT_EQ(out.null_pointers, 0u);
        InStream in;
        in.bytes = out.bytes;
        in.chunk = c.chunk;
        EXPECT_TRUE(load(in));
        // An empty state leaves the engine as it was.
        EXPECT_EQ(engine.received,
                  c.size == 0 ? std::vector<std::uint8_t>(3, 0xEE) : engine.block);
    }
}

// The engine gives a null pointer with size 0; save still succeeds with one zero-byte write and
// passes a non-null address.
TEST_F(State, SaveOfAnEmptyBlockWithoutAPointerStillOffersAValidAddress) {
    engine.null_block = true;
    OutStream out;
    EXPECT_TRUE(save(out));
    EXPECT_EQ(out.null_pointers, 0u);
    EXPECT_EQ(out.offered, std::vector<std::uint64_t>{0});
}
