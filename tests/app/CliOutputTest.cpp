// kalvo-cli's record writer on its own: the fields that break naive CSV and
// JSON (separators, quotes, line breaks, control and non-UTF-8 bytes, values
// not read), read back by Python's csv and json modules.
#include "../../app/cli/CliOutput.cpp" // the writer is part of the program, not of a library

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace kalvo {
namespace {

using cli::OutputFormat;
using cli::RecordWriter;
using cli::Value;

// Control bytes, a backslash, a stray Latin-1 degree sign and a UTF-8 e-acute.
const char* const kOdd = "\x01tab\there \\ \xB0"
                         "C \xC3\xA9";

const std::vector<std::vector<Value>> kRecords = {
    {Value::str("a,b"), Value::num(-3), Value::num(1.5)},
    {Value::str("say \"hi\"\r\nnext line"), Value::missing(), Value::num(0.0)},
    {Value::str(std::string(kOdd)), Value::num(65535u), Value::num(std::nan(""))},
};

std::string written(OutputFormat f) {
    std::ostringstream out;
    RecordWriter w(out, f, {"name", "value", "scaled"});
    for (auto& r : kRecords) w.row(r);
    w.finish();
    return out.str();
}

TEST(CliOutput, CsvAndJsonReadBackInPython) {
    test::TempDir dir;
    struct Case {
        OutputFormat format;
        const char* reader;
    };
    const Case cases[] = {
        {OutputFormat::Csv, "rows = list(csv.DictReader(open(sys.argv[1], newline='', "
                            "encoding='latin-1')))"},
        {OutputFormat::Json, "rows = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file("records");
        std::ofstream(file, std::ios::binary) << written(c.format);
        const std::string script = std::string("import csv, json, sys\n") + c.reader +
                                   "\nfor r in rows: print(ascii(r['name']), ascii(r['value']), "
                                   "ascii(r['scaled']))\n";
        auto r = test::run({test::kSystemPython, "-c", script, file});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        if (c.format == OutputFormat::Csv)
            EXPECT_EQ(r.out, "'a,b' '-3' '1.5'\n"
                             "'say \"hi\"\\r\\nnext line' '' '0'\n"
                             "'\\x01tab\\there \\\\ \\xb0C \\xc3\\xa9' '65535' 'nan'\n");
        else // the stray 0xB0 is taken as Latin-1, the UTF-8 é stays é
            EXPECT_EQ(r.out, "'a,b' -3 1.5\n"
                             "'say \"hi\"\\r\\nnext line' None 0\n"
                             "'\\x01tab\\there \\\\ \\xb0C \\xe9' 65535 'nan'\n");
    }
}

TEST(CliOutput, TextShowsValuesNotReadAsSuch) {
    EXPECT_EQ(written(OutputFormat::Text), "a,b -3 1.5\n"
                                           "say \"hi\"\r\nnext line (not read) 0\n" +
                                               std::string(kOdd) + " 65535 nan\n");
    // A CSV without records still has its header.
    std::ostringstream out;
    RecordWriter(out, OutputFormat::Csv, {"id"}).finish();
    EXPECT_EQ(out.str(), "id\n");
}

} // namespace
} // namespace kalvo
