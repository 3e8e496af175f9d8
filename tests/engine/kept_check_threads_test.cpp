#include "engine/engine_location.h"
#include "fixtures/scripted_engine_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// Instances may init and be destroyed on different threads at once: they find, keep and release
// the kept check of one engine file under its lock.

namespace {

bool accept(const velmora::platform::LibraryFile&, char16_t*) {
    return true;
}

} // namespace

TEST(KeptCheckThreads, InstancesOnTwoThreadsShareTheCheckOfOneFile) {
    const std::u16string path = scripted_engine_path();
    // A file changed within the last tick of its file system's clock has no check kept.
    for (int i = 0; i < 100; ++i) {
        velmora::platform::LibraryFile file;
        if (file.open(path) && file.later_changes_show()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto instances = [&] {
        for (int i = 0; i < 200; ++i) {
            auto file = std::make_unique<velmora::platform::LibraryFile>();
            ASSERT_TRUE(file->open(path));
            std::string digest;
            if (velmora::findKeptEngineCheck(*file, accept, digest)) {
                EXPECT_EQ(digest, "0x01");
            }
            velmora::KeptEngineCheck* kept =
                velmora::keepEngineCheck(file, accept, std::string("0x01"));
            EXPECT_NE(kept, nullptr);
            velmora::releaseEngineCheck(kept);
        }
    };
    std::thread other(instances);
    instances();
    other.join();
    EXPECT_EQ(velmora::keptEngineCheckCount(), 0u);
}
