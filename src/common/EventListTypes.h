#pragma once
// Multicast callback lists. A callback is a function together with the
// object it belongs to; two callbacks are the same when they were bound to
// the same object and method, or when one is a copy of the other, so that a
// subscriber can remove exactly what it added.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kalvo {

// Root of the objects that raise notify events (the sender argument).
class TObject {
public:
    virtual ~TObject() = default;
};

template <class... Args> class TCallback {
public:
    TCallback() = default;
    TCallback(std::nullptr_t) {}
    // A free-standing callable; copies of the callback compare equal to it.
    template <class F, class = std::enable_if_t<std::is_invocable_v<F&, Args...> &&
                                                !std::is_same_v<std::decay_t<F>, TCallback>>>
    TCallback(F&& fn) : FFn(std::forward<F>(fn)), FId(NextId()) {}

    // A method of an object; every binding of the same object and method is
    // the same callback.
    template <auto Method, class T> static TCallback Bind(T* object) {
        TCallback cb;
        cb.FFn = [object](Args... args) { (object->*Method)(std::forward<Args>(args)...); };
        cb.FContext = object;
        cb.FId = MethodId<Method>();
        return cb;
    }
    // A callable that belongs to an object, identified by the pair
    // (object, key) for removal.
    template <class F> static TCallback Of(const void* object, std::uintptr_t key, F&& fn) {
        TCallback cb;
        cb.FFn = std::forward<F>(fn);
        cb.FContext = object;
        cb.FId = key;
        return cb;
    }

    explicit operator bool() const { return static_cast<bool>(FFn); }
    void operator()(Args... args) const {
        if (FFn) FFn(std::forward<Args>(args)...);
    }
    friend bool operator==(const TCallback& a, const TCallback& b) {
        if (!a.FFn || !b.FFn) return !a.FFn && !b.FFn;
        return a.FContext == b.FContext && a.FId == b.FId;
    }

private:
    static std::uintptr_t NextId() {
        // Odd numbers, so that they never equal a method key (an address).
        static std::atomic<std::uintptr_t> counter{1};
        return counter.fetch_add(2);
    }
    template <auto Method> static std::uintptr_t MethodId() {
        static const int tag = 0; // int-aligned, so the address is even
        return reinterpret_cast<std::uintptr_t>(&tag);
    }

    std::function<void(Args...)> FFn;
    const void* FContext = nullptr;
    std::uintptr_t FId = 0;
};

template <class... Args> class TEventListOf {
public:
    using Callback = TCallback<Args...>;

    std::size_t Count() const { return FItems.size(); }
    int Add(Callback cb) {
        FItems.push_back(std::move(cb));
        return static_cast<int>(FItems.size() - 1);
    }
    int IndexOf(const Callback& cb) const {
        for (std::size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i] == cb) return static_cast<int>(i);
        return -1;
    }
    void Remove(std::size_t index) {
        if (index < FItems.size())
            FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    }
    void Remove(const Callback& cb) {
        int i = IndexOf(cb);
        if (i >= 0) Remove(static_cast<std::size_t>(i));
    }
    void Clear() { FItems.clear(); }
    const Callback& Get(std::size_t index) const { return FItems.at(index); }
    void Set(std::size_t index, Callback cb) { FItems.at(index) = std::move(cb); }
    // Calls every assigned entry in order. The list is copied first so that a
    // handler may subscribe or unsubscribe while it runs.
    void Call(Args... args) const {
        std::vector<Callback> snapshot = FItems;
        for (const Callback& cb : snapshot)
            if (cb) cb(args...);
    }

private:
    std::vector<Callback> FItems;
};

using TEvent = TCallback<>;
using TEventList = TEventListOf<>;
using TNotifyEvent = TCallback<TObject*>;
using TNotifyEventList = TEventListOf<TObject*>;

} // namespace kalvo
