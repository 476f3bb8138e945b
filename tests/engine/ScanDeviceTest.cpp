// The bus scanner against an in-process simulated bus: which IDs are found,
// in which order, with which progress events and on which thread; stopping
// and destroying it at awkward moments.
#include "engine/ScanDevice.h"
#include "support/SimBusLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

struct Events {
    std::vector<uint8_t> found;
    std::vector<std::pair<int32_t, int32_t>> steps;
    int finished = 0;
    bool offMain = false; // an event ran on another thread
};

struct ScanFixture : ::testing::Test {
    TEventLoopDispatcher loop;
    test::SimBusLine line;
    Events ev;

    std::unique_ptr<TModbusMasterScanDevice> make(int pauseMs = 0) {
        auto s = std::make_unique<TModbusMasterScanDevice>(&line, &loop);
        s->SetPauseMs(pauseMs);
        s->SetSynchronousEvents(true);
        s->SetOnDetect([this](auto*, uint8_t id) {
            ev.offMain |= !loop.IsMainThread();
            ev.found.push_back(id);
        });
        s->SetOnStep([this](auto*, int32_t max, int32_t pos) {
            ev.offMain |= !loop.IsMainThread();
            ev.steps.emplace_back(max, pos);
        });
        s->SetOnFinished([this](auto*) {
            ev.offMain |= !loop.IsMainThread();
            ++ev.finished;
        });
        return s;
    }
    bool waitFinished(std::chrono::milliseconds limit = 20s) {
        return loop.runUntil([&] { return ev.finished > 0; }, limit);
    }
};

TEST_F(ScanFixture, FindsPresentIdsInOrderWithProgressOnTheMainThread) {
    line.add(3);
    line.add(7);
    line.add(9);
    line.corruptEcho(9); // answers, but not with the echo: not a find
    struct Case {
        uint8_t first, last;
        std::vector<uint8_t> found;
    };
    const Case cases[] = {{1, 10, {3, 7}}, {5, 5, {}}, {7, 7, {7}}, {8, 12, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        ev = {};
        auto s = make();
        s->Scan(c.first, c.last);
        ASSERT_TRUE(waitFinished());
        loop.processPending();
        EXPECT_EQ(ev.found, c.found);
        EXPECT_EQ(ev.finished, 1);
        EXPECT_FALSE(ev.offMain);
        const int n = c.last - c.first + 1;
        ASSERT_EQ(ev.steps.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(ev.steps[i], std::make_pair(n - 1, i));
        EXPECT_FALSE(s->Running());
    }
}

TEST_F(ScanFixture, ProbesOnlyTheListedAddressesAndAgainAfterFinishing) {
    line.add(4);
    auto s = make();
    s->Scan(std::vector<uint8_t>{9, 4, 2});
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(ev.found, std::vector<uint8_t>{4});
    std::vector<uint8_t> probed;
    for (auto& r : line.log()) probed.push_back(r.unit);
    EXPECT_EQ(probed, (std::vector<uint8_t>{9, 4, 2}));
    // The same scanner scans again: the thread waited for the next scan.
    ev = {};
    s->Scan(4, 4);
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(ev.found, std::vector<uint8_t>{4});
}

TEST_F(ScanFixture, EmptyRangeFinishesAtOnceInTheCallingThread) {
    auto s = make();
    s->Scan(std::vector<uint8_t>{});
    EXPECT_EQ(ev.finished, 1); // before any event was served
    s->Scan(10, 9);
    EXPECT_EQ(ev.finished, 2);
    EXPECT_TRUE(line.log().empty());
}

// With a pause of a minute, only a stop that cuts the pause short lets the
// thread leave in time; after it no event of that scan runs.
TEST_F(ScanFixture, StopCutsThePauseShortAndRaisesNothingMore) {
    line.add(1);
    auto s = make(60000);
    s->Scan(1, 5);
    ASSERT_TRUE(loop.runUntil([&] { return s->Running(); }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    s->Stop();
    ASSERT_TRUE(loop.runUntil([&] { return !s->Running(); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_TRUE(ev.steps.empty());
    EXPECT_EQ(ev.finished, 0);
    EXPECT_TRUE(line.log().empty());
}

TEST_F(ScanFixture, StopBetweenProbesDropsEventsAlreadyQueued) {
    for (uint8_t id = 1; id <= 20; ++id) line.add(id);
    auto s = make();
    s->Scan(1, 20);
    // Events queue up while the main thread serves nothing; a stop asked
    // now drops those still queued.
    ASSERT_TRUE(loop.runUntil([&] { return ev.found.size() >= 2; }, 20s));
    s->Stop();
    const size_t seen = ev.found.size();
    loop.runUntil([&] { return !s->Running(); }, 20s);
    loop.processPending();
    EXPECT_EQ(ev.found.size(), seen);
    EXPECT_EQ(ev.finished, 0);
}

// The thread used to suspend itself after the finished event and be resumed
// by the destructor: a resume that came first left the destructor waiting
// for ever. Destroy at once after finishing, many times.
TEST_F(ScanFixture, DestroyingRightAfterFinishingNeverHangs) {
    line.add(2);
    for (int i = 0; i < 50; ++i) {
        ev = {};
        auto s = make();
        s->Scan(2, 2);
        ASSERT_TRUE(waitFinished());
        s.reset();
    }
    // And from inside the finished handler itself, through Release.
    ev = {};
    auto s = make();
    TModbusMasterScanDevice* raw = s.get();
    raw->SetOnFinished([&](auto*) {
        ++ev.finished;
        TModbusMasterScanDevice::Release(std::move(s));
    });
    raw->Scan(2, 3);
    ASSERT_TRUE(waitFinished());
    EXPECT_FALSE(s);
    loop.runUntil([] { return false; }, 50ms); // the deferred deletion runs
}

TEST_F(ScanFixture, ReleasedMidScanRaisesNothingAndDoesNotWait) {
    line.add(1);
    auto s = make(60000);
    s->Scan(1, 3);
    const auto t0 = std::chrono::steady_clock::now();
    TModbusMasterScanDevice::Release(std::move(s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    loop.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(ev.steps.empty());
    EXPECT_EQ(ev.finished, 0);
}

TEST_F(ScanFixture, WithoutSynchronousEventsTheyRunOnTheScanThread) {
    line.add(1);
    auto s = make();
    s->SetSynchronousEvents(false);
    std::atomic<int> done{0};
    s->SetOnFinished([&](auto*) { done = 1; });
    s->Scan(1, 1);
    ASSERT_TRUE(loop.runUntil([&] { return done.load() == 1; }, 20s));
    EXPECT_TRUE(ev.offMain);
    EXPECT_EQ(ev.found, std::vector<uint8_t>{1});
}

} // namespace
} // namespace kalvo
