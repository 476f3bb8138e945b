/*
 * Checks the INI stores. TFixedFormatMemIniFile parses text line by line, normalises it, compares
 * section and key names without case, and reads and writes typed values in fixed, locale-free
 * formats. TIniFileValueID bundles a section, a key and a typed default for read and write calls.
 * TAdvIni loads from a file and writes it back whole, raising EIniFileError when it cannot read or
 * write. TSemiColonDelimitedStringList quotes entries that contain spaces. GetText ends every
 * section with a blank line, so a store with no sections gives empty text.
 */
#include "common/IniFilesExt.h"

#include "common/AtomicFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kalvo;

namespace {

// Joins the parts with the separator between them, so a trailing empty element shows up as a
// trailing separator, as in the GetStrings check below.
std::string Join(const std::vector<std::string>& v, char sep = '|') {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += sep;
        s += v[i];
    }
    return s;
}

} // namespace

// How text forms load: what each line becomes, and the normalised text it gives back.
TEST(IniTextForm, LoadsLinesByTheRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected; // GetText() afterwards
    };
    // CR, LF and CRLF all end a line. A repeated section name, matched without case, appends to
    // the first section and keeps that section's spelling "a". Text before the first section
    // header is dropped, which is why the lone-bracket case comes out empty.
    const Case cases[] = {
        {"key before any section is dropped", "k=v\n[a]\nx=1\n", "[a]\nx=1\n\n"},
        {"blank, comment and bare lines skipped", "[a]\n\n ; c=1\nnoequals\n  x = 1 \n",
         "[a]\nx=1\n\n"},
        {"split at the first equals sign", "[a]\nk=v=w\n", "[a]\nk=v=w\n\n"},
        {"section names trimmed", "[  sec  ]\nk=1\n", "[sec]\nk=1\n\n"},
        {"empty key and empty value kept", "[a]\n=x\ny=\n", "[a]\n=x\ny=\n\n"},
        {"repeated section continues the first", "[a]\nk=1\n[B]\n[A]\nm=2\n",
         "[a]\nk=1\nm=2\n\n[B]\n\n"},
        {"any line ends", "[a]\r\nk=1\rm=2\n\n[b]", "[a]\nk=1\nm=2\n\n[b]\n\n"},
        {"brackets not closing the line make a key", "[a]\n[x=1\n", "[a]\n[x=1\n\n"},
        {"lone bracket is no section", "[\nk=1\n", ""},
        {"8-bit bytes kept", "[\xe4\xf6]\n\xb5=\xff\x01z\n", "[\xe4\xf6]\n\xb5=\xff\x01z\n\n"},
        {"empty section name", "[]\nk=1\n", "[]\nk=1\n\n"},
        {"byte-order mark before the first line skipped", "\xEF\xBB\xBF[a]\nk=1\n", "[a]\nk=1\n\n"},
        {"byte-order mark elsewhere is text", "[a]\n\xEF\xBB\xBFk=1\n", "[a]\n\xEF\xBB\xBFk=1\n\n"},
    };
    // Loading the normalised text a second time must give the same text, so GetText is a fixed
    // point of SetText.
    for (const auto& c : cases) {
        TFixedFormatMemIniFile ini;
        ini.SetText(c.text);
        EXPECT_EQ(ini.GetText(), c.expected) << c.name;
        // The normalised form loads to itself.
        TFixedFormatMemIniFile again;
        again.SetText(ini.GetText());
        EXPECT_EQ(again.GetText(), c.expected) << c.name;
    }
}

TEST(IniTextForm, SetStringsReplacesEverythingAndMatchesSetText) {
    TFixedFormatMemIniFile ini;
    ini.WriteString("old", "k", "1");
    // The earlier "old" section is discarded. The blank line is skipped on load, and GetText adds
    // the closing blank line after each section, which gives the empty element in the joined
    // result.
    ini.SetStrings({"[new]", " a = 1", "b=2", "", "[other]", "c=3"});
    EXPECT_FALSE(ini.SectionExists("old"));
    EXPECT_EQ(Join(ini.ReadSections()), "new|other");
    EXPECT_EQ(Join(ini.GetStrings()), "[new]|a=1|b=2||[other]|c=3|");
    // A byte-order mark at the start of the first string is skipped just as SetText skips it.
    ini.SetStrings({"\xEF\xBB\xBF[bom]", "k=1"});
    EXPECT_EQ(Join(ini.ReadSections()), "bom");
}

TEST(IniStore, NamesCompareWithoutCaseAndFirstOfRepeatedKeysCounts) {
    TFixedFormatMemIniFile ini;
    // Key and KEY are the same name. Reads return the first occurrence, and WriteString changes
    // only that first line, so the second line stays in the text.
    ini.SetText("[General]\nKey=first\nKEY=second\n");
    EXPECT_EQ(ini.ReadString("general", "key", "d"), "first");
    EXPECT_TRUE(ini.ValueExists("GENERAL", "kEy"));
    ini.WriteString("GENERAL", "key", "changed");
    EXPECT_EQ(ini.GetText(), "[General]\nKey=changed\nKEY=second\n\n");
    // Deleting a key removes every occurrence, so it no longer reads back.
    ini.DeleteKey("general", "KEY");
    EXPECT_FALSE(ini.ValueExists("general", "key"));
    EXPECT_EQ(ini.ReadString("general", "key", "d"), "d");
}

TEST(IniStore, MissingValuesGiveDefaultsButEmptyTextIsAValue) {
    TFixedFormatMemIniFile ini;
    ini.SetText("[s]\nempty=\n");
    EXPECT_EQ(ini.ReadString("s", "missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadString("nosection", "k", "dflt"), "dflt");
    // Empty text counts as a present value for ReadString, but the typed reads cannot parse it and
    // fall back on their defaults.
    EXPECT_EQ(ini.ReadString("s", "empty", "dflt"), "");
    EXPECT_EQ(ini.ReadInteger("s", "empty", 7), 7);
    EXPECT_EQ(ini.ReadFloat("s", "empty", 1.5), 1.5);
    EXPECT_TRUE(ini.ReadBool("s", "empty", true));
}

TEST(IniStore, TypedValuesReadTheirText) {
    struct Case {
        const char* text;
        int32_t asInt;  // default 99 when not a number
        bool asBool;    // default false
        double asFloat; // default -1
    };
    // "$1F" and "0x1f" are hex 31, and "$FFFFFFFF" fills 32 bits and reads as -1. "2147483648"
    // exceeds int32, so ReadInteger gives 99. ReadBool follows the integer parse: nonzero is true,
    // and text that does not parse gives the default false. ReadFloat accepts decimal and exponent
    // forms but not hex, a comma, "inf" or "nan".
    const Case cases[] = {
        {"12", 12, true, 12},
        {"-7", -7, true, -7},
        {"0", 0, false, 0},
        {"$1F", 31, true, -1},
        {"0x1f", 31, true, -1},
        {"$FFFFFFFF", -1, true, -1},
        {"2147483647", 2147483647, true, 2147483647.0},
        {"2147483648", 99, false, 2147483648.0},
        {"-2147483648", -2147483647 - 1, true, -2147483648.0},
        {"$100000000", 99, false, -1},
        {"1.5", 99, false, 1.5},
        {"-2.5E3", 99, false, -2500},
        {"1,5", 99, false, -1},
        {"true", 99, false, -1},
        {"12abc", 99, false, -1},
        {"inf", 99, false, -1},
        {"nan", 99, false, -1},
    };
    for (const auto& c : cases) {
        TFixedFormatMemIniFile ini;
        ini.WriteString("s", "v", c.text);
        EXPECT_EQ(ini.ReadInteger("s", "v", 99), c.asInt) << c.text;
        EXPECT_EQ(ini.ReadBool("s", "v", false), c.asBool) << c.text;
        EXPECT_EQ(ini.ReadFloat("s", "v", -1), c.asFloat) << c.text;
    }
}

TEST(IniStore, FixedFormatWritesAreLocaleFree) {
    TFixedFormatMemIniFile ini;
    ini.WriteFloat("s", "f", 1.25);
    ini.WriteFloat("s", "big", 1e20);
    ini.WriteFloat("s", "small", 1e-5);
    ini.WriteFloat("s", "third", 1.0 / 3);
    ini.WriteCurrency("s", "cur", 12.345678);
    ini.WriteBool("s", "b", true);
    ini.WriteInteger("s", "i", -42);
    // Dates are written day-month-year with dashes, and times as hours:minutes:seconds with
    // milliseconds after a third colon.
    TDateTime d = EncodeDate(2024, 2, 29);
    TDateTime t = EncodeTime(13, 5, 9, 7);
    ini.WriteDate("s", "d", d);
    ini.WriteTime("s", "t", t);
    ini.WriteDateTime("s", "dt", d + t);
    // The currency value is rounded to four decimals (12.345678 becomes 12.3457), a bool is
    // written as 1, and a third gets 15 significant digits.
    EXPECT_EQ(ini.GetText(), "[s]\nf=1.25\nbig=1E20\nsmall=1E-5\nthird=0.333333333333333\n"
                             "cur=12.3457\nb=1\ni=-42\nd=29-02-2024\nt=13:05:09:007\n"
                             "dt=29-02-2024 13:05:09:007\n\n");
    // Only the 15 written digits come back, so the result is compared with 0.333333333333333
    // rather than with 1.0 / 3.
    EXPECT_DOUBLE_EQ(ini.ReadFloat("s", "third", 0), 0.333333333333333);
    EXPECT_EQ(ini.ReadDate("s", "d", 0), d);
    EXPECT_NEAR(ini.ReadTime("s", "t", 0), t, 1e-9);
    EXPECT_NEAR(ini.ReadDateTime("s", "dt", 0), d + t, 1e-9);
}

TEST(IniStore, DatesAndTimesThatDoNotParseGiveTheDefault) {
    TFixedFormatMemIniFile ini;
    // These are 31 February, month 13, year-first order, hour 24, minute 60, plain text and empty
    // text; each must give the default -5 for all three reads.
    const char* bad[] = {"31-02-2024", "1-13-2024", "2024-01-01", "24:00", "12:60", "x", ""};
    for (const char* b : bad) {
        ini.WriteString("s", "v", b);
        EXPECT_EQ(ini.ReadDate("s", "v", -5), -5) << b;
        EXPECT_EQ(ini.ReadTime("s", "v", -5), -5) << b;
        EXPECT_EQ(ini.ReadDateTime("s", "v", -5), -5) << b;
    }
    // Single-digit day and month are accepted, and the order is day then month: "1-2-2000" is 1
    // February.
    ini.WriteString("s", "v", "1-2-2000");
    EXPECT_EQ(ini.ReadDate("s", "v", 0), EncodeDate(2000, 2, 1));
    // A time without seconds parses, with seconds and milliseconds taken as zero.
    ini.WriteString("s", "v", "7:08");
    EXPECT_NEAR(ini.ReadTime("s", "v", 0), EncodeTime(7, 8, 0, 0), 1e-12);
}

TEST(IniStore, ValueIdentifiersUseTheirTypedDefault) {
    tVostraMemIniFile ini;
    const auto s = TIniFileValueID::Str("general", "file_type", "not compatible");
    const auto i = TIniFileValueID::Int("general", "file_content_revision", -1);
    const auto b = TIniFileValueID::Bool("general", "merge", true);
    const auto f = TIniFileValueID::Float("general", "ratio", 0.5);
    // Nothing has been written yet, so every read returns the default carried by its identifier.
    EXPECT_EQ(ini.ReadString(s), "not compatible");
    EXPECT_EQ(ini.ReadInteger(i), -1);
    EXPECT_TRUE(ini.ReadBool(b));
    EXPECT_EQ(ini.ReadFloat(f), 0.5);
    ini.WriteInteger(i, 12);
    ini.WriteBool(b, false);
    EXPECT_EQ(ini.ReadInteger(i), 12);
    EXPECT_FALSE(ini.ReadBool(b));
    EXPECT_TRUE(ini.ValueExists(i));
    ini.DeleteKey(i);
    EXPECT_FALSE(ini.ValueExists(i));
    // Erasing through s removes the whole "general" section, which also holds the values of i, b
    // and f.
    ini.EraseSection(s);
    EXPECT_FALSE(ini.SectionExists(s));
    // A value named at run time keeps the defaults.
    EXPECT_EQ(ini.ReadInteger(i.WithIdent("other")), -1);
}

TEST(IniStore, SectionListingsKeepOrder) {
    TFixedFormatMemIniFile ini;
    ini.SetText("[b]\nz=1\na=2\n[a]\n[c]\nk=v\n");
    // Sections are listed in the order they first appear, and keys in file order, not sorted.
    EXPECT_EQ(Join(ini.ReadSections()), "b|a|c");
    EXPECT_EQ(Join(ini.ReadSection("B")), "z|a");
    EXPECT_EQ(Join(ini.ReadSectionValues("b")), "z=1|a=2");
    EXPECT_TRUE(ini.SectionExists("a"));
    // An empty section exists but lists no keys, the same result as a section that is missing.
    EXPECT_TRUE(ini.ReadSection("a").empty());
    EXPECT_TRUE(ini.ReadSection("none").empty());
    ini.EraseSection("A");
    EXPECT_EQ(Join(ini.ReadSections()), "b|c");
    ini.WriteString("new", "k", "v");
    // A section created by a write is appended after the existing ones.
    EXPECT_EQ(Join(ini.ReadSections()), "b|c|new");
    ini.EraseSection("b");
    ini.EraseSection("c");
    EXPECT_EQ(ini.ReadString("NEW", "K", ""), "v");
}

// Large sections switch to a hash index; it must agree with a plain scan,
// through adds and deletes.
TEST(IniStore, LargeSectionLookupsStayRight) {
    TFixedFormatMemIniFile ini;
    // 300 keys go into one section; every third key is then deleted with the names in upper case,
    // and all keys are queried in yet another case.
    for (int i = 0; i < 300; ++i)
        ini.WriteString("s", "key" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 300; i += 3) ini.DeleteKey("S", "KEY" + std::to_string(i));
    for (int i = 0; i < 300; ++i) {
        std::string k = "Key" + std::to_string(i);
        if (i % 3 == 0)
            EXPECT_FALSE(ini.ValueExists("s", k)) << k;
        else
            EXPECT_EQ(ini.ReadString("s", k, ""), std::to_string(i)) << k;
    }
    // 200 sections, half of them erased by upper-case name, check section lookup the same way keys
    // were checked above.
    for (int i = 0; i < 200; ++i) ini.WriteString("sec" + std::to_string(i), "k", "v");
    for (int i = 0; i < 200; i += 2) ini.EraseSection("SEC" + std::to_string(i));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(ini.SectionExists("sec" + std::to_string(i)), i % 2 == 1) << i;
}

TEST(AdvIni, FileRoundTripIsAtomicAndKeepsBytes) {
    test::TempDir dir;
    const std::string path = dir.file("cmd.ini");
    {
        // A path with no file behind it gives an empty store, and UpdateFile creates the file.
        TAdvIni missing(path);
        EXPECT_TRUE(missing.ReadSections().empty());
        missing.WriteString("communication", "port", "/dev/ttyUSB0");
        missing.WriteString("communication", "raw", "\xfe\x01z");
        missing.UpdateFile();
    }
    std::string data;
    ASSERT_TRUE(ReadFileBytes(path, data));
    // The file holds exactly the normalised text, with the non-ASCII bytes written unchanged.
    EXPECT_EQ(data, std::string("[communication]\nport=/dev/ttyUSB0\nraw=\xfe\x01z\n\n"));

    TAdvIni ini(path);
    EXPECT_EQ(ini.ReadString("COMMUNICATION", "raw", ""), "\xfe\x01z");
    ini.WriteString("communication", "open", "1");
    // Reload rereads the file, discarding the value written only in memory.
    ini.Reload(); // unsaved changes go
    EXPECT_FALSE(ini.ValueExists("communication", "open"));

    // No temporary file stays behind.
    ini.UpdateFile();
    // ls -A also lists hidden files, so a leftover temporary file would show up next to cmd.ini.
    auto listing = test::run({"ls", "-A", dir.path()});
    EXPECT_EQ(listing.out, "cmd.ini\n");
}

TEST(AdvIni, UnreadableOrUnwritableFilesRaiseAndLoseNothing) {
    test::TempDir dir;
    // A folder where the file should be cannot be read.
    ASSERT_EQ(::mkdir(dir.file("folder.ini").c_str(), 0700), 0);
    // A folder at the file's path cannot be read as a file, so the constructor throws.
    EXPECT_THROW(TAdvIni(dir.file("folder.ini")), EIniFileError);

    const std::string path = dir.file("sub/defs.ini");
    // A missing parent folder only means no file to load, but UpdateFile cannot create the file
    // there, so it throws while the in-memory value stays.
    TAdvIni ini(path); // folder does not exist: empty store
    ini.WriteString("a", "k", "v");
    EXPECT_THROW(ini.UpdateFile(), EIniFileError);
    EXPECT_EQ(ini.ReadString("a", "k", ""), "v");
}

TEST(AdvIni, AssignAndCopyValueGoThroughText) {
    TAdvIni a, b;
    a.SetText("[general]\nfile_content_revision=12\n[0x1234]\nhr_0010=H;3;;x\n[empty]\n");
    b.WriteString("stale", "k", "v");
    // Assign replaces b's content with a's text, so the stale section goes and the empty section
    // is copied.
    b.Assign(a);
    EXPECT_EQ(b.GetText(), a.GetText());
    EXPECT_TRUE(b.SectionExists("empty"));
    EXPECT_FALSE(b.SectionExists("stale"));

    TAdvIni c;
    c.WriteString("general", "file_content_revision", "3");
    const auto rev = TIniFileValueID::Int("general", "file_content_revision", -1);
    // The source holds 12 for this value, so the target's 3 is overwritten.
    c.CopyValueFromIni(rev, a);
    EXPECT_EQ(c.ReadInteger(rev), 12);
    // A value the source lacks leaves the target alone.
    c.CopyValueFromIni("general", "merge", a);
    c.WriteString("general", "merge", "1");
    c.CopyValueFromIni("general", "merge", a);
    EXPECT_EQ(c.ReadString("general", "merge", ""), "1");
}

// A description file of 1000 sections of 500 lines loads whole; its speed is
// measured in bench_ini.
TEST(AdvIni, LargeDescriptionFileLoadsWhole) {
    std::string text;
    text.reserve(21 << 20);
    for (int s = 0; s < 1000; ++s) {
        // Section names run from "0x10000" to "0x10999", built from decimal numbers after the "0x"
        // prefix; key names run from "hr_1000" to "hr_1499".
        text += "[0x" + std::to_string(10000 + s) + "]\n";
        for (int k = 0; k < 500; ++k)
            text += "hr_" + std::to_string(1000 + k) +
                    "=RW;3;Output~SPACE~voltage?g=out&u=V;name;%.2f;0;100;1;10;extra text\n";
    }
    test::TempDir dir;
    const std::string path = dir.file("kalvodef.ini");
    ASSERT_TRUE(WriteFileAtomic(path, text));
    TAdvIni ini(path);
    EXPECT_EQ(ini.ReadSections().size(), 1000u);
    EXPECT_EQ(ini.ReadSection("0x10999").size(), 500u);
    // The upper-case section and key names find the value, and its text starts with the fixed
    // prefix of every line.
    EXPECT_EQ(ini.ReadString("0X10500", "HR_1499", "").substr(0, 5), "RW;3;");
}

TEST(SemiColonList, QuotesPathsWithSpaces) {
    // The second entry is quoted because its path has a space; the quotes are stripped from the
    // item and restored by DelimitedText.
    TSemiColonDelimitedStringList list("/a/b.ini;\"/c d/e.ini\"");
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list[1], "/c d/e.ini");
    EXPECT_EQ(list.DelimitedText(), "/a/b.ini;\"/c d/e.ini\"");
}
