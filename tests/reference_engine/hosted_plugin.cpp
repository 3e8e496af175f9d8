/*
 * Hosts the real plug-in module the way a host does and lets tests drive it block by block. SetUp
 * writes registry values naming the signed reference engine, loads the module, and builds a host
 * table that offers no extensions. It then creates one instance and takes it through init,
 * activate and start_processing. TearDown undoes these steps in reverse. process and render push
 * blocks through the plug-in's process call and collect the plug-in's output events in `out`,
 * while set delivers parameter values in a block without frames. The free helpers fill events as a
 * host fills them and measure the output's peak and tone frequency.
 */
#include "reference_engine/hosted_plugin.h"

#include "fixtures/build_files.h"
#include "platform/library.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>

namespace {

// Answers null for every extension id, so the plug-in sees a host that offers none.
const void* CLAP_ABI no_extension(const clap_host_t*, const char*) {
    return nullptr;
}
// Serves all three request slots of the host table; requests are ignored because the test itself
// plays the main and audio threads.
void CLAP_ABI no_request(const clap_host_t*) {}

std::string reference_engine_installation() {
#ifdef _WIN32
    const std::string engine = test_pki_path("signed/reference-engine.dll");
#else
    const std::string engine = test_pki_path("signed/reference-engine.so");
#endif
    // Registry file text escapes backslashes in string values, so each one in the engine path is
    // doubled; for example a\b becomes a\\b.
    std::string escaped;
    for (const char c : engine) {
        escaped += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n"
           "\"base_dir\"=\"C:\\\\Lyreon\"\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
           "\"path_x64\"=\"" +
           escaped + "\"\r\n";
}

} // namespace

void HostedPlugin::SetUp() {
    SupportFolderTest::SetUp();
    // Anything the plug-in writes under the support folder is removed after the test, so it cannot
    // carry into the next one.
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
    // The registry values must be in place before plugin->init, which has to find and load the
    // signed engine through them.
    registry_ = std::make_unique<ScopedRegistry>(reference_engine_installation());

    const std::u16string path = build_file_path(VELMORA_PLUGIN_MODULE);
    std::uint32_t error = 0;
    // On failure `error` receives the platform's error code, which the assertion prints.
    module_ = velmora::platform::load_library(path, &error);
    ASSERT_NE(module_, nullptr) << "error " << error;
    entry_ = static_cast<const clap_plugin_entry_t*>(
        velmora::platform::find_symbol(module_, "clap_entry"));
    ASSERT_NE(entry_, nullptr);
    ASSERT_TRUE(entry_->init(velmora::utf16_to_utf8(path).c_str()));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    // The fixture itself is the host data; the three request slots all share no_request.
    host_ = {CLAP_VERSION_INIT,
             this,
             "reference engine tests",
             "Velmora Sonics, Inc",
             "",
             "1.0",
             no_extension,
             no_request,
             no_request,
             no_request};
    // The instance is made from the factory's first descriptor.
    plugin =
        factory->create_plugin(factory, &host_, factory->get_plugin_descriptor(factory, 0)->id);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init(plugin)) << "the plug-in did not load the signed reference engine";
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    ASSERT_NE(state, nullptr);
    ASSERT_NE(params, nullptr);
    // Activates at kRate with 1 to 4096 frames per block; render's 256-frame blocks stay within
    // that range.
    ASSERT_TRUE(plugin->activate(plugin, kRate, 1, 4096));
    ASSERT_TRUE(plugin->start_processing(plugin));
}

// Each step is guarded by its own pointer, because an ASSERT in SetUp returns early and leaves the
// later members unset. Instance teardown comes before deinit, and deinit comes before the library
// is unloaded.
void HostedPlugin::TearDown() {
    if (plugin != nullptr) {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
    if (entry_ != nullptr) {
        entry_->deinit();
    }
    if (module_ != nullptr) {
        velmora::platform::free_library(module_);
    }
    registry_.reset();
    SupportFolderTest::TearDown();
}

StereoBlock HostedPlugin::process(std::uint32_t frames, const InputEvents& in) {
    // Buffers start zero-filled; with 0 frames both are empty and the block only carries events.
    StereoBlock block{std::vector<float>(frames), std::vector<float>(frames)};
    float* channels[2] = {block.left.data(), block.right.data()};
    clap_audio_buffer_t output;
    const clap_process_t process = stereo_block(frames, channels, output, &in.list, &out.list);
    // EXPECT rather than ASSERT, so the block is still returned when the plug-in fails to report
    // continue.
    EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
    return block;
}

StereoBlock HostedPlugin::render(double seconds, const InputEvents& first) {
    // The frame count is truncated. For example, 1.5 s gives 72000 frames: 281 full blocks of 256
    // and one of 64, with `first` delivered only in block 0.
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    StereoBlock whole;
    const InputEvents none;
    for (std::size_t done = 0; done < frames; done += kBlockFrames) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(kBlockFrames, frames - done));
        const StereoBlock block = process(count, done == 0 ? first : none);
        whole.left.insert(whole.left.end(), block.left.begin(), block.left.end());
        whole.right.insert(whole.right.end(), block.right.begin(), block.right.end());
    }
    return whole;
}

void HostedPlugin::set(const std::vector<std::pair<clap_id, double>>& values) {
    InputEvents in;
    for (const auto& [id, value] : values) {
        in.add(param_value_event(id, value));
    }
    // A zero-frame block applies the values without rendering any audio.
    process(0, in);
}

double HostedPlugin::value(clap_id id) const {
    // Stays -1 when get_value fails; the failure is recorded with the id.
    double result = -1.0;
    EXPECT_TRUE(params->get_value(plugin, id, &result)) << id;
    return result;
}

clap_event_note_expression_t note_expression(clap_note_expression id, std::int16_t key,
                                             std::int32_t note_id, double value) {
    clap_event_note_expression_t event{};
    // Always at time 0 with no flags.
    event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_EXPRESSION, 0};
    event.expression_id = id;
    event.note_id = note_id;
    event.port_index = 0;
    event.channel = 0;
    event.key = key;
    event.value = value;
    return event;
}

clap_event_param_mod_t param_mod(clap_id id, std::int32_t note_id, double amount,
                                 std::uint32_t time) {
    clap_event_param_mod_t event{};
    event.header = {sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
    event.param_id = id;
    event.note_id = note_id;
    // Port, channel and key are -1, so the modulation is addressed by note id alone.
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.amount = amount;
    return event;
}

clap_event_midi_t midi_event(std::uint8_t status, std::uint8_t first, std::uint8_t second,
                             std::uint32_t time) {
    clap_event_midi_t event{};
    event.header = {sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    event.data[0] = status;
    event.data[1] = first;
    event.data[2] = second;
    return event;
}

// Returns 0 when `from` is at or beyond the channel length.
float peak(const StereoBlock& block, std::size_t from) {
    float result = 0.0f;
    for (const auto* channel : {&block.left, &block.right}) {
        for (std::size_t i = from; i < channel->size(); ++i) {
            result = std::max(result, std::fabs((*channel)[i]));
        }
    }
    return result;
}

double tone_frequency(const StereoBlock& block, double rate) {
    const std::vector<float>& x = block.left;
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        // A rising crossing needs x[i-1] < 0, so x[i-1] - x[i] is negative and the division below
        // never divides by zero. Example: -0.2 then 0.6 places the crossing 0.25 samples after
        // i-1.
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) {
                first = at;
            } else {
                ++crossings;
            }
            last = at;
        }
    }
    // Counts whole periods between the first and last crossing. For example, four crossings
    // spanning 300 samples at 48000 Hz give 48000 * 3 / 300 = 480 Hz. With fewer than two
    // crossings the result is 0.
    return crossings > 0 ? rate * crossings / (last - first) : 0.0;
}
