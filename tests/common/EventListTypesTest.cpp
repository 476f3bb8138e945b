/*
 * Checks the ordered callback lists. TNotifyEventList calls handlers bound to an object and a
 * member function in the order they were added, passing the sender through. It finds and removes
 * entries by comparing bindings, or removes them by index. TEventList holds plain lambdas, matches
 * only copies of the same TEvent, allows duplicates and skips null slots when called. A handler
 * may remove itself while Call is running without disturbing that run.
 */
#include "common/EventListTypes.h"

#include <gtest/gtest.h>

#include <string>

using namespace kalvo;

namespace {

// Appends its tag to the shared log on each call, and adds a '!' when the sender given to Call is
// this listener. The log therefore records both the calling order and which listener was the
// sender.
struct Listener : TObject {
    std::string* log;
    char tag;
    Listener(std::string* l, char t) : log(l), tag(t) {}
    void OnEvent(TObject* sender) {
        *log += tag;
        if (sender == this) *log += '!';
    }
};

TEST(EventList, CallsInOrderAndRemovesByIndexOrCallback) {
    std::string log;
    Listener a(&log, 'a'), b(&log, 'b'), c(&log, 'c');
    TNotifyEventList list;
    auto ea = TNotifyEvent::Bind<&Listener::OnEvent>(&a);
    list.Add(ea);
    list.Add(TNotifyEvent::Bind<&Listener::OnEvent>(&b));
    list.Add(TNotifyEvent::Bind<&Listener::OnEvent>(&c));
    list.Call(nullptr);
    EXPECT_EQ(log, "abc");

    // A fresh binding of the same object and method is the same callback.
    EXPECT_EQ(list.IndexOf(TNotifyEvent::Bind<&Listener::OnEvent>(&b)), 1);
    list.Remove(ea);
    log.clear();
    // With a removed, only b and c run, and passing &c as the sender makes only c append '!',
    // giving "bc!".
    list.Call(&c);
    EXPECT_EQ(log, "bc!");

    list.Remove(TNotifyEvent::Bind<&Listener::OnEvent>(&a)); // not there: no change
    EXPECT_EQ(list.Count(), 2u);
    // The explicit std::size_t selects the by-index overload rather than the callback one; index 0
    // is now b, which leaves only c.
    list.Remove(std::size_t{0});
    log.clear();
    list.Call(nullptr);
    EXPECT_EQ(log, "c");
}

TEST(EventList, LambdasMatchTheirCopiesOnlyAndEmptySlotsAreSkipped) {
    int calls = 0;
    TEvent first([&] { ++calls; });
    TEvent second([&] { ++calls; });
    TEventList list;
    // The null entry takes index 0, so first lands at 1 and second at 3; Call must skip this slot.
    list.Add(nullptr);
    list.Add(first);
    list.Add(first); // duplicates allowed
    list.Add(second);
    EXPECT_EQ(list.IndexOf(first), 1);
    EXPECT_EQ(list.IndexOf(second), 3);
    // A separate lambda with the same body is a different callback, so it is not found.
    EXPECT_EQ(list.IndexOf(TEvent([&] { ++calls; })), -1);
    list.Call();
    // Three calls: first runs twice because it was added twice, second runs once, and the null
    // slot is skipped.
    EXPECT_EQ(calls, 3);
    list.Set(0, second);
    EXPECT_EQ(list.IndexOf(second), 0);
    list.Clear();
    list.Call();
    EXPECT_EQ(calls, 3);
}

TEST(EventList, AHandlerMayUnsubscribeWhileTheListRuns) {
    TNotifyEventList list;
    int calls = 0;
    // Declared before it is assigned so that the lambda can capture it by reference and remove
    // itself from the list.
    TNotifyEvent self;
    self = TNotifyEvent([&](TObject*) {
        ++calls;
        list.Remove(self);
    });
    list.Add(self);
    list.Add(TNotifyEvent([&](TObject*) { ++calls; }));
    list.Call(nullptr);
    list.Call(nullptr);
    // The first Call runs both handlers (2), and the second runs only the remaining one (3).
    EXPECT_EQ(calls, 3);
}

} // namespace
