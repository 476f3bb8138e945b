/*
 * Checks the shell's command-line and command-file decoding. tParamDecode turns an argument list
 * with '-' as the option character into ordered name/value entries and typed reads.
 * TStartupOptions::FromParams maps those entries onto startup fields, and ParseDeviceIds,
 * ParseOpenComportOption and ParseOpenIpOption split single option texts further. ReadCommandFile
 * turns a TAdvIni into communication settings and a device list, and LoadCommandFile reads it from
 * beside the program. Most tests run a table of cases in a loop and attach each row's text to its
 * failures.
 */
#include "shell/ParamDecode.h"
#include "shell/CmdIni.h"
#include "support/TestSupport.h"

#include "common/AtomicFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kalvo;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// One row of the decoding table: a label shown on failure, the raw arguments, and the entries
// expected in order. A flag is expected with its own name as its value.
struct DecodeCase {
    const char* name;
    std::vector<std::string> args;
    Entries expected;
};

} // namespace

// The rows pin down the decoding rules. Names are lower-cased and a later value replaces an
// earlier one. A later bare repeat turns the option into a flag, and an empty value removes the
// entry. A value before any option is dropped, and so is a lone '-'. A value starting with '-'
// opens a new option, so "-x -5" gives two flags.
TEST(ParamDecode, DecodesArgumentsIntoEntries) {
    const DecodeCase cases[] = {
        {"value and flag",
         {"-log_file", "a.log", "-no_web"},
         {{"log_file", "a.log"}, {"no_web", "no_web"}}},
        {"flag given last", {"-dev_file"}, {{"dev_file", "dev_file"}}},
        {"names are lower-cased", {"-Open_TCP", "h;1"}, {{"open_tcp", "h;1"}}},
        {"repeated option keeps the last value", {"-x", "1", "-x", "2"}, {{"x", "2"}}},
        {"repeated option given alone becomes a flag", {"-x", "1", "-X"}, {{"x", "x"}}},
        {"value without an option is ignored", {"v", "-a", "b", "c"}, {{"a", "b"}}},
        {"a value starting with the option character is an option",
         {"-x", "-5"},
         {{"x", "x"}, {"5", "5"}}},
        {"an empty value removes the entry", {"-x", "", "-y"}, {{"y", "y"}}},
        {"a lone option character names nothing", {"-", "v", "-a"}, {{"a", "a"}}},
        {"no arguments", {}, {}},
    };
    // Each row decodes on a fresh tParamDecode so entries cannot carry over between rows.
    // Comparing Entries() checks order as well as content.
    for (const auto& c : cases) {
        tParamDecode p('-', c.args);
        EXPECT_EQ(p.Entries(), c.expected) << c.name;
    }
}

// ReadFlag is true only when the stored value equals the name, so the valued log_file reads false.
// Lookups ignore case, as LOG_FILE shows. A typed read returns its default both for a missing name
// and for text that does not parse: "x" under bad gives 3.
TEST(ParamDecode, ReadsTypedValuesAndFlags) {
    tParamDecode p('-', {"-log_file", "a.log", "-no_web", "-n", "12", "-neg", "-7", "-f", "1,5",
                         "-g", "2.25", "-bad", "x"});
    EXPECT_TRUE(p.ReadFlag("no_web"));
    EXPECT_FALSE(p.ReadFlag("log_file"));
    EXPECT_FALSE(p.ReadFlag("missing"));
    EXPECT_TRUE(p.ValueExists("LOG_FILE"));
    EXPECT_EQ(p.ReadString("log_file", "d"), "a.log");
    EXPECT_EQ(p.ReadString("missing", "d"), "d");
    EXPECT_EQ(p.ReadInteger("n", 0), 12);
    EXPECT_EQ(p.ReadInteger("bad", 3), 3);
    EXPECT_EQ(p.ReadInteger("missing", 4), 4);
    // "-7" is an option of its own, so neg is a flag and not a number.
    EXPECT_EQ(p.ReadInteger("neg", 9), 9);
    // The optional third argument of ReadFloat is the decimal separator. With ',' the text "1,5"
    // reads 1.5. Without it "1,5" fails and gives the default -1, and "2.25" read with ',' fails
    // the same way.
    EXPECT_DOUBLE_EQ(p.ReadFloat("g", 0), 2.25);
    EXPECT_DOUBLE_EQ(p.ReadFloat("f", 0, ','), 1.5);
    EXPECT_DOUBLE_EQ(p.ReadFloat("f", -1), -1);
    EXPECT_DOUBLE_EQ(p.ReadFloat("g", -1, ','), -1);
}

// Every startup option at once. Valued options fill their string fields, bare ones set booleans,
// and special_dev picks an enum. CommandLineText starts with "Command line:" followed by the
// arguments joined by spaces.
TEST(ParamDecode, StartupOptionsCoverEveryOption) {
    tParamDecode p('-', {"-log_file",          "l.log",      "-dev_file",        "d.ini",
                         "-sup_dev_file",      "s.ini",      "-dev_update_file", "u.ini",
                         "-dev_update_url",    "http://d",   "-dev_mirror_file", "-no_update_dev",
                         "-no_update_program", "-no_web",    "-prog_update_url", "http://p",
                         "-prog_update_log",   "p.log",      "-add_dev",         "3,7",
                         "-open_comport",      "a;b;c;d",    "-open_TCP",        "h;1",
                         "-open_UDP",          "u;2",        "-special_dev",     "quarn",
                         "-debug_info",        "-no_splash", "-devel",           "-scan"});
    auto o = TStartupOptions::FromParams(p);
    EXPECT_EQ(o.LogFile, "l.log");
    EXPECT_EQ(o.DevFile, "d.ini");
    EXPECT_EQ(o.SupDevFile, "s.ini");
    EXPECT_EQ(o.DevUpdateFile, "u.ini");
    EXPECT_EQ(o.DevUpdateUrl, "http://d");
    EXPECT_EQ(o.ProgUpdateUrl, "http://p");
    EXPECT_EQ(o.ProgUpdateLog, "p.log");
    EXPECT_EQ(o.AddDev, "3,7");
    EXPECT_EQ(o.OpenComport, "a;b;c;d");
    EXPECT_EQ(o.OpenTcp, "h;1");
    EXPECT_EQ(o.OpenUdp, "u;2");
    EXPECT_TRUE(o.DevMirrorFile && o.NoUpdateDev && o.NoUpdateProgram && o.NoWeb);
    EXPECT_TRUE(o.DebugInfo && o.NoSplash && o.Devel && o.Scan);
    EXPECT_EQ(o.SpecialDevice, sdQuarn);
    EXPECT_EQ(o.CommandLineText.rfind("Command line: -log_file l.log -dev_file", 0), 0u);

    // With no arguments each valued field stays unset and each flag false. The text is the bare
    // prefix, with no trailing space.
    auto none = TStartupOptions::FromParams(tParamDecode('-', {}));
    EXPECT_FALSE(none.LogFile || none.DevFile || none.AddDev || none.OpenTcp);
    EXPECT_FALSE(none.NoWeb || none.DebugInfo || none.NoSplash);
    EXPECT_EQ(none.CommandLineText, "Command line:");

    // A flag given with a value is no flag.
    EXPECT_FALSE(TStartupOptions::FromParams(tParamDecode('-', {"-no_web", "1"})).NoWeb);

    // special_dev matches its two known names in any letter case. Any other text gives sdNone. So
    // does a bare special_dev, whose value is its own name, and so does a missing option.
    const std::pair<std::vector<std::string>, TSpecialDevice> special[] = {
        {{"-special_dev", "ST7538Q"}, sdST7538Q},
        {{"-special_dev", "st7538q"}, sdST7538Q},
        {{"-special_dev", "QUARN"}, sdQuarn},
        {{"-special_dev", "other"}, sdNone},
        {{"-special_dev"}, sdNone},
        {{}, sdNone}};
    // Failures are labelled with the device text, or "(none)" when the row has no value.
    for (const auto& [args, expected] : special)
        EXPECT_EQ(TStartupOptions::FromParams(tParamDecode('-', args)).SpecialDevice, expected)
            << (args.size() > 1 ? args[1] : "(none)");
}

// ParseDeviceIds splits on commas, trims spaces and keeps byte-range ids in order. Text that is
// not a number, such as "x", and the id 0 are dropped without a report. Only numbers outside
// 0..255 are reported in refused: -1, 256, 300 and the overflowing 99999999999.
TEST(ParamDecode, DeviceIdsOutsideTheByteRangeAreRefusedNotWrapped) {
    struct Case {
        const char* text;
        std::vector<uint8_t> ids;
        std::size_t refused;
    };
    const Case cases[] = {
        {"3,7,x,300", {3, 7}, 1}, // 300 would have been 44 as a byte
        {"0", {}, 0},             // the default list's "nothing"
        {"", {}, 0},
        {"-1,256,255,1", {255, 1}, 2},
        {"99999999999", {}, 1},
        {" 12 , 13 ", {12, 13}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> refused;
        EXPECT_EQ(ParseDeviceIds(c.text, &refused), c.ids) << c.text;
        EXPECT_EQ(refused.size(), c.refused) << c.text;
    }
    // Each refused entry carries the offending text, so the report for "300" contains "300".
    std::vector<std::string> refused;
    ParseDeviceIds("300", &refused);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("300"), std::string::npos);
}

// ParseOpenComportOption needs exactly four ';' fields: port, format, connection type and bitrate.
// Three fields, five fields or an empty text give nothing. The port may omit "/dev/" but must be
// in the present list, so ttyUSB7 fails. Unknown format, type or bitrate text falls back to tm8E1,
// ctRS485Auto and b19200 rather than failing. For example "abc" as bitrate gives b19200 while 8O1
// is kept.
TEST(ParamDecode, OpenComportOptionNeedsFourFieldsAndAPresentPort) {
    const std::vector<std::string> present = {"/dev/ttyS0", "/dev/ttyUSB0"};
    struct Case {
        const char* text;
        bool parsed;
        TSerialOpenOption expected;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0;8N1;RS485_Auto;38400", true, {"/dev/ttyUSB0", tm8N1, ctRS485Auto, b38400}},
        {"ttyS0;7E1;RS232;9600", true, {"/dev/ttyS0", tm7E1, ctRS232, b9600}},
        {"ttyS0;8O1;RS485_RTS;abc", true, {"/dev/ttyS0", tm8O1, ctRS485RTS, b19200}},
        {"ttyS0;zzz;foo;1234", true, {"/dev/ttyS0", tm8E1, ctRS485Auto, b19200}},
        {"ttyUSB7;8E1;RS232;9600", false, {}},
        {"ttyS0;8E1;RS232", false, {}},
        {"ttyS0;8E1;RS232;9600;x", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto o = ParseOpenComportOption(c.text, present);
        ASSERT_EQ(o.has_value(), c.parsed) << c.text;
        // Rows expected to fail stop here; the ASSERT above already matched has_value().
        if (!o) continue;
        EXPECT_EQ(o->Port, c.expected.Port) << c.text;
        EXPECT_EQ(o->Format, c.expected.Format) << c.text;
        EXPECT_EQ(o->Type, c.expected.Type) << c.text;
        EXPECT_EQ(o->Bitrate, c.expected.Bitrate) << c.text;
    }
}

// ParseOpenIpOption needs exactly two fields, host;port. A port that is not a number still parses,
// as 0. One field or three fields give nothing.
TEST(ParamDecode, OpenIpOptionNeedsTwoFields) {
    auto o = ParseOpenIpOption("127.0.0.1;1502");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Host, "127.0.0.1");
    EXPECT_EQ(o->Port, 1502);
    auto bad = ParseOpenIpOption("host;x");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->Port, 0);
    EXPECT_FALSE(ParseOpenIpOption("host"));
    EXPECT_FALSE(ParseOpenIpOption("a;1;2"));
}

// [general] gives Locked and SupDevFile. [communication] values parse in any case: "7n1" gives
// tm7N1, "RS485 RTS" gives ctRS485RTS and "FORCE" gives Force. Each numeric section becomes a
// device in file order, with Caption and Script empty when absent. [abc] is skipped silently,
// while [300] and [0] are listed in Refused.
TEST(CommandFile, ReadsEveryKey) {
    TAdvIni ini;
    ini.SetText("[general]\nlocked=1\nsup_dev_file=/x/sup.ini\n"
                "[communication]\nbitrate=38400\nprotocol=7n1\nmode=RS485 RTS\nport=/dev/ttyS3\n"
                "open=FORCE\n"
                "[5]\ncaption=Rectifier A\nscript=a.psc\n[7]\n[abc]\ncaption=x\n[300]\n[0]\n");
    auto c = ReadCommandFile(ini);
    EXPECT_TRUE(c.Locked);
    EXPECT_EQ(c.SupDevFile, "/x/sup.ini");
    EXPECT_EQ(c.Bitrate, b38400);
    EXPECT_EQ(c.Protocol, tm7N1);
    EXPECT_EQ(c.Mode, ctRS485RTS);
    EXPECT_EQ(c.Port, "/dev/ttyS3");
    EXPECT_EQ(c.Open, TCommandFileOpen::Force);
    ASSERT_EQ(c.Devices.size(), 2u);
    EXPECT_EQ(c.Devices[0].Id, 5);
    EXPECT_EQ(c.Devices[0].Caption, "Rectifier A");
    EXPECT_EQ(c.Devices[0].Script, "a.psc");
    EXPECT_EQ(c.Devices[1].Id, 7);
    EXPECT_EQ(c.Devices[1].Caption, "");
    EXPECT_EQ(c.Refused.size(), 2u); // [300] and [0]
}

// A communication key that is missing or empty stays unset. An unknown value takes the default:
// b19200, tm8E1 or ctRS485Auto. open is None when absent, Force for "force" in any case, and Ask
// for any other text, including an empty one.
TEST(CommandFile, CommunicationValuesFallBackOrStayUnset) {
    struct Case {
        const char* text;
        std::optional<TBaud> bitrate;
        std::optional<TTransMode> protocol;
        std::optional<TConnectionType> mode;
        TCommandFileOpen open;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, std::nullopt, TCommandFileOpen::None},
        {"bitrate=\nprotocol=\nmode=\n", std::nullopt, std::nullopt, std::nullopt,
         TCommandFileOpen::None},
        {"bitrate=12345\nprotocol=9X9\nmode=RS999\n", b19200, tm8E1, ctRS485Auto,
         TCommandFileOpen::None},
        {"bitrate=fast\nopen=\n", b19200, std::nullopt, std::nullopt, TCommandFileOpen::Ask},
        {"bitrate=1200\nopen=yes\n", b1200, std::nullopt, std::nullopt, TCommandFileOpen::Ask},
        {"open=force\n", std::nullopt, std::nullopt, std::nullopt, TCommandFileOpen::Force},
    };
    for (const auto& c : cases) {
        TAdvIni ini;
        // Each row's keys are put under a [communication] header so they land in that section. No
        // row sets port, so Port stays unset.
        ini.SetText(std::string("[communication]\n") + c.text);
        auto f = ReadCommandFile(ini);
        EXPECT_EQ(f.Bitrate, c.bitrate) << c.text;
        EXPECT_EQ(f.Protocol, c.protocol) << c.text;
        EXPECT_EQ(f.Mode, c.mode) << c.text;
        EXPECT_EQ(f.Open, c.open) << c.text;
        EXPECT_FALSE(f.Port) << c.text;
    }
}

// CommandFilePath appends "cmd.ini" to a folder that ends in '/'. A missing file loads as a
// command file with no devices.
TEST(CommandFile, IsLookedForBesideTheProgram) {
    test::TempDir dir;
    std::string folder = dir.path() + "/";
    EXPECT_EQ(CommandFilePath(folder), folder + "cmd.ini");
    EXPECT_TRUE(LoadCommandFile(CommandFilePath(folder)).Devices.empty());
    ASSERT_TRUE(WriteFileAtomic(folder + "cmd.ini", "[general]\nlocked=1\n[9]\n"));
    auto c = LoadCommandFile(CommandFilePath(folder));
    EXPECT_TRUE(c.Locked);
    ASSERT_EQ(c.Devices.size(), 1u);

    // The program folder is where this test program lies.
    std::string programDir = ProgramDirectory();
    ASSERT_FALSE(programDir.empty());
    EXPECT_EQ(programDir.back(), '/');
    // test_shell is this test program. Finding it executable in ProgramDirectory shows the folder
    // is the running program's own, with a trailing '/'.
    EXPECT_EQ(::access((programDir + "test_shell").c_str(), X_OK), 0);
}
