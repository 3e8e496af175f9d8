/*
 * Checks the fixed answers of a fresh instance for audio ports, note ports, latency and voice info
 * through its extension tables. Output records are first filled with 0xAB bytes, so that a field
 * left unwritten on success, or a write on a refused query, shows up.
 */
#include "entry/factory.h"
#include "fixtures/stub_host.h"
#include "plugin/plugin.h"
#include "plugin/ports.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class Ports : public ::testing::Test {
protected:
    void SetUp() override { plugin = create_instance(&host.host, &plugin_descriptor); }
    void TearDown() override { plugin->destroy(plugin); }

    StubHost host;
    const clap_plugin_t* plugin = nullptr;
};

} // namespace

// Only the output direction has a port. The 0xAB fill proves that each checked field was really
// written, including the invalid in-place partner.
TEST_F(Ports, OneStereoOutput) {
    EXPECT_EQ(audio_ports_extension.count(plugin, true), 0u);
    EXPECT_EQ(audio_ports_extension.count(plugin, false), 1u);

    clap_audio_port_info_t info;
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_TRUE(audio_ports_extension.get(plugin, 0, false, &info));
    EXPECT_EQ(info.id, 0u);
    EXPECT_STREQ(info.name, "main");
    EXPECT_EQ(info.flags, CLAP_AUDIO_PORT_IS_MAIN);
    EXPECT_EQ(info.channel_count, 2u);
    EXPECT_STREQ(info.port_type, CLAP_PORT_STEREO);
    EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
}

// Input index 0 and output index 1 are both refused. The byte comparison with the saved copy
// proves that neither refusal wrote into the record.
TEST_F(Ports, AudioPortQueriesOutsideTheOutputLeaveTheRecordUntouched) {
    clap_audio_port_info_t info, untouched;
    std::memset(&info, 0xAB, sizeof info);
    untouched = info;
    EXPECT_FALSE(audio_ports_extension.get(plugin, 0, true, &info));
    EXPECT_FALSE(audio_ports_extension.get(plugin, 1, false, &info));
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

// Notes go the other way, with one input and no output. The refused queries again leave the record
// byte-for-byte intact, and the accepted one reports mask 15 with the CLAP dialect preferred.
TEST_F(Ports, OneNoteInputForEveryDialect) {
    EXPECT_EQ(note_ports_extension.count(plugin, true), 1u);
    EXPECT_EQ(note_ports_extension.count(plugin, false), 0u);

    clap_note_port_info_t info, untouched;
    std::memset(&info, 0xAB, sizeof info);
    untouched = info;
    EXPECT_FALSE(note_ports_extension.get(plugin, 0, false, &info));
    EXPECT_FALSE(note_ports_extension.get(plugin, 1, true, &info));
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

    ASSERT_TRUE(note_ports_extension.get(plugin, 0, true, &info));
    EXPECT_EQ(info.id, 0u);
    EXPECT_EQ(info.supported_dialects, 15u);
    EXPECT_EQ(info.preferred_dialect, static_cast<std::uint32_t>(CLAP_NOTE_DIALECT_CLAP));
    EXPECT_STREQ(info.name, "My Port Name");
}

// The answer is 0 both before activation and after activating at 48000 Hz with 1 to 512 frames.
TEST_F(Ports, LatencyIsAlwaysZero) {
    EXPECT_EQ(latency_extension.get(plugin), 0u);
    plugin->activate(plugin, 48000.0, 1, 512);
    EXPECT_EQ(latency_extension.get(plugin), 0u);
}

// A fresh instance reports 9 voices out of 9 and overlapping-note support. voice_count is then
// written straight into the instance, and each query reads it back unchanged, 0 included.
TEST_F(Ports, VoiceInfoNeverReportsMoreVoicesThanItsCapacity) {
    clap_voice_info_t info{};
    ASSERT_TRUE(voice_info_extension.get(plugin, &info));
    EXPECT_EQ(info.voice_count, 9u);
    EXPECT_EQ(info.voice_capacity, 9u);
    EXPECT_EQ(info.flags, static_cast<std::uint64_t>(CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES));

    // The capacity is 9, or the engine's voice count when that is larger.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 9}, {9, 9}, {16, 16}};
    for (const auto& [count, capacity] : cases) {
        plugin_from(plugin)->voice_count = count;
        ASSERT_TRUE(voice_info_extension.get(plugin, &info));
        EXPECT_EQ(info.voice_count, count);
        EXPECT_EQ(info.voice_capacity, capacity) << count;
    }
}
