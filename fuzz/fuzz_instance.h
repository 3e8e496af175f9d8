#pragma once

#include "engine/quorval_protocol.h"
#include "fuzz_input.h"
#include "plugin/clap_api.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct my_plug_t;

// A host that offers every interface the plug-in uses, each doing nothing but counting.
struct FuzzHost {
    FuzzHost();
    clap_host_t host{};
    clap_host_params_t params{};
    clap_host_state_t state{};
    clap_host_gui_t gui{};
    clap_host_voice_info_t voice_info{};
    bool offer_interfaces = true;
    std::uint64_t calls = 0;
};

// An engine inside the harness, answering from the fuzz input: result codes, whether it writes
// its out-arguments, values, parameter records with hostile texts, state blocks.
class FuzzEngine {
public:
    // Scripts the engine from the input; what the input does not say stays benign.
    explicit FuzzEngine(FuzzInput& input);
    ~FuzzEngine();

    FuzzEngine(const FuzzEngine&) = delete;
    FuzzEngine& operator=(const FuzzEngine&) = delete;

    // A parameter record for the notifications to hand over (or null).
    EngineParamInfo* record();

    // When set, the engine now and then notifies this instance from inside an operation, on the
    // caller's thread, as an engine may.
    my_plug_t* notify_target = nullptr;

    static std::int32_t QUORVAL_CALL dispatch(std::uint64_t handle, std::int32_t opcode, void* ptr1,
                                              void* ptr2, std::int64_t value, std::int32_t index,
                                              std::int32_t extra1, std::int32_t extra2,
                                              float fvalue);

private:
    FuzzInput& input;
    std::vector<std::unique_ptr<EngineParamInfo>> records;
    std::vector<std::unique_ptr<char[]>> texts;
    std::string state_block;
    const char* text(std::size_t limit);
};

// An instance created as a host creates it, with the harness's engine attached as if loaded.
struct FuzzInstance {
    explicit FuzzInstance(FuzzHost& host, bool with_engine = true);
    ~FuzzInstance();
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};
