// Description files: which are accepted, import with base sections, merging
// supplemental files, and the value forms of their keys.
#include "model/DeviceDescription.h"
#include "model/ModbusRegisterCollections.h"


#include <gtest/gtest.h>
#include <memory>
#include <tuple>

namespace kalvo {
namespace {

// Parses the text into a fresh in-memory ini file owned by the caller, so cases in a loop never
// see each other's sections.
std::unique_ptr<TFixedFormatMemIniFile> ini(std::string_view text) {
    auto f = std::make_unique<TFixedFormatMemIniFile>();
    f->SetText(text);
    return f;
}

TEST(DeviceDescription, AcceptancePatterns) {
    const TVersionInfo version(2, 3, 9, 93);
    struct Case {
        const char* general;
        bool accepted;
    };
    // A pattern needs all four parts, so 2.3.9 is refused; file_type must match in full and in
    // case, and a file without file_type is refused.
    const Case cases[] = {
        {"file_type=kalvo definition file\nprogram_versions=2.3.*.*", true},
        {"file_type=kalvo definition file\nprogram_versions=2.3.9", false},
        {"file_type=kalvo definition file\nprogram_versions=1.0.0.0, 2.3.9.93", true},
        {"file_type=kalvo definition file\nprogram_versions=2.*.*.*", true},
        {"file_type=kalvo definition file\nprogram_versions=*.*.*.*", true},
        {"file_type=kalvo definition file\nprogram_versions=2.3.9.*", true},
        {"file_type=kalvo definition file\nprogram_versions=2.4.*.*", false},
        {"file_type=Kalvo Definition File\nprogram_versions=*.*.*.*", false},
        {"program_versions=*.*.*.*", false},
    };
    for (const auto& c : cases) {
        // Each case gives only the lines of the general section; the section header is added here.
        auto f = ini(std::string("[general]\n") + c.general + "\n");
        EXPECT_EQ(DescriptionFileAccepted(*f, version), c.accepted) << c.general;
    }
}

TEST(DeviceDescription, ImportResolvesBasesAndSkipsComments) {
    // Keys starting with '#' or '|' are not copied, and LOOP1 and LOOP2 import each other.
    auto file =
        ini("[general]\nfile_type=kalvo definition file\nprogram_versions=*.*.*.*\n"
            "file_content_revision=7\n"
            "[base]\nno_import=1\ndescription=base\nhr_0010=a;3;;\nhr_0011=b;3;;\n"
            "[RECT]\nimport=base\ndescription=rectifier\n#hr_0012=c;3;;\n|sim=1\nir_0001=d;3;;\n"
            "[LOOP1]\nimport=LOOP2\nhr_0001=x;3;;\n"
            "[LOOP2]\nimport=LOOP1\nhr_0002=y;3;;\n");
    TFixedFormatMemIniFile store;
    // A stored section of the same name, to show that an imported section replaces it rather than
    // adding to it.
    store.SetText("[RECT]\nhr_0099=old;3;;\n");
    ASSERT_TRUE(ImportDescriptionFile(*file, store, TVersionInfo(2, 0, 0, 1)));
    EXPECT_FALSE(store.SectionExists("base"));
    EXPECT_EQ(store.ReadString("RECT", "description", ""), "rectifier");
    EXPECT_EQ(store.ReadString("RECT", "hr_0010", ""), "a;3;;");
    EXPECT_FALSE(store.ValueExists("RECT", "hr_0099")); // the stored section was replaced
    EXPECT_FALSE(store.ValueExists("RECT", "#hr_0012"));
    EXPECT_FALSE(store.ValueExists("RECT", "|sim"));
    EXPECT_FALSE(store.ValueExists("RECT", "import"));
    // A cycle of imports ends: each section appears once with both sets of keys.
    EXPECT_EQ(store.ReadString("LOOP1", "hr_0002", ""), "y;3;;");
    EXPECT_EQ(store.ReadString("LOOP2", "hr_0001", ""), "x;3;;");
    // The general section is copied into the store too, with its revision.
    EXPECT_EQ(store.ReadString("general", "file_content_revision", ""), "7");

    // A wrong file_type makes the import return false before anything is stored, so section X
    // stays absent.
    auto wrongType = ini("[general]\nfile_type=other\nprogram_versions=*.*.*.*\n[X]\na=1\n");
    EXPECT_FALSE(ImportDescriptionFile(*wrongType, store, TVersionInfo(2, 0, 0, 1)));
    EXPECT_FALSE(store.SectionExists("X"));
}

TEST(DeviceDescription, MergeAddsOrReplacesSections) {
    // Runs once with merge=1 in the supplemental file's general section and once without it.
    for (bool merge : {true, false}) {
        TFixedFormatMemIniFile merged;
        merged.SetText("[RECT]\nhr_0010=a;3;;\ndescription=r\n");
        auto supplemental = ini(std::string("[general]\n") + (merge ? "merge=1\n" : "") +
                                "[RECT]\nhr_0100=new;3;;\n#note=x\n");
        // With merge=1 the keys join the stored section and hr_0010 survives; without it the
        // section is replaced and only hr_0100 remains. A '#' key is dropped either way.
        MergeSupplementalFile(*supplemental, merged);
        EXPECT_EQ(merged.ReadString("RECT", "hr_0100", ""), "new;3;;");
        EXPECT_EQ(merged.ValueExists("RECT", "hr_0010"), merge);
        EXPECT_FALSE(merged.ValueExists("RECT", "#note"));
    }
}

TEST(DeviceDescription, StageListsAndIntegers) {
    // Names separated by ';' map to bits; the lowercase name in the next case gives the same bit
    // 5, so names match without case.
    EXPECT_EQ(ParseStageList("GetInputRegs;GetHoldingRegs"), (1u << 5) | (1u << 7));
    EXPECT_EQ(ParseStageList("getinputregs; Foo"), (1u << 5) | (1u << 14));
    // The first key wins when present, so init_actions is ignored; run_stages is absent, so
    // run_actions is used; with neither key the result is 0.
    auto f = ini("[T]\ninit_stages=GetId;GetSn\ninit_actions=GetCoils\nrun_actions=GetCoils\n");
    EXPECT_EQ(ReadStages(*f, "T", "init_stages", "init_actions"),
              (1u << tmdGetId) | (1u << tmdGetSn));
    EXPECT_EQ(ReadStages(*f, "T", "run_stages", "run_actions"), 1u << tmdGetCoils);
    EXPECT_EQ(ReadStages(*f, "T", "nothing", "neither"), 0u);
    // Decimal, '$' and '0x' hexadecimal and spaces on both sides are accepted; anything else,
    // including empty text or trailing letters, yields the given default, -5 here.
    const std::pair<const char*, int64_t> numbers[] = {{"16", 16}, {"$10", 16}, {"0x1F", 31},
                                                       {" 7 ", 7}, {"-1", -1},  {"abc", -5},
                                                       {"", -5},   {"12x", -5}};
    for (auto [text, value] : numbers) EXPECT_EQ(ParseDescriptionInteger(text, -5), value) << text;
}

// idir_map as a section is written back reads back as the same mapping.
TEST(DeviceDescription, InputDiscreteMapTextReadsBack) {
    // Both offsets are written as four hexadecimal digits and the count in decimal, so 0x100
    // becomes 0100 while 20 stays 20.
    EXPECT_EQ(InputDiscreteMapText(0x100, 0x200, 20), "0100;0200;20");
    // Edge cases: a zero offset, the top address with the largest count, and a count of 0.
    for (auto [id, ir, count] : {std::tuple<uint16_t, uint16_t, uint16_t>{0x100, 0x200, 20},
                                 {0, 0xFFFF, 65535},
                                 {0xABCD, 0x12, 0}}) {
        const TModbusMasterInputDiscreteMap map =
            ParseInputDiscreteMap(InputDiscreteMapText(id, ir, count));
        EXPECT_TRUE(map.valid);
        EXPECT_EQ(map.IdOffset, id);
        EXPECT_EQ(map.IrOffset, ir);
        EXPECT_EQ(map.IdCount, count);
    }
}

// What a caller prints before polling: every register key that defines no
// register, in any table, named with its reason; other keys are no concern.
TEST(DeviceDescription, SectionWarningsNameTheKeys) {
    // hr_0001 and hs_0001 are well formed, id_0001 is filtered out by prg=Other and description is
    // no register key, so none of these is warned about.
    auto f = ini("[T]\n"
                 "description=Rectifier\n"
                 "hr_0001=E;3;Good;good\n"
                 "co_0001=F;6;Three\n"
                 "mfghr_0002=M;99;Kind;kind\n"
                 "ir_0x10=;3;Hex;hex\n"
                 "is_1ffff=;8;Far;far\n"
                 "id_0001=;6;\"Other?prg=Other\";other\n"
                 "hs_0001=;8;Text;text\n");
    // Warnings keep the order of the lines; a key with a 0x prefix has no hexadecimal address, and
    // 1ffff does not fit in 16 bits.
    EXPECT_EQ(DescriptionSectionWarnings(*f, "T"),
              (std::vector<std::string>{
                  "co_0001: not a definition line (fewer than four fields)",
                  "mfghr_0002: not a definition line (kind 99 is not 0..12)",
                  "ir_0x10: no hexadecimal address",
                  "is_1ffff: address past 65535",
              }));
    // A section that does not exist gives no warnings.
    EXPECT_TRUE(DescriptionSectionWarnings(*f, "missing").empty());
}

} // namespace
} // namespace kalvo
