/*
 * Checks that velmora::Mutex blocks other threads while held, lets its owning thread lock it
 * again, and is released by MutexGuard when an exception leaves the guarded scope. Each check
 * probes from a fresh thread so the probe never counts as the owner.
 */
#include "support/mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace {

// Runs try_lock on a separate thread and waits for its answer; a successful probe unlocks at once,
// so the mutex is left as it was found.
bool try_lock_elsewhere(velmora::Mutex& mutex) {
    return std::async(std::launch::async, [&mutex] {
               const bool owned = mutex.try_lock();
               if (owned) {
                   mutex.unlock();
               }
               return owned;
           })
        .get();
}

} // namespace

TEST(Mutex, TryLockFromAnotherThreadFailsWhileHeld) {
    velmora::Mutex mutex("test");
    {
        velmora::MutexGuard guard(mutex);
        EXPECT_FALSE(try_lock_elsewhere(mutex));
    }
    EXPECT_TRUE(try_lock_elsewhere(mutex));
}

TEST(Mutex, OwnerMayLockAgain) {
    velmora::Mutex mutex("test");
    velmora::MutexGuard outer(mutex);
    ASSERT_TRUE(mutex.try_lock());
    {
        velmora::MutexGuard inner(mutex);
    }
    mutex.unlock();
    // The extra try_lock and the inner guard are each balanced, so outer still holds one level and
    // another thread must fail.
    EXPECT_FALSE(try_lock_elsewhere(mutex));
}

TEST(Mutex, ExceptionUnderTheGuardLeavesItFree) {
    velmora::Mutex mutex("test");
    EXPECT_THROW(
        {
            velmora::MutexGuard guard(mutex);
            throw std::runtime_error("fails while holding the lock");
        },
        std::runtime_error);
    EXPECT_TRUE(try_lock_elsewhere(mutex));
}
