// --output csv and json of device, log and poll read back with Python's own
// csv and json modules: one record shape per command, and a value that was
// not read is empty (csv) or null (json), never a made-up number.
#include "support/CliSim.h"
#include "support/CommaLocale.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

const std::string& kDesc = test::ExampleDescription();

TEST(OutputCli, CsvAndJsonParseWithPython) {
    test::CliSim sim(test::ExampleTypes());
    ASSERT_FALSE(sim.where.empty());
    // Every record has exactly the columns named; the checks print one word.
    const std::string csv = R"(
import csv, sys
rows = list(csv.DictReader(sys.stdin))
cols = sys.argv[1].split(",") if len(sys.argv) > 1 else None
assert rows, "no rows"
assert all(None not in r and None not in r.values() for r in rows), rows
print("csv", len(rows), ",".join(rows[0].keys()))
)";
    const std::string json = R"(
import json, sys
recs = [json.loads(l) for l in sys.stdin if l.strip()]
assert recs, "no records"
keys = list(recs[0].keys())
assert all(list(r.keys()) == keys for r in recs), recs
print("json", len(recs), ",".join(keys))
)";
    struct Case {
        std::vector<std::string> args;
        const char* columns;
    } cases[] = {
        {{"device", "1", "--desc", kDesc}, "table,group,name,value,unit"},
        {{"log", "1", "--desc", kDesc}, "time,seconds,code,event,state"},
        {{"poll", "1,5", "--desc", kDesc, "--interval", "25", "--for", "2"},
         "time,id,event,name,value,unit"},
    };
    for (const auto& c : cases) {
        for (const auto& [format, script] : {std::pair{"csv", csv}, std::pair{"json", json}}) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--output", format});
            const auto r = test::PipeToPython(sim.argv(args), script);
            SCOPED_TRACE(c.args[0] + " " + format);
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out.rfind(std::string(format) + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find(std::string(" ") + c.columns + "\n"), std::string::npos) << r.out;
        }
    }
}

// A failed table read leaves its values out: json null, csv empty, text
// "(not read)"; the tables read still show the device's values.
TEST(OutputCli, ValuesNotReadAreNotShownAsValues) {
    // The first request (the holding registers, the type being given) fails.
    test::CliSim sim(
        {"--fault", "exception=2*1", "--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    auto r = sim.cli({"device", "1", "--desc", kDesc, "--type", "KR-4810"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("reading holding registers: 2 illegal data access"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("u_set = (not read)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mode = (not read)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fw_text = KR firmware 1.4.2\n"), std::string::npos) << r.out;
    // Again, now with the holding registers failing in json and csv.
    const std::string check = R"(
import json, sys
recs = {r["name"]: r for r in map(json.loads, sys.stdin)}
print(recs["u_set"]["value"], recs["fw_text"]["value"])
)";
    test::CliSim again(
        {"--fault", "exception=2*1", "--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    r = test::PipeToPython(
        again.argv({"device", "1", "--desc", kDesc, "--type", "KR-4810", "--output", "json"}),
        check);
    EXPECT_EQ(r.out, "None KR firmware 1.4.2\n");
    test::CliSim third(
        {"--fault", "exception=2*1", "--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    r = test::PipeToPython(
        third.argv({"device", "1", "--desc", kDesc, "--type", "KR-4810", "--output", "csv"}),
        "import csv, sys\nr = {x['name']: x for x in csv.DictReader(sys.stdin)}\n"
        "print(repr(r['u_set']['value']), r['u_set']['unit'], r['i_out']['unit'])\n");
    EXPECT_EQ(r.out, "'' V A\n");
    // The input registers, read second, refused: their values are not read,
    // the holding registers read first are the device's.
    test::CliSim fourth(
        {"--fault", "exception=2@2*1", "--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    r = fourth.cli({"device", "1", "--desc", kDesc, "--type", "KR-4810"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("reading input registers: 2 illegal data access"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("u_out = (not read)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("u_set = 53.50 V\n"), std::string::npos) << r.out;
}

// Records read the same on every machine: under a decimal comma the text
// lines show "53,50", csv and json hold "53.50" as they do in the C locale;
// and a script's "49.5" is taken there too.
TEST(OutputCli, PointsWorkUnderADecimalComma) {
    test::CommaLocale comma;
    if (!comma.Ok()) GTEST_SKIP() << "no German locale";
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    ASSERT_EQ(sim.cli({"write", "1", "register", "0", "5350"}).exitCode, 0);
    auto german = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "LC_ALL=de_DE.UTF-8"};
        for (const auto& a : sim.argv(args)) argv.push_back(a);
        return argv;
    };
    const std::string show = "import json, sys\n"
                             "r = {x['name']: x['value'] for x in map(json.loads, sys.stdin)\n"
                             "     if x.get('name')}\n"
                             "print(r['u_set'], r['mode'], r['site'])\n";
    auto r = test::PipeToPython(german({"device", "1", "--desc", kDesc, "--output", "json"}), show);
    EXPECT_EQ(r.out, "53.50 Float Substation 1\n");
    r = test::PipeToPython(german({"poll", "1", "--desc", kDesc, "--interval", "25", "--for", "2",
                                   "--output", "json"}),
                           show);
    EXPECT_EQ(r.out, "53.50 Float Substation 1\n");
    r = test::run(german({"device", "1", "--desc", kDesc}));
    EXPECT_NE(r.out.find("u_set = 53,50 V\n"), std::string::npos) << r.out;
    // A script's point is taken as write takes it, not refused as no number.
    r = test::run(german(
        {"poll", "1", "--desc", kDesc, "--interval", "25", "--for", "2", "--write", "u_set=49.5"}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(" 1 written u_set\n"), std::string::npos) << r.out;
    r = test::run(german({"device", "1", "--desc", kDesc}));
    EXPECT_NE(r.out.find("u_set = 49,50 V\n"), std::string::npos) << r.out;
}

// The quotes around a table id belong to the text line; a record holds the
// id itself, so a script can compare it.
TEST(OutputCli, PollRecordsHoldTheTableIdItself) {
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    const std::string table = "import json, sys\n"
                              "print([r['value'] for r in map(json.loads, sys.stdin)\n"
                              "       if r['event'] == 'table'])\n";
    auto r = test::PipeToPython(sim.argv({"poll", "1", "--desc", kDesc, "--interval", "25", "--for",
                                          "2", "--output", "json"}),
                                table);
    EXPECT_EQ(r.out, "['KR-4810']\n");
    r = sim.cli({"poll", "1", "--desc", kDesc, "--interval", "25", "--for", "2"});
    EXPECT_NE(r.out.find(" 1 table \"KR-4810\"\n"), std::string::npos) << r.out;
}

} // namespace
} // namespace kalvo
