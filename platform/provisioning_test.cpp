/*
 * Checks that a reader's release mode is read once and then served to all callers, using a reader
 * that would answer differently the second time.
 */
#include "platform/provisioning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// A reader whose profile "changes" between reads, counting how often it is read.
struct CountingProfile final : ProvisioningProfile {
    mutable std::atomic<int> reads{0};

  protected:
    int64_t read_release_mode() const override { return ++reads == 1 ? release_adhoc : release_store; }
};

}  // namespace

TEST(Provisioning, TheModeIsReadOnceForTheLifeOfTheReader) {
    CountingProfile p;
    std::vector<std::thread> ts;
    std::atomic<int> adhoc{0};
    // Four threads asking ten times each give 40 answers. A second read would yield release_store,
    // so a full count proves they all saw the first.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 10; ++k) adhoc += p.release_mode() == release_adhoc;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(p.reads.load(), 1);
    EXPECT_EQ(adhoc.load(), 40);
    EXPECT_EQ(NoProvisioningProfile().release_mode(), release_store);
    EXPECT_EQ(FixedProvisioningProfile(7).release_mode(), 7);
}
