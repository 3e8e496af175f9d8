#pragma once

#include "engine/registry_fixture.h"
#include "fixtures/event_lists.h"
#include "plugin/clap_api.h"
#include "support/support_folders.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The real plug-in module over the signed reference engine, driven through its C tables as a host
// drives it: the installation's registry values name the engine, the host offers no extension,
// and the test plays the host's main and audio thread in turn.

struct StereoBlock {
    std::vector<float> left;
    std::vector<float> right;
};

class HostedPlugin : public SupportFolderTest {
protected:
    static constexpr double kRate = 48000.0;
    static constexpr std::uint32_t kBlockFrames = 256;

    // Loads the module, makes the instance, runs init, activate and start_processing.
    void SetUp() override;
    void TearDown() override;

    // One block of `frames` frames with these events; what the plug-in pushed goes to `out`.
    StereoBlock process(std::uint32_t frames, const InputEvents& in);
    // `seconds` of audio in blocks of kBlockFrames, the events in the first block.
    StereoBlock render(double seconds, const InputEvents& first = InputEvents());

    // Parameter values in a block without frames, as a host's automation.
    void set(const std::vector<std::pair<clap_id, double>>& values);
    double value(clap_id id) const;

    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_state_t* state = nullptr;
    const clap_plugin_params_t* params = nullptr;
    OutputEvents out;

private:
    std::unique_ptr<ScopedRegistry> registry_;
    void* module_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    clap_host_t host_{};
};

// Events as a host fills them.
clap_event_note_expression_t note_expression(clap_note_expression id, std::int16_t key,
                                             std::int32_t note_id, double value);
clap_event_param_mod_t param_mod(clap_id id, std::int32_t note_id, double amount,
                                 std::uint32_t time = 0);
clap_event_midi_t midi_event(std::uint8_t status, std::uint8_t first, std::uint8_t second,
                             std::uint32_t time = 0);

// The largest magnitude of both channels from sample `from` on.
float peak(const StereoBlock& block, std::size_t from = 0);
// The frequency of a pure tone from the rising zero crossings of the left channel.
double tone_frequency(const StereoBlock& block, double rate);
