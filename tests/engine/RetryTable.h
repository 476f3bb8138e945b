#pragma once
// A row of the retry table: one device request with the replies of a good
// run, and how one of those replies is made bad in content. Every request
// must meet such a reply the way it meets silence: the attempt fails with
// 253 and the retry rule sends it again.
#include "engine/ScriptedProtocol.h"
#include "engine/AdvModbusMasterDevice.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kalvo::test {

using Frame = ScriptedProtocol::Frame;
using Reply = std::function<Frame(const Frame& request)>;

inline Reply fixed(Frame f) {
    return [f = std::move(f)](const Frame&) { return f; };
}
inline Reply echo() {
    return [](const Frame& request) { return request; };
}

constexpr int kRetryTries = 3;

struct RetryRow {
    std::string name;
    std::function<TModException(TAdvModbusMasterDevice&)> call;
    std::vector<Reply> replies;        // the good run, one per request
    std::function<void(Frame&)> spoil; // makes reply spoilAt bad in content
    size_t spoilAt = 0;
    // Requests that a run of bad replies sends: tries, unless the call
    // retries a call that retries itself.
    size_t attempts = kRetryTries;
    std::function<void(TAdvModbusMasterDevice&)> setup = nullptr;
};

struct RetryRun {
    TModException result = meOk;
    std::vector<Frame> requests;
    std::vector<std::string> reasons; // of each refusal OnProtocolException heard of
};

inline RetryRun runRetryRow(const RetryRow& row, const std::vector<Reply>& replies) {
    ScriptedProtocol bus;
    RetryRun run;
    size_t next = 0;
    bus.bus = [&](const Frame& rq) {
        return next < replies.size() ? replies[next++](rq) : Frame{};
    };
    TAdvModbusMasterDevice dev(&bus, 1, "dev");
    dev.SetTries(kRetryTries);
    dev.SetOnProtocolException([&](TModbusMasterDevice* d, TModException r) {
        if (r == meBadReply) run.reasons.push_back(d->LastRejectReason());
    });
    if (row.setup) row.setup(dev);
    run.result = row.call(dev);
    run.requests = bus.requests;
    return run;
}

// A good reply; a bad one, then a good one (one request more, the same one
// twice); bad ones only (the request sent attempts times, result 253).
inline void expectBadRepliesRetried(const RetryRow& row) {
    SCOPED_TRACE(row.name);
    const size_t k = row.spoilAt;
    const Reply bad = [&](const Frame& rq) {
        Frame f = row.replies[k](rq);
        row.spoil(f);
        return f;
    };
    const RetryRun good = runRetryRow(row, row.replies);
    ASSERT_EQ(good.result, meOk);
    ASSERT_GT(good.requests.size(), k);
    EXPECT_TRUE(good.reasons.empty());
    const std::vector<Frame>& sent = good.requests;

    std::vector<Reply> once(row.replies.begin(), row.replies.begin() + static_cast<long>(k));
    once.push_back(bad);
    once.insert(once.end(), row.replies.begin() + static_cast<long>(k), row.replies.end());
    const RetryRun second = runRetryRow(row, once);
    EXPECT_EQ(second.result, meOk);
    std::vector<Frame> expected(sent.begin(), sent.begin() + static_cast<long>(k) + 1);
    expected.insert(expected.end(), sent.begin() + static_cast<long>(k), sent.end());
    EXPECT_EQ(second.requests, expected);
    ASSERT_EQ(second.reasons.size(), 1u);
    EXPECT_NE(second.reasons[0], "");

    std::vector<Reply> only(row.replies.begin(), row.replies.begin() + static_cast<long>(k));
    only.insert(only.end(), row.attempts, bad);
    const RetryRun failing = runRetryRow(row, only);
    EXPECT_EQ(failing.result, meBadReply);
    expected.assign(sent.begin(), sent.begin() + static_cast<long>(k));
    expected.insert(expected.end(), row.attempts, sent[k]);
    EXPECT_EQ(failing.requests, expected);
    EXPECT_EQ(failing.reasons.size(), row.attempts);
}

} // namespace kalvo::test
