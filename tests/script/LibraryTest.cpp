// The library's number formatting, TStringList and the rule for which
// files a script may touch.
#include "ScriptHost.h"
#include "common/AtomicFile.h"
#include "script/Format.h"
#include "support/TestSupport.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kalvo::script {
namespace {

// Each row pairs a format pattern with a value and the exact text expected. In "#,##0.0",
// 1234567.89 keeps one decimal (…7.9) and gets separators every three digits. A pattern with
// sections split by ';' gives the negative section without the minus sign, so -1.5 prints as
// "(1.50)". The third section is used when the value rounds to zero under the first, as 0.001 does
// under "0.00". In exponent form 9.999 rounds its mantissa to 10.00, which is normalised again to
// "1.00E+01".
TEST(FormatFloat, PatternsSectionsAndRounding) {
    struct Case {
        const char* pattern;
        double value;
        const char* expected;
    } cases[] = {
        // 2.345 is 2.34499... in binary; taken with 15 digits it is a tie
        // and goes away from zero, as the user expects.
        {"0.00", 2.345, "2.35"},
        {"0.00", -2.345, "-2.35"},
        {"0.00", 9.995, "10.00"},
        {"0", 2.5, "3"},
        {"0", -2.5, "-3"},
        {"000.0", 7.25, "007.3"},
        {"#,##0.0", 1234567.89, "1,234,567.9"},
        {"#.##", 0.5, ".5"},
        {"0.##", 1.5, "1.5"},
        {"0.0#", 1, "1.0"},
        {"0.0", -0.04, "0.0"}, // rounds to nothing: no sign
        {"0.00;(0.00);\"zero\"", -1.5, "(1.50)"},
        {"0.00;(0.00);\"zero\"", 0.001, "zero"},
        {"0.00E+00", 12345, "1.23E+04"},
        {"0.00E+00", 9.999, "1.00E+01"},
        {"0.0E-0", 0.00012, "1.2E-4"},
        {"\"U = \"0.0\" V\"", 12.34, "U = 12.3 V"},
        {"0.00", 1e20, "100000000000000000000.00"},
        {"", 0.1, "0.1"},
        {"0.00", NAN, "NAN"},
    };
    // The pattern and value are streamed into the failure message so that a failing row can be
    // found among the cases.
    for (const Case& c : cases)
        EXPECT_EQ(formatFloat(c.pattern, c.value), c.expected) << c.pattern << " " << c.value;
}

// Each row gives value, format, precision and digits; the expected strings show plain, grouped and
// exponent outputs. -0.001 rounds to 0.00 at two digits and loses its sign.
TEST(FormatFloat, FloatToStrFFormats) {
    struct Case {
        double value;
        int format, precision, digits;
        const char* expected;
    } cases[] = {
        {1234.5678, 2, 15, 2, "1234.57"},
        {1234.5678, 3, 15, 2, "1,234.57"},
        {1234.5678, 4, 15, 2, "1,234.57"},
        {1234.5, 1, 4, 2, "1.235E+03"},
        {0.1, 0, 15, 0, "0.1"},
        {12345.6, 2, 3, 2, "1.23E+04"}, // more integer digits than precision
        {-0.001, 2, 15, 2, "0.00"},
        {-2.5, 2, 15, 0, "-3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(floatToStrF(c.value, c.format, c.precision, c.digits), c.expected)
            << c.value << " format " << c.format;
}

TEST(StringList, ListsSortSaveAndLoadInTheScriptFolder) {
    // The temporary directory is the script's folder, so the relative name 'report.txt' lands
    // inside it.
    kalvo::test::TempDir dir;
    // Add returns the index before sorting (2 for the third item). Sort and IndexOf ignore case,
    // so 'unit 1' sorts first and 'UNIT 2; 48.0 V' is found at 1, while a missing string gives -1,
    // printed as "1-1". Setting Text splits on both CRLF and LF, giving three lines.
    const std::string out = test::runMain(
        R"(procedure main;
var sl, back: TStringList; i: Integer;
begin
  sl := TStringList.Create;
  sl.Add('Unit 3; 48.1 V');
  sl.Add('unit 1; 47.9 V');
  i := sl.Add('Unit 2; 48.0 V');
  sl.Sort;
  Console.Writeln(IntToStr(i) + ' ' + IntToStr(sl.Count) + ' ' + sl[0] + ' | ' + sl.Strings[2] + ' ' +
    IntToStr(sl.IndexOf('UNIT 2; 48.0 V')) + IntToStr(sl.IndexOf('none')));
  sl.Delete(0);
  sl[0] := 'first';
  sl.SaveToFile('report.txt');
  back := TStringList.Create;
  back.LoadFromFile('report.txt');
  Console.Write(back.Text);
  back.Text := 'a'#13#10'b'#10'c';
  Console.Writeln(IntToStr(back.Count) + back[2]);
  try
    back[3] := 'x';
  except
    on E: EStringListError do Console.Writeln(E.ClassName + ': ' + E.Message);
  end;
  sl.Free;
end;)",
        nullptr, [&](Engine& e) { e.filePolicy()->setFolder(dir.path()); });
    // After Delete(0) and the assignment, the list holds 'first' and 'Unit 3'. Text ends each line
    // with LF, and index 3 is past the last item, so the error message carries it.
    EXPECT_EQ(out, "2 3 unit 1; 47.9 V | Unit 3; 48.1 V 1-1\n"
                   "first\nUnit 3; 48.1 V\n"
                   "3c\n"
                   "EStringListError: List index out of bounds (3)\n");
    std::string saved;
    ASSERT_TRUE(ReadFileBytes(dir.file("report.txt"), saved));
    EXPECT_EQ(saved, "first\nUnit 3; 48.1 V\n");
}

// A script from anywhere may touch only its own folder, and only files it
// can read whole.
TEST(StringList, FilesOutsideTheScriptFolderOrNotPlainAreRefused) {
    // It builds a folder holding a subdirectory, a FIFO and a file one byte over 4 MiB (4 << 20 is
    // 4194304). These cover the refusals for non-regular files and for size.
    kalvo::test::TempDir parent;
    const std::string folder = parent.file("scripts");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(WriteFileAtomic(folder + "/big.txt", std::string((4u << 20) + 1, 'x')));
    struct Case {
        const char* name;
        bool save;
        const char* message; // a part of it
    } cases[] = {
        {"/etc/hostname", false, "absolute path only when the user picked it"},
        {"../outside.txt", true, "'..' leaves the script's folder"},
        {"sub/../../outside.txt", true, "'..' leaves the script's folder"},
        {"", false, "No file name given"},
        {"sub", false, "not a regular file"},
        {"fifo", false, "not a regular file"},
        {"big.txt", false, "larger than 4 MiB"},
        {"missing.txt", false, "Cannot open file 'missing.txt'"},
        {"missing/report.txt", true, "Cannot save file 'missing/report.txt'"},
    };
    // Each case is a separate run. Passing err makes runMain return the output, and the error must
    // be a runtime one whose message contains the expected part.
    for (const Case& c : cases) {
        ScriptError err;
        test::runMain(std::string("procedure main; var sl: TStringList; begin sl := "
                                  "TStringList.Create; sl.") +
                          (c.save ? "SaveToFile" : "LoadFromFile") + "('" + c.name + "'); end;",
                      &err, [&](Engine& e) { e.filePolicy()->setFolder(folder); });
        EXPECT_EQ(err.kind, ScriptError::Runtime) << c.name;
        EXPECT_NE(err.message.find(c.message), std::string::npos) << c.name << ": " << err.message;
    }
    // No '..' save may have created outside.txt next to the script folder.
    struct stat st {};
    EXPECT_NE(::stat(parent.file("outside.txt").c_str(), &st), 0);
}

// allowPicked admits exactly that absolute path. Another file in the same directory is still
// refused.
TEST(StringList, APathTheUserPickedIsUsedAsGiven) {
    kalvo::test::TempDir folder, elsewhere;
    auto policy = std::make_shared<FilePolicy>(folder.path());
    const std::string picked = elsewhere.file("picked.txt");
    policy->allowPicked(picked);
    ScriptError err;
    const std::string out = test::runMain(
        "procedure main; var sl: TStringList; begin sl := TStringList.Create; sl.Add('x'); "
        "sl.SaveToFile('" +
            picked + "'); sl.LoadFromFile('" + picked +
            "'); Console.Writeln(sl.Text); sl.SaveToFile('" + elsewhere.file("other.txt") +
            "'); end;",
        &err, [&](Engine& e) { e.setFilePolicy(policy); });
    // Text is "x" plus a line end, and Writeln adds one more. The run then stops at the refused
    // save of other.txt.
    EXPECT_EQ(out, "x\n\n");
    EXPECT_NE(err.message.find("absolute path only when the user picked it"), std::string::npos)
        << err.message;
    std::string saved;
    EXPECT_TRUE(ReadFileBytes(picked, saved));
    // The refused save must leave no file behind.
    EXPECT_FALSE(ReadFileBytes(elsewhere.file("other.txt"), saved));
}

} // namespace
} // namespace kalvo::script
