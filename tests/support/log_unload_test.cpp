#include "engine/registry_fixture.h"
#include "fixtures/build_files.h"
#include "fixtures/stub_host.h"
#include "platform/library.h"
#include "support/paths.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <fstream>

#include <unistd.h>
#endif

namespace fs = std::filesystem;

using LogUnload = SupportFolderTest;

// A host loads the plug-in module and initialises one instance, which opens the process log
// after keeping a copy of the log an earlier process left open. The host destroys the instance
// and unloads the module: the log ends with its closing banner and "@".
TEST_F(LogUnload, UnloadingThePluginModuleClosesTheLog) {
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
#ifdef _WIN32
    // The prefix's roaming folder: C:\users\<user>\AppData\Roaming.
    EXPECT_TRUE(app_data().ends_with(u"\\AppData\\Roaming"));
#endif
    const std::u16string folder =
        velmora::product_data_folder(u"Velmora Sonics, Inc", u"Bravuna Lyreon");
    ASSERT_EQ(folder, joined({app_data(), u"Velmora Sonics, Inc", u"Bravuna Lyreon"}));
    const fs::path log = fs_path(joined({folder, u"Bravuna Lyreon_CLAP_unit_tests.log"}));
    const std::string unclosed = "I:0x  10:  12:5:process()" + std::string(kLineEnd);
    write_bytes(log, unclosed);
    const ScopedRegistry registry(signed_engine_installation());

    const std::u16string module_path = build_file_path(VELMORA_PLUGIN_MODULE);
    std::uint32_t error = 0;
    void* module = velmora::platform::load_library(module_path, &error);
    ASSERT_NE(module, nullptr) << "error " << error;
    const auto* entry = static_cast<const clap_plugin_entry_t*>(
        velmora::platform::find_symbol(module, "clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(velmora::utf16_to_utf8(module_path).c_str()));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    StubHost host;
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, &host.host, factory->get_plugin_descriptor(factory, 0)->id);
    ASSERT_NE(plugin, nullptr);
    const bool initialised = plugin->init(plugin);
    const std::string open_bytes = read_bytes(log);
    plugin->destroy(plugin);
    entry->deinit();
    velmora::platform::free_library(module);

    EXPECT_TRUE(initialised);
    // While the module was loaded the log was open: its last byte was a line end.
    ASSERT_FALSE(open_bytes.empty());
    EXPECT_TRUE(open_bytes.ends_with(kLineEnd));

    const std::string bytes = read_bytes(log);
    std::string rest;
    const auto lines = split_lines(bytes, rest);
    EXPECT_EQ(rest, "@");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(std::string(79, '-')));
    EXPECT_NE(lines.back().find(" closed on: "), std::string::npos) << lines.back();
    // No line end on disk but the platform's.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(lines.size()));

    // Other test programs of the run share the folder under wine, each with its own log name.
    std::vector<fs::path> backups;
    for (const auto& entry_path : fs::directory_iterator(log.parent_path())) {
        if (entry_path.path() != log && entry_path.path().filename().string().starts_with(
                                            "Bravuna Lyreon_CLAP_unit_tests.log_")) {
            backups.push_back(entry_path.path());
        }
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_bytes(backups[0]), unclosed);
}

namespace {

// What the process holds that a load cycle must give back: open files or handles, threads.
struct ProcessCounts {
    std::size_t handles = 0;
    std::size_t threads = 0;
    bool operator==(const ProcessCounts&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const ProcessCounts& counts) {
    return stream << counts.handles << " handles, " << counts.threads << " threads";
}

#if defined(__SANITIZE_ADDRESS__)
#define LYREON_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LYREON_TEST_ASAN 1
#endif
#endif

#if defined(LYREON_TEST_ASAN)
// The heap the program has allocated and not freed, as AddressSanitizer's allocator counts it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// How much memory the load cycles may leave behind in all. A leak per cycle or per instance, even
// a small one, adds up over 100 loads and 1,000 instances to far more; without one the resident
// set grows by under 200 KiB in all.
struct MemoryCheck {
    const char* what = nullptr; // null where no reliable measure exists
    std::size_t margin = 0;
};

// Under AddressSanitizer the resident set grows with every cycle in the sanitizer's own memory
// (its quarantine of freed blocks among it): about 150 MiB over the 100 cycles, still 44 MiB after
// purging the quarantine. There the allocator's count of live heap is measured instead (it grows
// by about 6 KiB in all, the system loader's). Under wine neither is measured.
MemoryCheck memory_check() {
#if defined(LYREON_TEST_ASAN)
    return {"live heap", 1u << 20};
#elif defined(_WIN32)
    return {};
#else
    return {"resident set", 8u << 20};
#endif
}

std::size_t memory_in_use() {
#if defined(LYREON_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
    return 0;
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

ProcessCounts process_counts() {
    ProcessCounts counts;
#ifdef _WIN32
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    counts.handles = handles;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more;
         more = Thread32Next(snapshot, &thread)) {
        counts.threads += thread.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
#else
    const auto entries = [](const char* folder) {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    };
    counts.handles = entries("/proc/self/fd");
    counts.threads = entries("/proc/self/task");
#endif
    return counts;
}

} // namespace

// A host loads and unloads the module 100 times and creates and destroys ten instances each
// time (1,000 in all; two per load initialised, loading the signed engine). Every load opens
// the log once and every unload closes it; the process holds no more files, handles or threads at
// the end than after the first round, and its memory has grown by no more than a fixed margin
// (memory that nothing points to any more is LeakSanitizer's to find).
TEST_F(LogUnload, HundredLoadsAndAThousandInstancesLeaveNothingBehind) {
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
    const std::u16string folder =
        velmora::product_data_folder(u"Velmora Sonics, Inc", u"Bravuna Lyreon");
    const fs::path log =
        fs_path(joined({folder, u"Bravuna Lyreon_CLAP_" + velmora::host_base_name() + u".log"}));
    const ScopedRegistry registry(signed_engine_installation());
    const std::u16string module_path = build_file_path(VELMORA_PLUGIN_MODULE);
    StubHost host;

    ProcessCounts after_first;
    std::size_t memory_after_first = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uint32_t error = 0;
        void* module = velmora::platform::load_library(module_path, &error);
        ASSERT_NE(module, nullptr) << "error " << error;
        const auto* entry = static_cast<const clap_plugin_entry_t*>(
            velmora::platform::find_symbol(module, "clap_entry"));
        ASSERT_TRUE(entry->init(velmora::utf16_to_utf8(module_path).c_str()));
        const auto* factory =
            static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        const char* id = factory->get_plugin_descriptor(factory, 0)->id;
        for (int i = 0; i < 10; ++i) {
            const clap_plugin_t* plugin = factory->create_plugin(factory, &host.host, id);
            ASSERT_NE(plugin, nullptr);
            // Two of them load the engine: the first opens the log, the second finds it open.
            if (i < 2) {
                EXPECT_TRUE(plugin->init(plugin));
            }
            plugin->destroy(plugin);
        }
        entry->deinit();
        velmora::platform::free_library(module);
        // The stub host's record of the queries would grow the heap.
        host.queried_extensions.clear();

        // One opening and one closing banner: the log was opened once by this load.
        const std::string bytes = read_bytes(log);
        std::size_t openings = 0;
        for (std::size_t at = bytes.find(" opened on: "); at != std::string::npos;
             at = bytes.find(" opened on: ", at + 1)) {
            ++openings;
        }
        ASSERT_EQ(openings, 1u);
        ASSERT_TRUE(bytes.ends_with("@"));
        if (round == 0) {
            after_first = process_counts();
            memory_after_first = memory_in_use();
        }
    }
    EXPECT_EQ(process_counts(), after_first);
    if (const MemoryCheck check = memory_check(); check.what != nullptr) {
        const std::size_t now = memory_in_use();
        const std::size_t growth = now > memory_after_first ? now - memory_after_first : 0;
        EXPECT_LE(growth, check.margin)
            << check.what << " grew from " << memory_after_first << " to " << now << " bytes";
    }
    // No load found an unclosed log to copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(log.parent_path()), fs::directory_iterator()),
              1);
}
