/*
 * Exercises the register tables: loading definitions from ini sections, address lists and
 * description lists, warnings for lines that define no register, the order kept across large and
 * unsorted loads, reading values back from ini files, lookup by group, the placing of unlisted
 * registers, the split of a table into read and write requests, and storing reply words. In most
 * tests a FakeRegisterDevice owns the tables, so writes caused by loading values can be checked in
 * its recorded list, and its Config chooses which cfg masks apply.
 */
#include "model/ModbusRegisterCollections.h"

#include "FakeRegisterDevice.h"
#include "common/IniFilesExt.h"
#include "model/NumberText.h"

#include <gtest/gtest.h>

using namespace kalvo;
using kalvo::test::FakeRegisterDevice;
using kalvo::test::RecordedWrite;

namespace {

// Addresses in table order, which for master tables is ascending address order.
std::vector<uint16_t> Addresses(const TModbusRegisters& table) {
    std::vector<uint16_t> out;
    table.GetAddresses(out);
    return out;
}

// One section holds every case of key parsing, collision and pairing; only [t] is loaded, so
// [other] adds nothing.
TEST(LoadSection, KeysGiveAddressesAndPairsGetTheirSecondWord) {
    FakeRegisterDevice dev;
    // With this config the cfg=0004 line is dropped and the cfg=0001 line kept.
    dev.Config = 0x0001;
    TAdvIni store;
    store.SetText("[t]\n"
                  "hr_0010=E;3;First;first\n"
                  "hr_000a=;3;Ten;ten\n"
                  "hr_10=;3;Collides;again\n" // also 0x10: skipped
                  "HR_0011=;3;Case;case\n"    // the prefix is case-sensitive
                  "hr_zz=;3;Bad;bad\n"
                  "xx_0012=;3;Other;other\n"
                  "hr_0020=;4;Double;dw\n"
                  "hr_0021=;3;Second;second\n" // the pair's second word: skipped
                  "hr_0031=;3;Taken;taken\n"
                  "hr_0030=;4;Pair;pair\n" // its second word is taken: skipped whole
                  "hr_ffff=;0;Last;last\n" // no room for a second word
                  "hr_0040=;3;\"Filtered?cfg=0004\";filtered\n"
                  "hr_0041=;3;Off;off\n"
                  "hr_0042=;3;\"Kept?cfg=0001\";kept\n"
                  "[other]\nhr_0001=;3;x;x\n");
    TAdvIni filter;
    // The filter list drops hr_0041 with 0 and keeps hr_0042 with 1; hr_0040, which it does not
    // list, is already gone by its cfg mask.
    filter.SetText("[t]\nhr_0041=0\nhr_0042=1\n");
    dev.Holding.Add(store, "t", "hr_", &filter);

    // Of the two keys for 0x10 the first line wins. The kind 4 line at 0x20 adds a helper register
    // at 0x21, so the explicit hr_0021 line is skipped; hr_0031 came first, so the pair at 0x30
    // cannot get its second word and is dropped, and kind 0 at ffff has no next address.
    EXPECT_EQ(Addresses(dev.Holding), (std::vector<uint16_t>{0x0a, 0x10, 0x20, 0x21, 0x31, 0x42}));
    EXPECT_EQ(dev.Holding.FindByAddress(0x10)->Name(), "first");
    EXPECT_EQ(dev.Holding.FindByAddress(0x0a)->Name(), "ten");
    auto* second = dev.Holding.FindByAddress(0x21);
    // The helper's definition is generated, marked hidden and as an extension, and points back to
    // its first word.
    EXPECT_EQ(second->DefinitionString(), "H;3;;");
    EXPECT_TRUE(second->Definition().AttrHidden());
    EXPECT_TRUE(second->Definition().IsExtension());
    EXPECT_EQ(second->Definition().Previous(), dev.Holding.FindByAddress(0x20));
    EXPECT_EQ(dev.Holding.HighestAddress(), 0x42);

    // Only the values of first words are written; definitions of all.
    TAdvIni out;
    dev.Holding.WriteValuesToIniFile(out, "v");
    EXPECT_EQ(out.ReadSection("v"),
              (std::vector<std::string>{"ten", "first", "dw", "taken", "kept"}));
    dev.Holding.WriteFormatterStringsToIniFile(out, "d", "hr_");
    // Definition strings are written under keys rebuilt from the prefix and a four-digit lowercase
    // address.
    EXPECT_EQ(out.ReadString("d", "hr_0021", "?"), "H;3;;");
    EXPECT_EQ(out.ReadString("d", "hr_000a", "?"), ";3;Ten;ten");

    // Not a definition-driven device: masks are not applied.
    FakeRegisterDevice plain;
    plain.Holding.Add(store, "t", "hr_");
    // Both masked lines exist here, since this device keeps the default Config of -1 and no filter
    // list is passed.
    EXPECT_TRUE(plain.Holding.exists(0x40));
    EXPECT_TRUE(plain.Holding.exists(0x41));
}

TEST(LoadSection, DescriptionsAndAddressListsSkipTakenAddresses) {
    FakeRegisterDevice dev;
    // Adding a taken address returns nullptr and leaves the table as it was.
    EXPECT_NE(dev.Coils.Add(5), nullptr);
    EXPECT_EQ(dev.Coils.Add(5), nullptr);
    // A list may be unsorted; the taken 5 is skipped and the table stays in address order.
    dev.Coils.Add(std::vector<uint16_t>{9, 1, 5});
    EXPECT_EQ(Addresses(dev.Coils), (std::vector<uint16_t>{1, 5, 9}));

    // Each description pairs an address with its definition line; the second line for 3 is skipped
    // and c is dropped by its prg filter.
    dev.Holding.Add(TModbusMasterRegisterDescriptions{
        {3, ";3;a;a"}, {3, ";3;b;b"}, {4, ";3;\"c?prg=Other\";c"}, {2, ";4;d;d"}, {6, ";3;short"}});
    // No helper word from descriptions; a short line makes no register.
    EXPECT_EQ(Addresses(dev.Holding), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(dev.Holding.FindByAddress(3)->Name(), "a");
    // Names are found without regard to case.
    EXPECT_EQ(dev.Holding.FindByName("D")->Address(), 2);

    // Keeps only registers whose addresses are in the list; 100, not present, is not added.
    dev.Coils.AndRegisters({1, 9, 100});
    EXPECT_EQ(Addresses(dev.Coils), (std::vector<uint16_t>{1, 9}));
}

// A line that defines no register is named in a warning, and no register
// appears in its place (it would show as an empty value and be polled).
TEST(LoadSection, LinesThatDefineNoRegisterAreWarnedByKey) {
    FakeRegisterDevice dev;
    TAdvIni store;
    store.SetText("[t]\n"
                  "hr_0001=E;3;Good;good\n"
                  "hr_0002=E;3;Three\n"
                  "hr_0003=E;x;Kind;kind\n"
                  "hr_0004=E;13;Kind;kind13\n"
                  "hr_0005=E;259;Wraps;wraps\n" // low 8 bits: rftWord
                  "hr_zz=;3;Bad;bad\n"
                  "hr_10001=;3;Far;far\n" // would wrap onto address 1
                  "hr_0001=;3;Again;again\n"
                  "hr_0010=;4;Pair;pair\n"
                  "hr_0011=;3;Second;second\n"
                  "hr_ffff=;0;Last;last\n"
                  "hr_0020=;3;\"Other?prg=Other\";other\n" // filtered: no fault
                  "ir_0001=;3\n"                           // another table's key
                  "description=x\n");
    std::vector<std::string> warnings;
    // The prefix selects the keys considered, so ir_0001 and description are passed over without a
    // warning.
    dev.Holding.AddLines(store.ReadSectionPairs("t"), "hr_",
                         TModbusMasterHoldingRegisters::RegClass(), nullptr, &warnings);
    // Only lines that define a register leave an address: 1 from the first hr_0001 line, 5, and
    // the pair at 0x10 with its helper at 0x11.
    EXPECT_EQ(Addresses(dev.Holding), (std::vector<uint16_t>{1, 5, 0x10, 0x11}));
    EXPECT_EQ(dev.Holding.FindByAddress(1)->Name(), "good");
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "hr_0002: not a definition line (fewer than four fields)",
                            "hr_0003: not a definition line (kind \"x\" is not a number)",
                            "hr_0004: not a definition line (kind 13 is not 0..12)",
                            "hr_zz: no hexadecimal address",
                            "hr_10001: address past 65535",
                            "hr_0001: address 0001 is already taken",
                            "hr_0011: address 0011 is already taken",
                            "hr_ffff: a 32-bit value needs the next address, past 65535",
                        }));
    // The loader through a store says the same, with or without a list.
    FakeRegisterDevice again;
    // Loaded through the store without a warnings list, the same lines give the same addresses.
    again.Holding.Add(store, "t", "hr_");
    EXPECT_EQ(Addresses(again.Holding), Addresses(dev.Holding));
}

// Loads of any size and order end in address order, and each register is
// found where it is.
TEST(LoadSection, LargeLoadsInAnyOrderKeepAddressOrder) {
    FakeRegisterDevice dev;
    // Two registers are added singly before the bulk list, so the list has to merge into them.
    dev.Holding.Add(uint16_t{100});
    dev.Holding.Add(uint16_t{5});
    std::vector<uint16_t> addresses;
    // 0xFFFF is a multiple of 3, so stepping by 3 ends exactly at 0 after 21846 addresses; 5, 7
    // and 100 are not among them, but 6 is.
    for (int a = 0xFFFF; a >= 0; a -= 3) addresses.push_back(static_cast<uint16_t>(a));
    addresses.push_back(5); // taken
    addresses.push_back(7);
    addresses.push_back(7); // twice in one list
    dev.Holding.Add(addresses);
    std::vector<uint16_t> got = Addresses(dev.Holding);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // No address appears twice, so the duplicate 7 and the taken 5 added nothing.
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.size(), 65536u / 3 + 1 + 3); // 0xFFFF..0 by 3, and 5, 7, 100
    EXPECT_EQ(dev.Holding.HighestAddress(), 0xFFFF);
    for (std::size_t i = 0; i < dev.Holding.Count(); ++i) {
        TModbusRegister* reg = dev.Holding.Item(i);
        // IndexOf agrees with Item at every position, and each register's owner is this table.
        ASSERT_EQ(dev.Holding.IndexOf(reg), static_cast<int>(i));
        ASSERT_EQ(reg->Owner(), &dev.Holding);
    }
    // 5, 6 and 7 are consecutive and 8 is absent, so the block starting at 5 ends at 7.
    EXPECT_EQ(dev.Holding.FindLastUsedOfBlock(dev.Holding.FindByAddress(5))->Address(), 7);
    EXPECT_EQ(dev.Holding.IndexOf(nullptr), -1);
    FakeRegisterDevice other;
    // A register owned by another table is not found here.
    EXPECT_EQ(dev.Holding.IndexOf(other.Holding.Add(5)), -1);

    // Pairs from the top down: each 32-bit value at an even address, then a
    // line for its second word, which finds the address taken.
    std::string text = "[t]\n";
    // Even addresses from 0xFFFE down to 0 make 32768 pairs; each odd line finds its address
    // taken, giving 32768 warnings, and the helpers fill every odd address, giving 65536
    // registers.
    for (int a = 0xFFFE; a >= 0; a -= 2) {
        char line[64];
        std::snprintf(line, sizeof line, "ir_%04x=;4;c;r%x\nir_%04x=;3;c;r%x\n", a, a, a + 1,
                      a + 1);
        text += line;
    }
    TAdvIni store;
    store.SetText(text);
    std::vector<std::string> warnings;
    dev.Input.AddLines(store.ReadSectionPairs("t"), "ir_", TModbusMasterInputRegisters::RegClass(),
                       nullptr, &warnings);
    ASSERT_EQ(dev.Input.Count(), 65536u);
    EXPECT_EQ(warnings.size(), 32768u);
    EXPECT_EQ(dev.Input.FindByAddress(0x1235)->DefinitionString(), "H;3;;");
    EXPECT_EQ(dev.Input.FindByAddress(0x1235)->Definition().Previous(),
              dev.Input.FindByAddress(0x1234));
    // With every address present, a register's index equals its address.
    EXPECT_EQ(dev.Input.Item(0x1234)->Name(), "r1234");
}

TEST(Collections, ValuesReadBackWithEitherSeparator) {
    // Fixes '.' as decimal and ',' as thousands separator so the results do not depend on the
    // machine's locale.
    SetSystemFormatSettings(TFormatSettings{'.', ','});
    FakeRegisterDevice dev;
    auto* a = dev.Holding.Add(1);
    // Only a has auto-update set, so only a change of a's value sends a write to the device.
    a->SetDefinitionString(";3;A;a;%.1f;;;1;10");
    a->SetAutoUpdate(true);
    auto* b = dev.Holding.Add(2);
    b->SetDefinitionString(";3;B;b;%.1f;;;1;10");
    auto* c = dev.Holding.Add(3);
    c->SetDefinitionString(";3;C;c;%.1f;;;1;10");
    c->SetRawWord(77);
    for (auto* r : {a, b, c}) r->Definition().ProcessLinks();
    TAdvIni store;
    // B=1;5 read with ';' as decimal separator is 1.5, held as raw 15, so these registers hold ten
    // times the value; c has no key here.
    store.SetText("[s]\na=12,5\nB=1;5\n");
    dev.Holding.ReadValuesFromIniFile(store, "s", ';');
    EXPECT_EQ(a->RawWord(), 0);                          // ',' is not the separator named
    EXPECT_EQ(b->RawWord(), 15);                         // names match without case
    EXPECT_EQ(c->RawWord(), 77);                         // no key: left alone
    dev.Holding.ReadValuesFromIniFile(store, "s", '\0'); // thousands separator
    // 12,5 now gives raw 125, and the change on a is written once as a single register.
    EXPECT_EQ(a->RawWord(), 125);
    EXPECT_EQ(dev.Writes(), (std::vector<RecordedWrite>{{"single", 1, {125}, {}}}));

    // Readings in the same file: input registers are left alone, the rest loads.
    auto* reading = dev.Input.Add(1);
    reading->SetDefinitionString(";3;R;b");
    store.SetText("[s]\na=1\nb=2\nc=3\n");
    // The input table also finds b in the file, and the call must not throw.
    EXPECT_NO_THROW(dev.Input.ReadValuesFromIniFile(store, "s", '.'));
    dev.Holding.ReadValuesFromIniFile(store, "s", '.');
    EXPECT_EQ(c->RawWord(), 30);

    // A value a register cannot hold leaves it as it was; the rest loads.
    store.SetText("[s]\na=7000\nb=x\nc=4\n");
    dev.ClearWrites();
    EXPECT_NO_THROW(dev.Holding.ReadValuesFromIniFile(store, "s", '.'));
    // a=7000 would need a raw word of 70000, more than 16 bits hold, so a keeps 10 from the
    // previous load; b=x does not parse, so b keeps 20.
    EXPECT_EQ(a->RawWord(), 10);
    EXPECT_EQ(b->RawWord(), 20);
    EXPECT_EQ(c->RawWord(), 40);
    EXPECT_TRUE(dev.Writes().empty()); // a, the only register that writes, refused
    // Clears the override so later tests follow the locale again.
    SetSystemFormatSettings(std::nullopt);
}

TEST(Collections, GroupsCompareWithUnderscoresAndWithoutCase) {
    FakeRegisterDevice dev;
    // Groups compare with '_' equal to a space and without case, so a and b match "Output voltage"
    // while c's shorter group does not and d has none.
    const char* lines[] = {";3;\"a?g=Output_voltage\";a", ";3;\"b?g=output_VOLTAGE\";b",
                           ";3;\"c?g=Output\";c", ";3;d;d"};
    for (uint16_t i = 0; i < 4; ++i) dev.Input.Add(i)->SetDefinitionString(lines[i]);
    std::vector<TModbusRegister*> found;
    dev.Input.CollectByGroup(found, "Output voltage");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->Name(), "a");
    EXPECT_EQ(found[1]->Name(), "b");
    // Removing the group deletes both matching registers, leaving 2 and 3.
    dev.Input.RemoveByGroup("Output voltage");
    EXPECT_EQ(Addresses(dev.Input), (std::vector<uint16_t>{2, 3}));

    std::vector<std::pair<std::string, TModbusRegister*>> names;
    dev.Input.GetItemNames(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].first, "c");
    EXPECT_EQ(names[0].second, dev.Input.FindByAddress(2));
}

TEST(Collections, UnlistedRegistersComeFirstInTheBaseOrder) {
    // A base table without an owner device, to show its ordering apart from the master tables.
    TModbusRegisters table(nullptr);
    auto make = [](uint16_t a, bool unlisted) {
        auto r = std::make_unique<TModbusMasterInputDiscrete>(nullptr, a);
        r->SetUnlisted(unlisted);
        return r;
    };
    table.Add(make(5, false));
    table.Add(make(3, true));
    table.Add(make(2, false));
    table.Add(make(7, true));
    table.Add(make(3, false));
    std::vector<uint16_t> order = Addresses(table);
    // Unlisted registers come first in descending address order, listed ones follow in ascending
    // order, and a base table takes address 3 twice.
    EXPECT_EQ(order, (std::vector<uint16_t>{7, 3, 2, 3, 5}));
    // Only listed registers count, so the unlisted 7 is ignored here; First and Last likewise skip
    // the unlisted front.
    EXPECT_EQ(table.HighestAddress(), 5);
    EXPECT_EQ(table.ListedCount(), 3u);
    EXPECT_EQ(table.First()->Address(), 2);
    EXPECT_EQ(table.Last()->Address(), 5);
    // With nullptr the search starts at the first listed register, and 2 and 3 are consecutive, so
    // it ends at 3.
    EXPECT_EQ(table.FindLastUsedOfBlock(nullptr)->Address(), 3);
    // Item(3) is the listed 3, and the next used register is 5.
    EXPECT_EQ(table.FindNextUsed(table.Item(3))->Address(), 5);
    EXPECT_EQ(table.FindNextUsed(table.Last()), nullptr);

    // A register that becomes unlisted moves to the front with the next add.
    table.Item(4)->SetUnlisted(true); // address 5
    // Changing the flag does not reorder the table by itself; the index stays 4 until the next add
    // sorts it.
    EXPECT_EQ(table.IndexOf(table.Item(4)), 4);
    table.Add(make(1, false));
    EXPECT_EQ(Addresses(table), (std::vector<uint16_t>{7, 5, 3, 1, 2, 3}));
    for (std::size_t i = 0; i < table.Count(); ++i)
        EXPECT_EQ(table.IndexOf(table.Item(i)), static_cast<int>(i));

    // A master table keeps plain address order whatever is added.
    TModbusMasterInputDiscretes master(nullptr);
    // The same registers in a master table are ordered by address alone, whatever their flag.
    master.Add(std::unique_ptr<TModbusRegister>(make(9, false)));
    master.Add(std::unique_ptr<TModbusRegister>(make(4, true)));
    EXPECT_EQ(Addresses(master), (std::vector<uint16_t>{4, 9}));
    EXPECT_EQ(master.FindByAddress(4)->Address(), 4);
}

// One table: its addresses, whether they are coils, the transfer limit, the read mode and whether
// gaps are skipped, with the expected read and write requests, each a start address and a count.
struct BlockCase {
    const char* what;
    std::vector<uint16_t> addresses;
    bool bits;
    int64_t limit;
    TReadMode mode;
    bool skipUnused;
    std::vector<TRegisterBlock> reads;
    std::vector<TRegisterBlock> writes;
};

std::vector<uint16_t> Span(uint16_t from, uint16_t count) {
    std::vector<uint16_t> out;
    for (uint16_t i = 0; i < count; ++i) out.push_back(static_cast<uint16_t>(from + i));
    return out;
}

// Joins address lists so a case can describe a gap, as 0..4 followed by 6..205.
std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Blocks, ReadAndWriteRequests) {
    // Registers go at most 125 per read and 120 per write whatever the limit; coils follow the
    // limit up to 2000 per read and 1968 per write, and limit 0 counts as 1. Skipping cuts a block
    // at each gap: 0..4, then 6..205 split as 125 and 75 for reads or 120 and 80 for writes.
    const BlockCase cases[] = {
        {"gaps skipped", {1, 2, 3, 7}, false, 255, rmAll, true, {{1, 3}, {7, 1}}, {{1, 3}, {7, 1}}},
        {"gaps read", {1, 2, 3, 7}, false, 255, rmAll, false, {{1, 7}}, {{1, 3}, {7, 1}}},
        {"used runs", {1, 2, 3, 7}, false, 255, rmUsed, false, {{1, 3}, {7, 1}}, {{1, 3}, {7, 1}}},
        {"registers",
         Span(0, 300),
         false,
         255,
         rmAll,
         false,
         {{0, 125}, {125, 125}, {250, 50}},
         {{0, 120}, {120, 120}, {240, 60}}},
        {"coils, limit 10",
         Span(1, 25),
         true,
         10,
         rmAll,
         false,
         {{1, 10}, {11, 10}, {21, 5}},
         {{1, 10}, {11, 10}, {21, 5}}},
        {"coils, default limit",
         Span(0, 300),
         true,
         255,
         rmAll,
         false,
         {{0, 255}, {255, 45}},
         {{0, 255}, {255, 45}}},
        {"coils, no limit",
         Span(0, 4000),
         true,
         65535,
         rmAll,
         false,
         {{0, 2000}, {2000, 2000}},
         {{0, 1968}, {1968, 1968}, {3936, 64}}},
        {"limit 0 is 1",
         {5, 6, 7},
         false,
         0,
         rmAll,
         false,
         {{5, 1}, {6, 1}, {7, 1}},
         {{5, 1}, {6, 1}, {7, 1}}},
        {"limit too large",
         Span(0, 130),
         false,
         1 << 20,
         rmAll,
         false,
         {{0, 125}, {125, 5}},
         {{0, 120}, {120, 10}}},
        {"skip cuts blocks",
         Span(0, 5) + Span(6, 200),
         false,
         255,
         rmAll,
         true,
         {{0, 5}, {6, 125}, {131, 75}},
         {{0, 5}, {6, 120}, {126, 80}}},
        {"top address", {0xFFFE, 0xFFFF}, false, 255, rmAll, false, {{0xFFFE, 2}}, {{0xFFFE, 2}}},
        {"empty", {}, false, 255, rmAll, true, {}, {}},
    };
    for (const BlockCase& c : cases) {
        FakeRegisterDevice dev;
        TModbusMasterRegisters& table =
            c.bits ? static_cast<TModbusMasterRegisters&>(dev.Coils) : dev.Holding;
        if (c.bits)
            dev.Coils.Add(c.addresses);
        else
            dev.Holding.Add(c.addresses);
        // Limit and mode are set after loading and apply to both block builders.
        table.SetRegisterTransLim(c.limit);
        table.SetReadMode(c.mode);
        EXPECT_EQ(table.ReadBlocks(c.skipUnused), c.reads) << c.what;
        EXPECT_EQ(table.WriteBlocks(), c.writes) << c.what;
    }
}

TEST(Blocks, ReplyWordsGoToTheirRegisters) {
    FakeRegisterDevice dev;
    dev.Input.Add(std::vector<uint16_t>{10, 12});
    dev.Coils.Add(std::vector<uint16_t>{0xFFFF});
    const uint16_t words[] = {1, 2, 3, 4};
    // Four words cover 10..13; 11 and 13 have no register and their words are passed over, so 12
    // gets the third word.
    dev.Input.StoreRemoteWords(10, words, 4);
    EXPECT_EQ(dev.Input.FindByAddress(10)->Value(), 1);
    EXPECT_EQ(dev.Input.FindByAddress(12)->Value(), 3);
    EXPECT_TRUE(dev.Input.FindByAddress(12)->UpdatedRemotely());
    // Starting at 0xFFFE only two of the four words fall on valid addresses, and the coil at
    // 0xFFFF gets the second word, 2, which reads as set.
    dev.Coils.StoreRemoteWords(0xFFFE, words, 4); // stops at the last address
    EXPECT_TRUE(dev.Coils.FindByAddress(0xFFFF)->Value());
}

} // namespace
