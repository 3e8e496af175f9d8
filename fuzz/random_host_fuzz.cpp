// The random host on the fuzzer's bytes: the real plug-in module over the signed reference
// engine, loaded once, plays one note stream per input and checks what note identity promises
// (see tests/fixtures/random_host.h). Any broken promise is a finding. Heap allocations on the
// audio thread are counted through the sanitizer's allocation hooks.

#include "fixtures/random_host.h"
#include "platform/library.h"
#include "support/text.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr double kRate = 16000.0;
constexpr std::uint32_t kMaxFrames = 8192;

thread_local std::size_t thread_allocations = 0;

void count_allocation(const volatile void*, std::size_t) {
    ++thread_allocations;
}
void count_free(const volatile void*) {}

std::size_t allocations() {
    return thread_allocations;
}

const void* CLAP_ABI no_extension(const clap_host_t*, const char*) {
    return nullptr;
}
void CLAP_ABI no_request(const clap_host_t*) {}

const clap_host_t host = {
    CLAP_VERSION_INIT, nullptr,    "random host", "Velmora Sonics, Inc", "", "1.0", no_extension,
    no_request,        no_request, no_request};

RandomHost* random_host = nullptr;

[[noreturn]] void fail(const char* step) {
    std::fprintf(stderr, "random_host: %s\n", step);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The installation's registry values and a data folder of the build's own.
    setenv("VELMORA_REGISTRY_FILE", VELMORA_RANDOM_HOST_REGISTRY, 1);
    setenv("XDG_DATA_HOME", VELMORA_RANDOM_HOST_DATA, 1);
    std::uint32_t error = 0;
    const std::u16string path = velmora::utf8_to_utf16(VELMORA_PLUGIN_MODULE);
    void* module = velmora::platform::load_library(path, &error);
    if (module == nullptr) {
        fail("the plug-in module does not load");
    }
    const auto* entry = static_cast<const clap_plugin_entry_t*>(
        velmora::platform::find_symbol(module, "clap_entry"));
    if (entry == nullptr || !entry->init(VELMORA_PLUGIN_MODULE)) {
        fail("no clap_entry");
    }
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, &host, factory->get_plugin_descriptor(factory, 0)->id);
    if (plugin == nullptr || !plugin->init(plugin)) {
        fail("the plug-in did not load the signed reference engine");
    }
    if (!plugin->activate(plugin, kRate, 1, kMaxFrames) || !plugin->start_processing(plugin)) {
        fail("the plug-in does not start");
    }
    // Lives as long as the process, like the instance.
    random_host = new RandomHost(plugin, kRate, kMaxFrames);
    // Short releases and few long blocks: the fuzzer's time goes to event orders, not to audio.
    random_host->max_release = 0.002;
    random_host->max_blocks = 12;
    random_host->long_blocks_rarity = 8;
    random_host->allocations = allocations;
    __sanitizer_install_malloc_and_free_hooks(count_allocation, count_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSource source(data, size);
    const std::vector<std::string> faults = random_host->play_stream(source);
    if (!faults.empty()) {
        for (const std::string& fault : faults) {
            std::fprintf(stderr, "random_host: %s\n", fault.c_str());
        }
        std::abort();
    }
    return 0;
}
