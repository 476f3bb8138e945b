// The MAC list: loading from text, and the list's ownership rules.
#include "model/MacList.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(MacList, LoadsHexadecimalLines) {
    TMACList list;
    // Leading spaces and a trailing carriage return are trimmed and the empty line adds nothing;
    // "1" is a one-digit address.
    list.LoadFromStringList({"00A0C8123456", "  ffffffffffff\r", "", "1"});
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.ReadFromTMACList(0)->MACAddress(), 0x00A0C8123456ull);
    // Loaded entries start with MBId and MBGId at 0.
    EXPECT_EQ(list.ReadFromTMACList(0)->MBId(), 0);
    EXPECT_EQ(list.ReadFromTMACList(0)->MBGId(), 0);
    EXPECT_EQ(list.ReadFromTMACList(1)->MACAddress(), 0xFFFFFFFFFFFFull);
    EXPECT_EQ(list.ReadFromTMACList(2)->MACAddress(), 1u);
}

TEST(MacList, BadLineNamesItselfAndAddsNothing) {
    struct Case {
        std::vector<std::string> lines;
        int line;
        const char* text;
    };
    const Case cases[] = {
        {{"00A0C8123456", "00:A0:C8:12:34:56"}, 2, "line 2: '00:A0:C8:12:34:56'"},
        {{"0x00A0C8123456"}, 1, "line 1: '0x00A0C8123456'"},
        {{"1", "", "10000000000000000"}, 3, "more than 16"},
        {{"-1"}, 1, "not a hexadecimal"},
    };
    for (const auto& c : cases) {
        TMACList list;
        // An entry added beforehand; the count staying 1 after a failed load shows that no line of
        // a failing list is added.
        list.Add(std::make_unique<TMACObject>(0x1234));
        try {
            list.LoadFromStringList(c.lines);
            ADD_FAILURE() << "accepted " << c.lines.back();
        } catch (const EMACListError& e) {
            EXPECT_EQ(e.Line(), c.line);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_EQ(list.Count(), 1);
    }
}

TEST(MacList, WriteReplacesAndKeepsTheSameObject) {
    TMACList list;
    list.LoadFromStringList({"1", "2"});
    TMACObject* first = list.ReadFromTMACList(0);
    first->SetMBId(5);
    // Writing an object onto its own place keeps it (and its addresses).
    list.WritetoTMACList(std::unique_ptr<TMACObject>(first), 0);
    EXPECT_EQ(list.ReadFromTMACList(0), first);
    EXPECT_EQ(list.ReadFromTMACList(0)->MBId(), 5);
    list.WritetoTMACList(std::make_unique<TMACObject>(0xABC, 7, 9), 1);
    EXPECT_EQ(list.ReadFromTMACList(1)->MACAddress(), 0xABCu);
    EXPECT_EQ(list.ReadFromTMACList(1)->MBGId(), 9);
    // Index 2 equals the count, so it is out of range, as -1 is.
    EXPECT_THROW(list.WritetoTMACList(std::make_unique<TMACObject>(), 2), std::out_of_range);
    EXPECT_THROW(list.ReadFromTMACList(-1), std::out_of_range);
    // Removing by pointer moves the later entry down to index 0.
    list.Remove(list.ReadFromTMACList(0));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.ReadFromTMACList(0)->MACAddress(), 0xABCu);
    // The lock is re-entrant: a caller holding it may use the list.
    list.MACObjectListLock();
    list.Add(std::make_unique<TMACObject>(3));
    list.MACObjectListUnLock();
    EXPECT_EQ(list.Count(), 2);
}

} // namespace
} // namespace kalvo
