/*
 * Drives the register model through a fake device whose holding, coil, input and string tables are
 * filled with Add. Each test sets a definition string on a register and then works it from both
 * sides: SetRemoteValue as a poll would, and SetValue, SetValueAsFloat or SetAsString as a user
 * would. It then checks raw words, display texts, raised events and the writes the fake device
 * records. 32-bit kinds span two consecutive words, and several tests check that reads, events,
 * writes and queueing treat such a pair as one unit. The threaded tests cover delayed writes,
 * replacing a handler while another thread raises events, and coil pulses.
 */
#include "model/ModbusRegisters.h"

#include "FakeRegisterDevice.h"
#include "model/ModbusRegisterCollections.h"
#include "model/NumberText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace kalvo;
using kalvo::test::FakeRegisterDevice;
using kalvo::test::RecordedWrite;
using namespace std::chrono_literals;

namespace {

// Holding registers at 100 and 101 with a definition on the first; for
// 32-bit kinds the second word is the helper register of a pair.
class HoldingPair : public ::testing::Test {
protected:
    // Pins '.' as decimal and ',' as thousands separator so the expected texts do not follow the
    // machine's locale; TearDown hands the choice back to the system.
    void SetUp() override { SetSystemFormatSettings(TFormatSettings{'.', ','}); }
    void TearDown() override { SetSystemFormatSettings(std::nullopt); }

    // Rebuilds the table for each case. Word 100 gets the definition. When that kind spans two
    // words, word 101 gets the helper definition and the low word. ProcessLinks runs only after
    // both words are in the table. For ";4;c;n" with hi 1 and lo 2, word 100 ends up holding 1 and
    // word 101 holding 2.
    TModbusMasterHoldingRegister* Define(const std::string& line, uint16_t hi = 0,
                                         uint16_t lo = 0) {
        dev.Holding.Clear();
        auto* first = dev.Holding.Add(100);
        first->SetDefinitionString(line);
        if (first->Definition().IsDouble()) {
            auto* second = dev.Holding.Add(101);
            second->SetDefinitionString(kHelperRegisterDefinition);
            second->SetRawWord(lo);
        }
        first->Definition().ProcessLinks();
        first->SetRawWord(hi);
        return first;
    }
    // Reads a word straight from the table, without the register's scaling, so write cases can
    // check exactly which bits were stored.
    uint16_t Word(uint16_t address) { return dev.Holding.FindByAddress(address)->RawWord(); }

    FakeRegisterDevice dev;
};

// Each case gives a definition, the raw high and low words, and the expected number and text.
// Reads scale by the eighth field over the ninth: 1234 with 1 and 10 reads 123.4. Kind 1 reads
// 0xFFF6 as -10, which scales to -1.0. Kind 11 reads 0x8000 as 0 and 0x7FF6 as -10. Kind 4 joins
// 0x0001 and 0x86A0 into 100000. A %d format yields an error text instead of throwing.
TEST_F(HoldingPair, ReadsEveryKind) {
    struct Case {
        const char* line;
        uint16_t hi, lo;
        double number;
        const char* text;
    } cases[] = {
        {";3;c;n;%.1f;;;1;10", 1234, 0, 123.4, "123.4"},
        {";1;c;n;%.1f;;;1;10", 0xFFF6, 0, -1.0, "-1.0"},
        {";11;c;n;%.0f;;;1;1", 0x8000, 0, 0, "0"},
        {";11;c;n;%.0f;;;1;1", 0x7FF6, 0, -10, "-10"},
        {";4;c;n;%.0f", 0x0001, 0x86A0, 100000, "100000"},
        {";2;c;n;%.0f", 0xFFFF, 0xFFFE, -2, "-2"},
        {";0;c;n;%.5f", 0x4049, 0x0FDB, 3.14159274, "3.14159"},
        {";9;c;n;%.1f;;;1;10", 0xFFFF, 0xFFF6, -1.0, "-1.0"},
        {";10;c;n;%.1f;;;1;10", 0x0001, 0x0000, 6553.6, "6553.6"},
        {";12;c;n;%.1f", 0xC000, 0, -2.0, "-2.0"},
        {";3;c;n;%.1f;;;1;0", 5, 0, 5.0, "5.0"},   // a divider of 0 counts as 1
        {";3;c;n;%.1f;;;-2;-4", 5, 0, 5.0, "5.0"}, // so do negative factors
        {";3;c;n;%.1f;;;0;10", 5, 0, 0.5, "0.5"},  // and a multiplier of 0, as in writes
        {";10;c;n;%.0f;;;-3", 1, 2, 65538, "65538"},
        {";3;c;n", 0xFFF6, 0, 65526, "65526"}, // no format: the kind's value
        {";3;c;n;%d;;;1;10", 10, 0, 1.0, "Format '%d' invalid or incompatible with argument"},
        {";6;c;n;%.1f", 1, 0, 0, "0.0"}, // kinds without a number read 0
    };
    for (const Case& c : cases) {
        auto* reg = Define(c.line, c.hi, c.lo);
        // The 1e-6 tolerance allows for the float kinds, whose values, such as 3.14159274 from
        // 0x40490FDB, are not exact decimals.
        EXPECT_NEAR(double(reg->ValueAsFloat()), c.number, 1e-6) << c.line;
        EXPECT_EQ(reg->AsString(), c.text) << c.line;
    }
}

// Without a definition the text treats the word as signed while ValueAsFloat treats it as
// unsigned, so 0xFFF6 shows "-10" but reads 65526.
TEST_F(HoldingPair, RegistersWithoutDefinitionShowTheSignedWord) {
    auto* reg = dev.Holding.Add(1);
    reg->SetRawWord(0xFFF6);
    EXPECT_EQ(reg->AsString(), "-10");
    EXPECT_EQ(double(reg->ValueAsFloat()), 65526.0);
    // SetValueAsFloat cuts 3.9 down to 3 rather than rounding, and SetAsString stores "-1" as the
    // two's complement word 0xFFFF.
    reg->SetValueAsFloat(3.9L); // truncated
    EXPECT_EQ(reg->RawWord(), 3);
    reg->SetAsString("-1");
    EXPECT_EQ(reg->RawWord(), 0xFFFF);
}

// Each case writes one number over a starting word of 0x1234. Writes divide by the eighth field
// and multiply by the ninth: 10 with 5 and 2 gives 4. Limits in the sixth and seventh fields work
// in value units for floats, so 99 clamps to 10.0 (0x4120). For scaled integers they work in raw
// units: 700 x 10 = 7000 clamps to 5000, and -50 x 10 = -500 clamps to -100 (0xFF9C). Rounding is
// half to even. 100000 limited to 70000 splits into 0x0001 and 0x1170.
TEST_F(HoldingPair, WritesEveryKind) {
    struct Case {
        const char* line;
        long double number;
        uint16_t hi, lo;
    } cases[] = {
        {";11;c;n;%.0f;;;1;1", -10, 0x7FF6, 0},
        {";0;c;n", 1.5L, 0x3FC0, 0x0000},
        {";0;c;n;%.1f;;10", 99, 0x4120, 0x0000}, // clamped in value units
        {";0;c;n;%.1f;-3", -99, 0xC040, 0x0000},
        {";12;c;n", 65520, 0x7BFF, 0}, // truncated
        {";12;c;n;%.1f;-1;2", 5, 0x4000, 0},
        {";3;c;n;%.0f;;;1;1", 2.5L, 2, 0}, // halves to even
        {";3;c;n;%.0f;;;1;1", 3.5L, 4, 0},
        {";3;c;n;%.1f;;5000;1;10", 700, 5000, 0}, // limits in raw units
        {";1;c;n;%.1f;-100;;1;10", -50, 0xFF9C, 0},
        {";3;c;n;%.1f;;;5;2", 10, 4, 0}, // x divider / multiplier
        {";3;c;n;%.1f;;;1;0", 7, 7, 0},  // divider 0 counts as 1 both ways
        {";3;c;n;%.1f;;;0;1", 7, 7, 0},  // multiplier 0 counts as 1
        {";2;c;n", -2, 0xFFFF, 0xFFFE},
        {";4;c;n;%.0f;;70000", 100000, 0x0001, 0x1170},
        {";10;c;n;%.1f;;;1;10", 6553.6L, 0x0001, 0x0000},
        {";9;c;n;%.1f;;;1;10", -1, 0xFFFF, 0xFFF6},
        {";5;c;n;a;b", 1, 0x1234, 0}, // a list takes no number
    };
    for (const Case& c : cases) {
        auto* reg = Define(c.line, 0x1234, 0);
        reg->SetValueAsFloat(c.number);
        EXPECT_EQ(Word(100), c.hi) << c.line;
        // Only kinds that span two words have a word 101; for the others Define never adds it, so
        // looking it up would find nothing.
        if (reg->Definition().IsDouble()) {
            EXPECT_EQ(Word(101), c.lo) << c.line;
        }
    }
    // After the throw for NaN the word still holds the 42 that Define stored.
    auto* reg = Define(";3;c;n;%.0f", 42);
    EXPECT_THROW(reg->SetValueAsFloat(NAN), ERegisterValueError);
    EXPECT_EQ(Word(100), 42);
}

TEST_F(HoldingPair, TextUsesTheLocaleSeparatorAndListsMatchWithoutCase) {
    auto* reg = Define(";3;c;n;%.1f;;;1;10");
    // The switch to a decimal comma comes after Define. "12,3" then parses to 12.3, is stored as
    // 123 under divider 10, and reads back with the same comma.
    SetSystemFormatSettings(TFormatSettings{',', '.'});
    reg->SetAsString("12,3");
    EXPECT_EQ(reg->RawWord(), 123);
    EXPECT_EQ(reg->AsString(), "12,3");
    EXPECT_THROW(reg->SetAsString("12.3"), ERegisterValueError); // not a number here: no change
    EXPECT_EQ(reg->RawWord(), 123);

    // Raw 7 lies past the three texts, so the last one is shown. "on" matches "On" regardless of
    // case and stores its index 1. An unknown text throws and keeps that index.
    reg = Define(";5;c;n;Off;On;Auto", 7);
    EXPECT_EQ(reg->AsString(), "Auto"); // beyond the list: the last text
    reg->SetAsString("on");
    EXPECT_EQ(reg->RawWord(), 1);
    EXPECT_THROW(reg->SetAsString("bogus"), ERegisterValueError);
    EXPECT_EQ(reg->RawWord(), 1);

    reg = Define(";5;c;n", 3); // a list without texts shows its number
    EXPECT_EQ(reg->AsString(), "3");
}

// The P flag replaces the precision of the format with one that follows the scale: divider 100
// gives two decimals, and multiplier 5 with divider 1 gives none. A negative divider or a zero
// multiplier keeps %.3f. Without P the format is left as written.
TEST_F(HoldingPair, AutoPrecisionFollowsTheScale) {
    struct Case {
        const char* line;
        const char* format;
    } cases[] = {
        {"P;3;c;n;%.3f;0;;1;100", "%.2f"},   {"P;3;c;n;%.3f;0;;5;1", "%.0f"},
        {"P;3;c;n;%.3f;50;;1;1000", "%.2f"}, {"P;3;c;n;%.3f;0;;1;-10", "%.3f"},
        {"P;3;c;n;%.3f;0;;0;10", "%.3f"},    {";3;c;n;%.3f;0;;1;100", "%.3f"},
    };
    for (const Case& c : cases) EXPECT_EQ(Define(c.line)->DisplayFormat(), c.format) << c.line;
    // Raw 1234 over divider 100 shows two decimals, 12.34, not the three the written %.3f asks
    // for.
    EXPECT_EQ(Define("P;3;c;n;%.3f;0;;1;100", 1234)->AsString(), "12.34");
}

// Records the order of change events as "<address><kind>" entries.
struct EventLog {
    std::vector<std::string> entries;
    // Adds one handler to each of the three event lists. Each handler checks that the sender is
    // the register and appends its address with r, l or c, so one log can interleave several
    // registers in firing order.
    void Watch(TModbusRegister* reg) {
        auto tag = [this, reg](const char* kind) {
            return TNotifyEvent([this, reg, kind](TObject* sender) {
                EXPECT_EQ(sender, reg);
                entries.push_back(std::to_string(reg->Address()) + kind);
            });
        };
        reg->OnRemoteChangedList().Add(tag("r"));
        reg->OnLocalChangedList().Add(tag("l"));
        reg->OnChangedList().Add(tag("c"));
    }
};

TEST_F(HoldingPair, RemoteWordsRaiseEventsByTheirPlaceInAPair) {
    auto* single = dev.Holding.Add(1);
    single->SetDefinitionString(";3;c;n");
    EventLog log;
    log.Watch(single);
    single->SetRemoteValue(0); // first value always reports
    single->SetRemoteValue(0);
    single->SetRemoteValue(5);
    // Of three remote values only the first and the change to 5 raise events, and each raises the
    // remote event before the general change event.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"1r", "1c", "1r", "1c"}));
    EXPECT_TRUE(single->UpdatedRemotely());
    EXPECT_FALSE(single->UpdatedLocaly());

    auto* first = Define(";4;c;n");
    auto* second = dev.Holding.FindByAddress(101);
    log.entries.clear();
    log.Watch(first);
    log.Watch(second);
    // The first word of a pair raises nothing and stays unset on its own. Each write to the second
    // word completes the pair, and both words then raise their events, first word first, even when
    // the value repeats.
    first->SetRemoteValue(1);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_FALSE(first->IsSet());
    second->SetRemoteValue(2);
    second->SetRemoteValue(2); // unchanged, still reported
    EXPECT_EQ(log.entries, (std::vector<std::string>{"100r", "100c", "101r", "101c", "100r", "100c",
                                                     "101r", "101c"}));
}

TEST_F(HoldingPair, HandlersOnTheFirstWordGoToTheSecond) {
    auto* first = Define(";0;c;n");
    auto* second = dev.Holding.FindByAddress(101);
    int calls = 0;
    // A handler set on the first word of a pair is stored on the second, so it fires once per
    // complete pair: two words read, one call.
    first->SetOnRemoteChanged(TNotifyEvent([&](TObject*) { ++calls; }));
    EXPECT_FALSE(first->OnRemoteChanged());
    EXPECT_TRUE(second->OnRemoteChanged());
    first->SetRemoteValue(0x4049);
    second->SetRemoteValue(0x0FDB);
    EXPECT_EQ(calls, 1);
}

TEST_F(HoldingPair, WriteOnlyRegistersIgnoreWhatIsRead) {
    // The W flag makes a register ignore remote values: the holding word keeps 9, and the coil
    // stays off and unset as if never read.
    auto* reg = Define("W;3;c;n", 9);
    reg->SetRemoteValue(3);
    EXPECT_EQ(reg->RawWord(), 9);
    auto* coil = dev.Coils.Add(1);
    coil->SetDefinitionString("W;6;c;n");
    coil->SetRemoteValue(true);
    EXPECT_FALSE(coil->Value());
    EXPECT_FALSE(coil->IsSet());
}

TEST_F(HoldingPair, LocalSetsWriteOnceThePairIsComplete) {
    auto* single = dev.Holding.Add(1);
    single->SetDefinitionString(";3;c;n");
    EventLog log;
    log.Watch(single);
    single->SetValue(7); // AutoUpdate off: stored silently
    EXPECT_EQ(single->RawWord(), 7);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_TRUE(dev.Writes().empty());

    // With AutoUpdate on, a changed value raises the local and change events and goes out as one
    // single-register write. Repeating the same value does neither.
    single->SetAutoUpdate(true);
    single->SetValue(8);
    single->SetValue(8); // unchanged: nothing
    EXPECT_EQ(dev.Writes(), (std::vector<RecordedWrite>{{"single", 1, {8}, {}}}));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"1l", "1c"}));
    EXPECT_TRUE(single->UpdatedLocaly());

    // A read-only register refuses the local set, so the word keeps 8.
    single->SetReadOnly(true);
    single->SetValue(9);
    EXPECT_EQ(single->RawWord(), 8);

    // AutoUpdate set on the first word of a pair reaches the second. A float write then sends both
    // words in one multiple-register write starting at 100, since 1.5 is 0x3FC00000.
    auto* first = Define(";0;c;n");
    first->SetAutoUpdate(true); // reaches the second word too
    dev.ClearWrites();
    first->SetValueAsFloat(1.5L);
    EXPECT_EQ(dev.Writes(), (std::vector<RecordedWrite>{{"multiple", 100, {0x3FC0, 0}, {}}}));
}

TEST_F(HoldingPair, QueuedRegistersGoToThePollingThread) {
    // With a polling device, a queued register is not written at once; its request goes into the
    // fake device's queue instead.
    dev.Polling = true;
    auto* first = Define(";2;c;n");
    first->SetAutoUpdate(true);
    first->SetQueued(true);
    first->SetValueAsFloat(-2);
    EXPECT_TRUE(dev.Writes().empty());
    // One request for the pair, made by its second word: both words go out
    // together, never torn over two steps.
    EXPECT_EQ(dev.Queue, (std::vector<uint16_t>{101}));

    // Without a polling device, queued registers are written at once.
    dev.Polling = false;
    dev.ClearWrites();
    first->SetValueAsFloat(-3);
    EXPECT_EQ(dev.Writes().size(), 1u);
    EXPECT_TRUE(dev.Queue.empty());
}

TEST_F(HoldingPair, ManufacturerRegistersUseTheirOwnWritesAndAreNeverQueued) {
    dev.Polling = true;
    auto* reg = dev.MfgHolding.Add(5);
    reg->SetDefinitionString(";3;c;n");
    reg->SetAutoUpdate(true);
    reg->SetQueued(true);
    reg->SetUpdateDelay(500);
    reg->SetValue(3);
    auto* first = dev.MfgHolding.Add(6);
    first->SetDefinitionString(";4;c;n");
    dev.MfgHolding.Add(7)->SetDefinitionString(kHelperRegisterDefinition);
    first->Definition().ProcessLinks();
    first->SetAutoUpdate(true);
    first->SetValueAsFloat(65537);
    auto* coil = dev.MfgCoils.Add(1);
    coil->SetAutoUpdate(true);
    coil->SetQueued(true);
    coil->SetValue(true);
    // Even with Queued and a 500 ms update delay set, manufacturer registers are already written
    // when this check runs, each through its own mfg write. 65537 on the pair splits into 1 and 1.
    EXPECT_EQ(dev.Writes(), (std::vector<RecordedWrite>{{"mfgsingle", 5, {3}, {}},
                                                        {"mfgmultiple", 6, {1, 1}, {}},
                                                        {"mfgcoil", 1, {1}, {}}}));
    EXPECT_TRUE(dev.Queue.empty());
}

TEST_F(HoldingPair, CoilsAndTextRegisters) {
    auto* coil = dev.Coils.Add(1);
    coil->SetDefinitionString("F;6;c;n");
    EventLog log;
    log.Watch(coil);
    coil->SetValue(true); // AutoUpdate off: no write, but the event
    EXPECT_TRUE(coil->Value());
    EXPECT_EQ(log.entries, (std::vector<std::string>{"1l", "1c"}));
    coil->SetValue(false);
    coil->SetAutoUpdate(true);
    coil->SetValue(true); // written as on, then shown off (F)
    EXPECT_EQ(dev.Writes(), (std::vector<RecordedWrite>{{"coil", 1, {1}, {}}}));
    EXPECT_FALSE(coil->Value());

    // A coil accepts TRUE and the digit 0 as text, and junk throws. Together with the earlier
    // write these leave two writes in all. Because of the F flag the coil reads back False.
    coil->SetAsString("TRUE");
    coil->SetAsString("0");
    EXPECT_THROW(coil->SetAsString("junk"), ERegisterValueError);
    EXPECT_EQ(dev.Writes().size(), 2u);
    EXPECT_EQ(coil->AsString(), "False");

    // A string register writes its text only when it changes, so the second "abc" adds no write.
    auto* text = dev.HoldingStrings.Add(3);
    text->SetAutoUpdate(true);
    text->SetValue("abc");
    text->SetValue("abc");
    EXPECT_EQ(dev.Writes().back(), (RecordedWrite{"string", 3, {}, "abc"}));
    EXPECT_EQ(dev.Writes().size(), 3u);
    EXPECT_EQ(text->AsString(), "abc");

    // A remote string raises the remote event only on a change. Local sets on input tables throw
    // EAbstractError, for strings, registers and discrete inputs alike. Assign still copies a
    // holding string's text into an input string.
    auto* input = dev.InputStrings.Add(4);
    int remote = 0;
    input->OnRemoteChangedList().Add(TNotifyEvent([&](TObject*) { ++remote; }));
    input->SetRemoteValue("x");
    input->SetRemoteValue("x");
    EXPECT_EQ(remote, 1);
    EXPECT_THROW(input->SetValue("y"), EAbstractError);
    auto* copy = dev.InputStrings.Add(5);
    copy->Assign(*text);
    EXPECT_EQ(copy->Value(), "abc");
    EXPECT_THROW(dev.Input.Add(9)->SetValue(1), EAbstractError);
    EXPECT_THROW(dev.InputDiscretes.Add(9)->SetValue(true), EAbstractError);
}

TEST_F(HoldingPair, VariantsAndAssign) {
    // The same 0xFFFF word gives a signed variant for kind 1 and an unsigned one for kind 3.
    auto* reg = Define(";1;c;n", 0xFFFF);
    EXPECT_EQ(std::get<int16_t>(reg->AsVariant()), -1);
    reg = Define(";3;c;n", 0xFFFF);
    EXPECT_EQ(std::get<uint16_t>(reg->AsVariant()), 0xFFFF);
    // Integer and bool variants store their value cut to 16 bits: 0x12345 becomes 0x2345 and int8
    // -1 becomes 0xFFFF. The double and string cases expect 255, which is the word the uint8 case
    // left behind.
    struct Case {
        TRegisterVariant value;
        uint16_t word;
    } cases[] = {{int32_t(0x12345), 0x2345}, {uint32_t(7), 7},    {true, 1},
                 {int8_t(-1), 0xFFFF},       {uint8_t(255), 255}, {2.5, 255},
                 {std::string("9"), 255}};
    for (const Case& c : cases) {
        reg->SetAsVariant(c.value);
        EXPECT_EQ(reg->RawWord(), c.word) << c.value.index();
    }

    // Assign copies both words of a pair into another device's pair, which is built and linked the
    // same way Define does it.
    auto* first = Define(";4;c;n", 1, 2);
    FakeRegisterDevice other;
    auto* copy = other.Holding.Add(100);
    copy->SetDefinitionString(";4;c;n");
    other.Holding.Add(101)->SetDefinitionString(kHelperRegisterDefinition);
    copy->Definition().ProcessLinks();
    copy->Assign(*first);
    EXPECT_EQ(copy->RawWord(), 1);
    EXPECT_EQ(other.Holding.FindByAddress(101)->RawWord(), 2);
}

TEST(InputRegister, FilterAveragesTheLastSamples) {
    FakeRegisterDevice dev;
    auto* reg = dev.Input.Add(1);
    reg->SetDefinitionString(";3;c;n");
    // A filter of 4 averages the last four remote samples, rounding half up. After 10 to 50 the
    // last four are 20, 30, 40 and 50; 140 plus 2 for rounding, divided by 4, gives 35. RawWord
    // keeps the latest sample. An event follows each change of the total, five in all.
    reg->SetFilterSize(4);
    int events = 0;
    reg->OnRemoteChangedList().Add(TNotifyEvent([&](TObject*) { ++events; }));
    for (uint16_t s : {10, 20, 30, 40, 50}) reg->SetRemoteValue(s);
    EXPECT_EQ(reg->Value(), 35); // (20+30+40+50+2) div 4
    EXPECT_EQ(reg->RawWord(), 50);
    EXPECT_EQ(events, 5);
    reg->SetRemoteValue(20); // replaces 20 by 20: total unchanged, no event
    EXPECT_EQ(events, 5);

    auto* s = dev.Input.Add(2);
    s->SetDefinitionString(";1;c;n");
    // For kind 1 the samples are signed. -10 and -21 fill two of the three places and give -15,
    // toward zero. Adding 40 makes the sum 9; plus 1 (half of 3) and divided by 3, that gives 3.
    // Size 0 turns the filter off, and the value becomes the latest sample.
    s->SetFilterSize(3);
    s->SetRemoteValue(static_cast<uint16_t>(-10));
    s->SetRemoteValue(static_cast<uint16_t>(-21));
    EXPECT_EQ(s->ValueAsSmallInt(), -15); // -31 / 2, toward zero
    s->SetRemoteValue(40);
    EXPECT_EQ(s->ValueAsSmallInt(), 3); // (9 + 1) div 3

    s->SetFilterSize(0);
    EXPECT_EQ(s->ValueAsSmallInt(), 40);

    // Other kinds are not filtered.
    auto* f = dev.Input.Add(3);
    // Kind 12 ignores the filter size: a single sample of 0xC000 already reads as -2.0.
    f->SetDefinitionString(";12;c;n");
    f->SetFilterSize(4);
    f->SetRemoteValue(0xC000);
    EXPECT_EQ(double(f->ValueAsFloat()), -2.0);
}

TEST(InputDiscrete, MappedBitsFollowTheirInputRegister) {
    FakeRegisterDevice dev;
    auto* word = dev.Input.Add(1);
    word->SetDefinitionString(kHelperRegisterDefinition);
    auto* bit3 = dev.InputDiscretes.Add(7);
    // MapTo ties the discrete input to bit 3 of input word 1, so 0x0008 turns it on and 0x0007
    // turns it off.
    bit3->MapTo(word, 3);
    EXPECT_TRUE(bit3->Unlisted());
    EXPECT_TRUE(bit3->Mapped());
    word->SetRemoteValue(0x0008);
    EXPECT_TRUE(bit3->Value());
    word->SetRemoteValue(0x0007);
    EXPECT_FALSE(bit3->Value());

    // Either side may go first.
    dev.InputDiscretes.Remove(bit3);
    word->SetRemoteValue(0x0008);
    auto* bit0 = dev.InputDiscretes.Add(8);
    bit0->MapTo(word, 0);
    // Removing the word unmaps the bit that pointed at it, so the bit is no longer Mapped once its
    // word is gone.
    dev.Input.Remove(word);
    EXPECT_FALSE(bit0->Mapped());
}

TEST(Threads, DelayedWriteSendsTheLatestValueAtMostOncePerDelay) {
    FakeRegisterDevice dev;
    auto* reg = dev.Holding.Add(1);
    reg->SetDefinitionString(";3;c;n");
    reg->SetAutoUpdate(true);
    // With a 300 ms delay the first value goes out at once. Values set within the delay collapse,
    // so only the latest, 3, is written after it and no further write follows. Each set still
    // raises its own local event, three in all.
    reg->SetUpdateDelay(300);
    int local = 0;
    reg->OnLocalChangedList().Add(TNotifyEvent([&](TObject*) { ++local; }));
    reg->SetValue(1);
    ASSERT_TRUE(dev.WaitForWrites(1, 2s));
    reg->SetValue(2);
    reg->SetValue(3); // within the delay of the first write
    ASSERT_TRUE(dev.WaitForWrites(2, 3s)) << "the last value was never written";
    auto writes = dev.Writes();
    EXPECT_EQ(writes[0], (RecordedWrite{"single", 1, {1}, {}}));
    EXPECT_EQ(writes[1], (RecordedWrite{"single", 1, {3}, {}}));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(dev.Writes().size(), 2u);
    EXPECT_EQ(local, 3);
}

// The window replaces a register's local-change handler on the main thread
// while the polling thread or a script raises local changes: no torn list,
// and a handler replaced is never called once the replacement has returned.
TEST(Threads, ALocalChangeHandlerReplacedIsNotCalledAgain) {
    FakeRegisterDevice dev;
    auto* reg = dev.Holding.Add(1);
    std::atomic<int> current{0}, stale{0}, calls{0};
    std::atomic<bool> stop{false};
    // The raiser thread keeps calling LocalChanged while the main thread installs 300 handlers in
    // turn. Handler i counts as stale if it sees current past i, which can only happen after
    // SetOnLocalChanged for i+1 has returned. The 100 µs sleep in the handler widens that window.
    std::thread raiser([&] {
        while (!stop) reg->LocalChanged();
    });
    for (int i = 1; i <= 300; ++i) {
        reg->SetOnLocalChanged(TNotifyEvent([&, i](TObject*) {
            ++calls;
            // Long enough for the main thread to move on if it did not wait.
            std::this_thread::sleep_for(100us);
            if (current.load() > i) ++stale;
        }));
        current = i;
        // Every 50 handlers the main thread pauses so the raiser gets to call some of them and
        // calls does not stay at 0.
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    stop = true;
    raiser.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(stale.load(), 0);
}

TEST(Threads, CoilPulseSwitchesOnThenOff) {
    FakeRegisterDevice dev;
    auto* coil = dev.Coils.Add(4);
    coil->SetAutoUpdate(true);
    auto start = std::chrono::steady_clock::now();
    // HiPulse writes the coil on, then off once at least 50 ms have passed. WaitForWrites blocks
    // until both writes are recorded.
    coil->HiPulse(50);
    ASSERT_TRUE(dev.WaitForWrites(2, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(dev.Writes(),
              (std::vector<RecordedWrite>{{"coil", 4, {1}, {}}, {"coil", 4, {0}, {}}}));
    EXPECT_FALSE(coil->Value());

    // A coil that goes away during a long pulse ends it at once, switched off.
    coil->HiPulse(60000);
    // Waiting for the third write makes sure the long pulse has begun before the coil is removed.
    ASSERT_TRUE(dev.WaitForWrites(3, 3s));
    start = std::chrono::steady_clock::now();
    dev.Coils.Remove(coil);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(dev.Writes().back(), (RecordedWrite{"coil", 4, {0}, {}}));
}

} // namespace
