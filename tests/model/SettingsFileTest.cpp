// Settings and readings files: their exact text, the value texts that must
// read back as the same raw value, and the checks a file passes before
// anything of it is written (device type, separators, keys that name no
// register, read-only and hidden registers).
#include "model/SettingsFile.h"
#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "model/FakeRegisterDevice.h"
#include "model/HalfPrecisionFloat.h"
#include "model/NumberText.h"
#include "support/CommaLocale.h"
#include "support/TestSupport.h"

#include <bit>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kalvo {
namespace {

using test::FakeRegisterDevice;

// Number texts of the user's locale for the length of a test.
struct Separators {
    // Sets both separators for the test, and the destructor hands the choice back to the system,
    // so expected texts do not follow the machine's locale.
    Separators(char decimal, char thousands) {
        SetSystemFormatSettings(TFormatSettings{decimal, thousands});
    }
    ~Separators() { SetSystemFormatSettings(std::nullopt); }
};

// A time zone for the length of a test.
struct Zone {
    std::optional<std::string> saved;
    // Keeps any previous TZ and calls tzset after each change so local time conversions see the
    // new zone at once. The destructor restores the old value, or removes TZ if there was none.
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// A device whose tables come from description lines ("hr_0000=..."), the
// way a description store builds them: 32-bit values get their second word.
// Every register counts as read, as after a whole poll.
struct Device {
    FakeRegisterDevice dev;
    // Loads the lines into an in-memory store under section t, and each table picks up the keys
    // with its own prefix. Every register then gets ProcessLinks, which joins 32-bit values to
    // their second word, and SetIsSet(true). Without SetIsSet the file writers leave a register
    // out, as ValuesNeverReadAreLeftOut shows.
    explicit Device(const std::string& lines) {
        TFixedFormatMemIniFile store;
        store.SetText("[t]\n" + lines);
        dev.Holding.Add(store, "t", "hr_");
        dev.Coils.Add(store, "t", "co_");
        dev.Input.Add(store, "t", "ir_");
        dev.InputDiscretes.Add(store, "t", "id_");
        dev.HoldingStrings.Add(store, "t", "hs_");
        dev.InputStrings.Add(store, "t", "is_");
        dev.MfgCoils.Add(store, "t", "mfgco_");
        dev.MfgHolding.Add(store, "t", "mfghr_");
        for (int kind = 0; kind < 8; ++kind)
            for (std::size_t i = 0; i < table(kind)->Count(); ++i) {
                table(kind)->Item(i)->Definition().ProcessLinks();
                static_cast<TModbusMasterRegister*>(table(kind)->Item(i))->SetIsSet(true);
            }
    }
    // Maps the kind numbers the file functions use to tables: 0 discrete inputs, 1 coils, 2 input,
    // 3 holding, 4 input strings, 5 holding strings, 6 manufacturer coils, 7 manufacturer holding.
    // Any other number gives nullptr.
    TModbusRegisters* table(int kind) {
        TModbusRegisters* t[] = {&dev.InputDiscretes, &dev.Coils,        &dev.Input,
                                 &dev.Holding,        &dev.InputStrings, &dev.HoldingStrings,
                                 &dev.MfgCoils,       &dev.MfgHolding};
        return kind >= 0 && kind < 8 ? t[kind] : nullptr;
    }
    // Wraps table as the TRegisterTables callback. It captures this, so it reaches the tables only
    // while the Device lives.
    TRegisterTables tables() {
        return [this](int kind) { return table(kind); };
    }
    TModbusMasterRegister* reg(int kind, const std::string& name) {
        return static_cast<TModbusMasterRegister*>(table(kind)->FindByName(name));
    }
    // Both words of a pair.
    void setPair(const std::string& name, uint32_t bits) {
        // Works on holding registers only. The high half goes to the named word and the low half
        // to the next address; for 123456 (0x0001E240) that is 0x0001 and 0xE240.
        TModbusRegister* hi = reg(3, name);
        hi->SetRawWord(static_cast<uint16_t>(bits >> 16));
        dev.Holding.FindByAddress(hi->Address() + 1)->SetRawWord(static_cast<uint16_t>(bits));
    }
};

// Builds the time from UTC fields with timegm, so the result does not depend on the zone a test
// sets.
std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// A decimal comma with a day-month-year date and a 24-hour time; the expected file texts are
// written in this locale.
const TFileLocale kExampleLocale{',', "%d-%m-%Y", "%H:%M:%S"};

TEST(SettingsFile, TheExampleFileByteForByte) {
    Separators comma(',', '.');
    // CET-1 is one hour ahead of UTC, so the same instant is written as 10:15:30 local and
    // 09:15:30 UTC.
    Zone cet("CET-1");
    Device d("hr_0000=E;3;VoltageSet;VoltageSet;%.1f;;;1;10\n"
             "hr_0001=E;5;Mode;Mode;Manual;Automatic\n"
             "co_0000=E;6;Enable;Enable\n");
    // 540 over divider 10 is 54.0, written with the file's comma. Mode 1 is the second list text,
    // and Enable 1 is written as True.
    d.reg(3, "VoltageSet")->SetRawWord(540);
    d.reg(3, "Mode")->SetRawWord(1);
    d.reg(1, "Enable")->SetRawWord(1);
    const std::string text =
        SettingsFileText("TBL0001", d.tables(), Utc(2024, 3, 14, 9, 15, 30), kExampleLocale);
    EXPECT_EQ(text, "[general]\n"
                    "tableid=TBL0001\n"
                    "decimal_separator=,\n"
                    "date_time_local=14-03-2024 10:15:30\n"
                    "date_time_utc=14-03-2024 09:15:30\n"
                    "\n"
                    "[holding registers]\n"
                    "VoltageSet=54,0\n"
                    "Mode=Automatic\n"
                    "\n"
                    "[coils]\n"
                    "Enable=True\n"
                    "\n");

    // The same file on a system with a decimal point sets the same value.
    Separators point('.', ',');
    // Clearing the word makes the loaded value differ from the device, so the plan marks it
    // Pending and turns 54,0 into the local 54.0. Mode and Enable already match the file and stay
    // Unchanged.
    d.reg(3, "VoltageSet")->SetRawWord(0);
    const TSettingsLoadResult plan = PlanSettingsLoad(text, "TBL0001", d.tables());
    ASSERT_TRUE(plan.applied) << plan.reason;
    ASSERT_EQ(plan.entries.size(), 3u);
    EXPECT_EQ(plan.entries[0].text, "54.0");
    EXPECT_EQ(plan.entries[0].state, TSettingsLoadState::Pending);
    EXPECT_EQ(plan.entries[1].state, TSettingsLoadState::Unchanged);
    EXPECT_EQ(plan.entries[2].state, TSettingsLoadState::Unchanged);
}

TEST(SettingsFile, DateTimesFollowTheLocaleAndDropMidnight) {
    Zone utc("UTC0");
    // At exactly midnight, passing true leaves only the date. The second call, with false and one
    // second past midnight, writes the time too.
    EXPECT_EQ(LocaleDateTimeText(Utc(2024, 3, 14, 0, 0, 0), true, kExampleLocale), "14-03-2024");
    EXPECT_EQ(LocaleDateTimeText(Utc(2024, 3, 14, 0, 0, 1), false, kExampleLocale),
              "14-03-2024 00:00:01");
    test::CommaLocale german;
    // The German locale may be missing on the machine, in which case the rest is skipped. With it,
    // SystemFileLocale takes the comma decimal and a day.month.year date.
    if (!german.Ok()) GTEST_SKIP() << "no German locale";
    const TFileLocale locale = SystemFileLocale();
    EXPECT_EQ(locale.DecimalSeparator, ',');
    EXPECT_EQ(LocaleDateTimeText(Utc(2024, 3, 14, 9, 15, 30), true, locale), "14.03.2024 09:15:30");
}

TEST(SettingsFile, ReadingsFileHoldsTheIdentification) {
    Separators point('.', ',');
    Zone utc("UTC0");
    Device d("ir_0000=;3;U;u_out;%.2f;;;1;100\n"
             "ir_0001=;4;T;op_time;%.0f\n"
             "ir_0003=;3;Mains;u_mains;%.1f;;;1;100\n"
             "id_0000=;6;Alarm;al\n"
             "is_0000=;8;Fw;fw;%s\n"
             "hr_0000=E;3;Set;u_set;%.2f;;;1;100\n");
    d.reg(2, "u_out")->SetRawWord(5350);
    d.reg(2, "op_time")->SetRawWord(1); // 65536 + 2
    // Address 2 holds op_time's low word, which has no name of its own, so it is set through the
    // table: 1 x 65536 + 2.
    d.dev.Input.FindByAddress(2)->SetRawWord(2);
    // A reading holds what the window shows, not the digits a load needs.
    d.reg(2, "u_mains")->SetRawWord(23028);
    // The CR and the LF in this text each come out as a space in the file, so the value stays on
    // one line and [coils] opens no section.
    static_cast<TModbusMasterStringRegister*>(d.reg(4, "fw"))->SetRemoteValue("1.4\r\n[coils]");
    TIdentificationTexts id;
    id.basic = {"Kalvo", "KR", "1.4"};
    id.extended.ModbusRegisterTableId = "KR-4810";
    // The identification sections follow the register sections, and every field of each group is
    // written, empty when unset. The holding register u_set appears nowhere in a readings file.
    const std::string text =
        ReadingsFileText("KR-4810", d.tables(), id, Utc(2024, 3, 14, 9, 15, 30), kExampleLocale);
    EXPECT_EQ(text, "[general]\ntableid=KR-4810\ndecimal_separator=,\n"
                    "date_time_local=14-03-2024 09:15:30\ndate_time_utc=14-03-2024 09:15:30\n\n"
                    "[input registers]\nu_out=53.50\nop_time=65538\nu_mains=230.3\n\n"
                    "[discrete inputs]\nal=False\n\n"
                    "[input string registers]\nfw=1.4  [coils]\n\n"
                    "[id basic]\nVendorName=Kalvo\nProductCode=KR\nMajorMinorRevision=1.4\n\n"
                    "[id regular]\nVendorUrl=\nProductName=\nModelName=\nUserApplicationName=\n\n"
                    "[id extended]\nModbusRegisterTableId=KR-4810\nSoftwareBuildNumber=\n"
                    "SoftwareBuildDateTime=\nCompiledModules=\n\n");
}

// Display texts with fewer decimals than the scale would set another value
// when loaded: the file keeps just enough digits for the value to come back.
TEST(SettingsFile, SavedTextsReadBackAsTheSameValue) {
    Separators point('.', ',');
    Device d("hr_0000=E;3;W;w;%.1f;;;1;100\n"
             "hr_0001=E;0;F;f;%.1f\n"
             "hr_0003=E;9;DM;dm;%.2f;;;1;1000\n"
             "hr_0005=E;10;UM;um;%.1f;;;1;100\n"
             "hr_0007=E;12;Half;half;%.1f\n"
             "hr_0008=E;1;I;i;%.1f;;;1;10\n"
             "hr_0009=E;11;Off;off;%.0f\n"
             "hr_000a=E;5;L;l;A;B;C\n"
             "hr_000b=E;3;Plain;plain;%.2f;;;1;100\n");
    d.reg(3, "w")->SetRawWord(1234);
    // Kind 0 takes a float's bits split over the pair, kind 9 a negative 32-bit integer and kind
    // 10 an unsigned one.
    d.setPair("f", std::bit_cast<uint32_t>(0.123456f));
    d.setPair("dm", static_cast<uint32_t>(-1234567));
    d.setPair("um", 123456789u);
    d.reg(3, "half")->SetRawWord(FloatToHalf(1.33f));
    d.reg(3, "i")->SetRawWord(static_cast<uint16_t>(-1234));
    // Kind 11 reads 0x8000 as zero, so 0x8005 is 5.
    d.reg(3, "off")->SetRawWord(0x8000 + 5);
    d.reg(3, "l")->SetRawWord(7);
    d.reg(3, "plain")->SetRawWord(5350);
    struct Case {
        const char* name;
        std::string display, saved;
    } cases[] = {
        {"w", "12.3", "12.34"},
        {"f", "0.1", "0.123456"},
        {"dm", "-1234.57", "-1234.567"},
        {"um", "1234567.9", "1234567.89"},
        {"half", "1.3", "1.33"},
        {"i", "-123.4", "-123.4"}, // already exact
        {"off", "5", "5"},
        {"l", "C", "C"}, // a list value past its texts keeps its text
        {"plain", "53.50", "53.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TModbusRegister& reg = *d.reg(3, c.name);
        EXPECT_EQ(reg.AsString(), c.display);
        const std::string saved = SettingsValueText(reg);
        // Only the start of the saved text is compared, because it may carry further digits. What
        // matters is that TextHoldsValue reads it back as the register's value; for w, 1234 over
        // 100 shows 12.3 but saves 12.34.
        EXPECT_EQ(saved.substr(0, c.saved.size()), c.saved);
        EXPECT_TRUE(TextHoldsValue(reg, saved));
    }
    // The other way round: texts that mean the value the register holds.
    EXPECT_TRUE(TextHoldsValue(*d.reg(3, "plain"), "53.5"));
    EXPECT_TRUE(TextHoldsValue(*d.reg(3, "l"), "c"));
    EXPECT_FALSE(TextHoldsValue(*d.reg(3, "l"), "B"));
    // The display text counts as holding the value even though 12.3 would store 1230. 12.30,
    // another text for the same number, does not count, and neither does 1e300.
    EXPECT_TRUE(TextHoldsValue(*d.reg(3, "w"), "12.3")) << "the display text";
    EXPECT_FALSE(TextHoldsValue(*d.reg(3, "w"), "12.30"));
    EXPECT_FALSE(TextHoldsValue(*d.reg(3, "w"), "x"));
    EXPECT_FALSE(TextHoldsValue(*d.reg(3, "w"), "1e300"));
}

TEST(SettingsFile, TypeAndSeparatorChecks) {
    Separators point('.', ',');
    Device d("hr_0000=E;3;Set;u_set;%.1f;;;1;10\n"
             "hr_0001=E;5;Mode;mode;\"Fast,slow\";Off\n"
             "hs_0000=E;8;Site;site;%s\n");
    d.reg(3, "mode")->SetRawWord(1);
    // The body carries a comma in a number, in a list text and in a string, so each case shows
    // which of them the file's separator changes.
    const std::string body = "[holding registers]\nu_set=1,5\nmode=Fast,slow\n\n"
                             "[holding string registers]\nsite=a,b\n\n";
    struct Case {
        const char* why;
        std::string general;
        bool applied;
        std::string reason, u_set;
    } cases[] = {
        {"same type, comma", "tableid=TBL0001\ndecimal_separator=,\n", true, "", "1.5"},
        {"no separator: thousands", "tableid=TBL0001\n", true, "", "1.5"},
        {"two characters: thousands", "tableid=TBL0001\ndecimal_separator=,,\n", true, "", "1.5"},
        {"separator named ';'", "tableid=TBL0001\ndecimal_separator=;\n", true, "", "1,5"},
        {"case differs", "tableid=tbl0001\ndecimal_separator=,\n", false,
         "the file is for table id \"tbl0001\", the device has \"TBL0001\"", ""},
        {"no table id", "decimal_separator=,\n", false,
         "the file is for table id \"\", the device has \"TBL0001\"", ""},
    };
    // A file whose table id differs, even only in case, is refused with a reason naming both ids
    // and plans no entries. A missing id reads as the empty string.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const TSettingsLoadResult r =
            PlanSettingsLoad("[general]\n" + c.general + "\n" + body, "TBL0001", d.tables());
        EXPECT_EQ(r.applied, c.applied);
        EXPECT_EQ(r.reason, c.reason);
        if (!c.applied) {
            EXPECT_TRUE(r.entries.empty());
            continue;
        }
        ASSERT_EQ(r.entries.size(), 3u);
        // When ',' is stated, missing, or two characters long, the comma in 1,5 is read as the
        // decimal mark and becomes the local point, 1.5. When ';' is stated, the comma is left as
        // it stands.
        EXPECT_EQ(r.entries[0].text, c.u_set);
        // Only numbers change their separator: a list text and a string stay.
        EXPECT_EQ(r.entries[1].text, "Fast,slow");
        // mode is Pending because the device holds 1, and Fast,slow is the text for 0.
        EXPECT_EQ(r.entries[1].state, TSettingsLoadState::Pending);
        EXPECT_EQ(r.entries[2].text, "a,b");
    }
    // A readings file of the same device: nothing to load, and that is fine.
    const TSettingsLoadResult readings = PlanSettingsLoad(
        "[general]\ntableid=TBL0001\n\n[input registers]\nu_out=5\n", "TBL0001", d.tables());
    // A readings file for the same table holds only an input section, which plans no entries and
    // still counts as a success.
    EXPECT_TRUE(readings.Succeeded());
    EXPECT_TRUE(readings.entries.empty());

    // The collection operation takes the same rule.
    TAdvIni store;
    store.SetText("[s]\nu_set=2,5\nmode=Fast,slow\n");
    // ReadValuesFromIniFile takes the separator as an argument. With ',' the text 2,5 becomes 2.5,
    // stored as 25 under divider 10, and the list text sets mode back to index 0.
    d.dev.Holding.ReadValuesFromIniFile(store, "s", ',');
    EXPECT_EQ(d.reg(3, "u_set")->RawWord(), 25);
    EXPECT_EQ(d.reg(3, "mode")->RawWord(), 0) << "the list text matched";

    const TSettingsLoadResult missing =
        PlanSettingsLoadFromFile("/nonexistent/x.set", "TBL0001", d.tables());
    EXPECT_FALSE(missing.applied);
    EXPECT_EQ(missing.reason, "no such file: /nonexistent/x.set");
    test::TempDir dir;
    const std::string huge = dir.file("huge.set");
    ASSERT_TRUE(WriteFileAtomic(huge, "[general]\ntableid=TBL0001\n"));
    // At 17 MiB the file is past the 16 MiB limit, so it is refused by size although its header
    // names the right table.
    std::filesystem::resize_file(huge, 17u << 20);
    const TSettingsLoadResult tooLarge = PlanSettingsLoadFromFile(huge, "TBL0001", d.tables());
    EXPECT_FALSE(tooLarge.applied);
    EXPECT_EQ(tooLarge.reason, "not a settings file (larger than 16 MiB): " + huge);
}

TEST(SettingsFile, KeysThatWriteNothingAreReported) {
    Separators point('.', ',');
    Device d("hr_0000=E;3;Set;u_set;%.1f;;;1;10\n"
             "hr_0001=H;3;Hidden;hid;%.0f\n"
             "hr_0002=E;3;Locked;locked;%.0f\n"
             "hr_0003=E;3;Other;other;%.0f\n"
             "hr_0004=E;4;Pair;pair;%.0f\n"
             "ir_0000=;3;Out;u_out;%.1f\n"
             "co_0000=E;6;On;on\n");
    // locked is made read-only here at run time, while hid is hidden by the H flag in its
    // definition.
    d.reg(3, "locked")->SetReadOnly(true);
    // Entries come in file order, one per key, each with the register's own name: ON under coils
    // matches on regardless of case. u_out names an input register and is reported read-only, and
    // the empty and unknown keys find no register. The x for a coil is left for the device to
    // refuse. other has no key in the file and so no entry.
    const TSettingsLoadResult r =
        PlanSettingsLoad("[general]\ntableid=T\n\n[holding registers]\nu_set=5\nhid=3\n"
                         "locked=4\nu_out=7\nnobody=1\n=9\npair=70000\n\n[coils]\nON=x\n",
                         "T", d.tables());
    ASSERT_TRUE(r.applied);
    struct Expect {
        std::string name;
        TSettingsLoadState state;
        std::string why;
    } expect[] = {
        {"u_set", TSettingsLoadState::Pending, ""},
        {"hid", TSettingsLoadState::Skipped, "hidden"},
        {"locked", TSettingsLoadState::Skipped, "read-only"},
        {"pair", TSettingsLoadState::Pending, ""},
        {"u_out", TSettingsLoadState::Skipped, "read-only"},
        {"nobody", TSettingsLoadState::Skipped, "no such register"},
        {"", TSettingsLoadState::Skipped, "no such register"},
        // A bad value is the device's to refuse: it goes out and comes back failed.
        {"on", TSettingsLoadState::Pending, ""},
    };
    ASSERT_EQ(r.entries.size(), std::size(expect));
    for (std::size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(r.entries[i].name, expect[i].name);
        EXPECT_EQ(r.entries[i].state, expect[i].state);
        EXPECT_EQ(r.entries[i].why, expect[i].why);
    }
    // The fourth entry, pair, carries holding kind 3 and its address 4.
    EXPECT_EQ(r.entries[3].kind, 3);
    EXPECT_EQ(r.entries[3].address, 4);
    // Nothing failed yet, but writes are outstanding.
    EXPECT_FALSE(r.Succeeded());

    // The empty key reaches no unnamed register, a pair's low word included.
    TAdvIni store;
    store.SetText("[s]\n=9\n");
    d.dev.Holding.ReadValuesFromIniFile(store, "s", '.');
    EXPECT_EQ(d.dev.Holding.FindByAddress(5)->RawWord(), 0);
    // Address 5, pair's unnamed low word, keeps 0, and no write reaches the device.
    EXPECT_TRUE(d.dev.Writes().empty());
}

// A register the device never answered for holds the word the table started
// with: a file must not pass it on as a setting or a reading.
TEST(SettingsFile, ValuesNeverReadAreLeftOut) {
    Separators point('.', ',');
    Zone utc("UTC0");
    Device d("hr_0000=E;3;Set;u_set;%.1f;;;1;10\n"
             "hr_0001=E;0;F;f;%.1f\n"
             "hr_0003=E;0;G;g;%.1f\n"
             "co_0000=E;6;Relay;relay\n"
             "ir_0000=;3;U;u_out;%.1f;;;1;10\n"
             "ir_0001=;3;I;i_out;%.1f;;;1;10\n");
    d.reg(3, "u_set")->SetRawWord(540);
    // A pair is read whole through its second word; its first stays unset.
    d.setPair("f", std::bit_cast<uint32_t>(1.5f));
    // With only f's first word unset the pair still counts as read, since a pair is read through
    // its second word. g has both words unset and is left out.
    d.reg(3, "f")->SetIsSet(false);
    for (TModbusRegister* r : {d.dev.Holding.FindByAddress(3), d.dev.Holding.FindByAddress(4)})
        static_cast<TModbusMasterRegister*>(r)->SetIsSet(false);
    d.reg(1, "relay")->SetIsSet(false);
    d.reg(2, "u_out")->SetRawWord(123);
    d.reg(2, "i_out")->SetIsSet(false);

    const std::string settings =
        SettingsFileText("T", d.tables(), Utc(2024, 3, 14, 9, 15, 30), kExampleLocale);
    // Words that were read appear with their saved texts, 540 over 10 as 54.0. Unset ones get no
    // key at all, not a zero from the table's start.
    EXPECT_NE(settings.find("u_set=54.0\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("f=1.5\n"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("g="), std::string::npos) << settings;
    EXPECT_EQ(settings.find("relay="), std::string::npos) << settings;
    // Loading the file back writes nothing the device never had.
    const TSettingsLoadResult plan = PlanSettingsLoad(settings, "T", d.tables());
    ASSERT_TRUE(plan.applied) << plan.reason;
    for (const auto& e : plan.entries) EXPECT_NE(e.name, "relay");

    const std::string readings =
        ReadingsFileText("T", d.tables(), {}, Utc(2024, 3, 14, 9, 15, 30), kExampleLocale);
    // Readings follow the same rule: 123 over 10 gives 12.3, and the unset i_out has no line.
    EXPECT_NE(readings.find("u_out=12.3\n"), std::string::npos) << readings;
    EXPECT_EQ(readings.find("i_out="), std::string::npos) << readings;
}

TEST(SettingsFile, SavingReplacesTheFileWhole) {
    Separators point('.', ',');
    test::TempDir dir;
    const std::string path = dir.file("a.set");
    // The existing file starts with a section of its own that a whole-file write must not keep.
    ASSERT_TRUE(WriteFileAtomic(path, "[general]\ntableid=X\n[mine]\nkeep=1\n"));
    // The Device here is a temporary; it lives until the end of the full expression, and
    // SettingsFileText completes within it.
    const std::string text = SettingsFileText("T", Device("hr_0000=E;3;A;a;%.0f\n").tables(),
                                              std::time(nullptr), SystemFileLocale());
    WriteWholeFile(path, text);
    std::string back;
    ASSERT_TRUE(ReadFileBytes(path, back));
    EXPECT_EQ(back, text);
    EXPECT_EQ(back.find("[mine]"), std::string::npos);
    // A folder that does not exist makes the write throw EIniFileError.
    EXPECT_THROW(WriteWholeFile(dir.file("no/such/folder.set"), text), EIniFileError);
}

// A save killed at any moment leaves the previous file as it was (or the new
// one whole, when the kill came after the rename).
TEST(SettingsFile, AKillDuringSaveLeavesTheOldFileWhole) {
    test::TempDir dir;
    const std::string path = dir.file("a.set");
    const std::string old = "[general]\ntableid=OLD\n\n";
    ASSERT_TRUE(WriteFileAtomic(path, old));
    // Large enough that the kill lands while the data is being written.
    std::string big = "[general]\ntableid=NEW\n\n[holding registers]\n";
    while (big.size() < (64u << 20)) big += "register_with_a_long_name=12345.678\n";
    int midway = 0;
    for (int round = 0; round < 3; ++round) {
        // Each round forks a child, so SIGKILL ends the writer mid-save without ending the test.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                // Errors are swallowed, and _exit skips atexit handlers and static destructors, so
                // the child never runs the shutdown it inherited from the test process.
                WriteWholeFile(path, big);
            } catch (...) {
            }
            _exit(0);
        }
        // Kill once the temporary file has appeared next to the target.
        namespace fs = std::filesystem;
        // Polls for about five seconds for any entry besides a.set, which can only be the save's
        // temporary file, and then kills at once.
        for (int i = 0; i < 5000; ++i) {
            bool temp = false;
            for (const auto& e : fs::directory_iterator(dir.path()))
                temp = temp || e.path().filename() != "a.set";
            if (temp) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::string back;
        ASSERT_TRUE(ReadFileBytes(path, back));
        // The target must hold either the old text or the new one whole; a partial file fails the
        // check.
        EXPECT_TRUE(back == old || back == big) << back.size() << " bytes";
        // midway counts rounds where the kill came before the rename. When the new file landed,
        // the old text is written back so the next round starts the same way.
        midway += back == old;
        if (back == big) {
            ASSERT_TRUE(WriteFileAtomic(path, old));
        }
    }
    // If every round finished its save before the kill, nothing was learned about a kill mid-save,
    // and the test fails.
    EXPECT_GT(midway, 0) << "no kill landed before the save ended";
}

} // namespace
} // namespace kalvo
