/*
 * Tests the CLAP entry and plugin factory. The factory must be found only by its exact id and
 * advertise one descriptor, and the test checks what that descriptor holds. create_plugin must
 * accept only the exact plugin id together with a non-null host of CLAP 1 or later. Each test
 * calls entry_init, directly or through factory(), before using the factory or the descriptor.
 */
#include "entry/factory.h"
#include "fixtures/stub_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Initialises the entry with an empty path, then casts the object returned for the plugin factory
// id.
const clap_plugin_factory_t* factory() {
    entry_init("");
    return static_cast<const clap_plugin_factory_t*>(entry_get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// Equals "com." followed by the descriptor's vendor, a dot and its name.
constexpr const char* kPluginId = "com.Velmora Sonics, Inc.Bravuna Lyreon";

} // namespace

// A trailing space, an extra or missing character, an empty string and null all return null, so
// the lookup is an exact comparison.
TEST(Factory, IsFoundOnlyByItsExactId) {
    entry_init(nullptr);
    EXPECT_NE(entry_get_factory("clap.plugin-factory"), nullptr);
    EXPECT_EQ(entry_get_factory("clap.plugin-factory "), nullptr);
    EXPECT_EQ(entry_get_factory("clap.plugin-factoryx"), nullptr);
    EXPECT_EQ(entry_get_factory("clap.plugin-factor"), nullptr);
    EXPECT_EQ(entry_get_factory(""), nullptr);
    EXPECT_EQ(entry_get_factory(nullptr), nullptr);
}

// Index 7 is past the count of 1 yet returns the same descriptor as index 0.
TEST(Factory, AdvertisesOneDescriptorWhateverTheIndex) {
    const clap_plugin_factory_t* f = factory();
    EXPECT_EQ(f->get_plugin_count(f), 1u);
    EXPECT_EQ(f->get_plugin_descriptor(f, 0), &plugin_descriptor);
    EXPECT_EQ(f->get_plugin_descriptor(f, 7), &plugin_descriptor);
}

// factory() runs entry_init before the descriptor is read. url and support_url hold the same text,
// and features is a one-entry, null-terminated list.
TEST(Factory, DescriptorNamesTheInstrument) {
    factory();
    const clap_plugin_descriptor_t& d = plugin_descriptor;
    EXPECT_EQ(d.clap_version.major, 1u);
    EXPECT_EQ(d.clap_version.minor, 1u);
    EXPECT_EQ(d.clap_version.revision, 8u);
    EXPECT_STREQ(d.id, kPluginId);
    EXPECT_STREQ(d.name, "Bravuna Lyreon");
    EXPECT_STREQ(d.vendor, "Velmora Sonics, Inc");
    EXPECT_STREQ(d.version, VELMORA_PRODUCT_VERSION); // the project version, 2.1.2.3 today
    EXPECT_STREQ(d.url, d.support_url);
    EXPECT_NE(std::string(d.manual_url).find(".pdf"), std::string::npos);
    EXPECT_GT(std::strlen(d.description), 0u);
    ASSERT_NE(d.features, nullptr);
    EXPECT_STREQ(d.features[0], "instrument");
    EXPECT_EQ(d.features[1], nullptr);
}

// entry_init succeeds for any path, including null, and can be repeated. entry_deinit leaves the
// descriptor id in place.
TEST(Factory, EntryDeclaresClap118AndInitIsRepeatable) {
    EXPECT_TRUE(entry_init("whatever"));
    EXPECT_TRUE(entry_init(nullptr));
    EXPECT_STREQ(plugin_descriptor.id, kPluginId);
    entry_deinit();
    EXPECT_STREQ(plugin_descriptor.id, kPluginId);
}

// A lower-case, padded, truncated, empty or null id yields no instance. Each created instance is
// released through its own destroy.
TEST(Factory, CreatesOnlyForTheExactPluginId) {
    const clap_plugin_factory_t* f = factory();
    StubHost host;
    struct Case {
        const char* id;
        bool created;
    };
    const Case cases[] = {
        {kPluginId, true},
        {"com.velmora sonics, inc.bravuna lyreon", false},
        {"com.Velmora Sonics, Inc.Bravuna Lyreon ", false},
        {"com.Velmora Sonics, Inc.Bravuna Lyreo", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        const clap_plugin_t* plugin = f->create_plugin(f, &host.host, c.id);
        EXPECT_EQ(plugin != nullptr, c.created) << (c.id ? c.id : "(null)");
        if (plugin != nullptr) {
            plugin->destroy(plugin);
        }
    }
}

// The host's clap_version decides: 0.9 is refused, while 1.0 and 2.0 are accepted. Each case gets
// its own StubHost, and a null host is refused as well.
TEST(Factory, RefusesHostsBeforeClap1) {
    const clap_plugin_factory_t* f = factory();
    struct Case {
        clap_version_t version;
        bool created;
    };
    const Case cases[] = {
        {{0, 9, 0}, false},
        {{1, 0, 0}, true},
        {{2, 0, 0}, true},
    };
    for (const Case& c : cases) {
        StubHost host;
        host.host.clap_version = c.version;
        const clap_plugin_t* plugin = f->create_plugin(f, &host.host, kPluginId);
        EXPECT_EQ(plugin != nullptr, c.created) << c.version.major << "." << c.version.minor;
        if (plugin != nullptr) {
            plugin->destroy(plugin);
        }
    }
    EXPECT_EQ(f->create_plugin(f, nullptr, kPluginId), nullptr);
}

// Two creations give distinct plugin objects with distinct plugin_data, both pointing at the one
// shared descriptor.
TEST(Factory, InstancesShareTheDescriptorButNotTheirRecords) {
    const clap_plugin_factory_t* f = factory();
    StubHost host;
    const clap_plugin_t* a = f->create_plugin(f, &host.host, kPluginId);
    const clap_plugin_t* b = f->create_plugin(f, &host.host, kPluginId);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->plugin_data, b->plugin_data);
    EXPECT_EQ(a->desc, &plugin_descriptor);
    EXPECT_EQ(b->desc, &plugin_descriptor);
    a->destroy(a);
    b->destroy(b);
}
