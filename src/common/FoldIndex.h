#pragma once
// A hash index over names kept elsewhere (sections, keys, values), compared
// without regard to ASCII case. Slots hold position + 1; 0 is free. Only the
// first of several equal names is indexed, so lookups find the first one.
#include "common/TextFormat.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kalvo::detail {

inline uint64_t FoldHash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (char c : s) {
        h ^= static_cast<unsigned char>(FoldChar(c));
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

inline bool FoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

// Small collections are searched directly; larger ones build the index on
// the first lookup.
constexpr std::size_t kLinearLimit = 8;

class TFoldIndex {
public:
    // nameAt(i) gives the name at position i of the indexed collection.
    template <class NameAt>
    int64_t Find(std::size_t count, std::string_view key, NameAt nameAt) const {
        if (count <= kLinearLimit) {
            for (std::size_t i = 0; i < count; ++i)
                if (FoldEqual(nameAt(i), key)) return int64_t(i);
            return -1;
        }
        if (FSlots.empty()) Build(count, nameAt);
        const std::size_t mask = FSlots.size() - 1;
        for (std::size_t h = FoldHash(key) & mask;; h = (h + 1) & mask) {
            uint32_t s = FSlots[h];
            if (s == 0) return -1;
            if (FoldEqual(nameAt(s - 1), key)) return int64_t(s - 1);
        }
    }

    // After appending the element at position count - 1.
    template <class NameAt> void Added(std::size_t count, NameAt nameAt) {
        if (FSlots.empty()) return;
        if (count * 2 > FSlots.size()) {
            FSlots.clear();
            return;
        }
        Insert(uint32_t(count - 1), nameAt);
    }

    // After removing or reordering elements.
    void Invalidate() { FSlots.clear(); }

private:
    template <class NameAt> void Build(std::size_t count, NameAt nameAt) const {
        std::size_t size = 16;
        while (size < count * 2) size *= 2;
        FSlots.assign(size, 0);
        for (std::size_t i = 0; i < count; ++i) Insert(uint32_t(i), nameAt);
    }

    template <class NameAt> void Insert(uint32_t pos, NameAt nameAt) const {
        const std::size_t mask = FSlots.size() - 1;
        std::string_view key = nameAt(pos);
        for (std::size_t h = FoldHash(key) & mask;; h = (h + 1) & mask) {
            uint32_t s = FSlots[h];
            if (s == 0) {
                FSlots[h] = pos + 1;
                return;
            }
            if (FoldEqual(nameAt(s - 1), key)) return;
        }
    }

    mutable std::vector<uint32_t> FSlots;
};

} // namespace kalvo::detail
