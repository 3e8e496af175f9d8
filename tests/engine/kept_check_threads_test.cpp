#include "engine/engine_location.h"
#include "fixtures/scripted_engine_client.h"

#include <gtest/gtest.h>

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
            velmora::releaseEngineCheck(kept);
        }
    };
    std::thread other(instances);
    instances();
    other.join();
    EXPECT_EQ(velmora::keptEngineCheckCount(), 0u);
}
