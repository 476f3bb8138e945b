#pragma once
// The device description file: which files are accepted, how a file is
// imported into the description store (with "import" resolved), how
// supplemental files are merged on top, and the value forms of its keys.
#include "common/IniFilesExt.h"
#include "common/ProgramVersion.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

constexpr const char* kDescriptionFileType = "kalvo definition file";
constexpr const char* kDescriptionGeneral = "general";

// The polling stages a description names, in their fixed order.
enum TThreadDevAction : int {
    tmdGetId,
    tmdGetConfig,
    tmdGetSupReg,
    tmdGetRegDisc,
    tmdGetSn,
    tmdGetInputRegs,
    tmdGetInputDiscretes,
    tmdGetHoldingRegs,
    tmdGetCoils,
    tmdGetInputStringRegs,
    tmdGetHoldingStringRegs,
    tmdGetErrorLog,
    tmdGetMfgCoils,
    tmdGetMfgHoldingRegs,
    tmdInvalid,
};
constexpr int kThreadDevActionCount = 15;
// A set of stages: bit n for stage n.
using TThreadDevActions = uint32_t;

const char* ThreadDevActionName(TThreadDevAction action);
// Case-insensitive; any other name is tmdInvalid.
TThreadDevAction ThreadDevActionFromName(std::string_view name);
// A semicolon list of stage names as a set.
TThreadDevActions ParseStageList(std::string_view list);
// The first of the two keys present in the section (e.g. init_stages, else init_actions).
TThreadDevActions ReadStages(const TCustomIniFile& store, std::string_view section,
                             std::string_view key, std::string_view fallbackKey);

// Integer values: decimal, or hexadecimal after "$" or "0x"; anything else gives def.
int64_t ParseDescriptionInteger(std::string_view text, int64_t def);
// Booleans are integers: 0 false, any other number true.
bool ReadDescriptionBool(const TCustomIniFile& store, std::string_view section,
                         std::string_view key, bool def);
int64_t ReadDescriptionInteger(const TCustomIniFile& store, std::string_view section,
                               std::string_view key, int64_t def);

// file_type and program_versions of [general] accept the file for this version.
bool DescriptionFileAccepted(const TCustomIniFile& file, const TVersionInfo& version);

// Imports an accepted file into the store: every section that is not a base
// section replaces the stored one, with the keys of its "import" sections
// first. Comment keys ('#', '|') are never imported. Returns false (store
// untouched) when the file is not accepted.
bool ImportDescriptionFile(const TCustomIniFile& file, TCustomIniFile& store,
                           const TVersionInfo& version);
// The same import without the acceptance check (a file the user or the start
// trusts already).
void ImportDescriptionSections(const TCustomIniFile& file, TCustomIniFile& store);

// Writes a supplemental file's sections into the merged store: whole sections
// replaced unless its [general] says merge=1; "import" is not resolved.
void MergeSupplementalFile(const TCustomIniFile& supplemental, TCustomIniFile& merged);

// Whether a key is a comment of the description ('#...' or '|...').
bool IsDescriptionCommentKey(std::string_view key);

// The value of idir_map ("IdOffset;IrOffset;IdCount", offsets as four
// hexadecimal digits, the count decimal), as a section is written back.
std::string InputDiscreteMapText(uint16_t idOffset, uint16_t irOffset, uint16_t idCount);

// The register keys of a device-type section that define no register, one
// text each naming the key and the reason ("hr_zz: no hexadecimal address",
// "hr_0010: not a definition line (...)", an address already taken), as the
// register loader finds them. Lines the register filter leaves out are no
// fault and give none.
std::vector<std::string> DescriptionSectionWarnings(const TCustomIniFile& store,
                                                    std::string_view section);

// idir_map: discrete inputs carried as bits of input registers.
struct TModbusMasterInputDiscreteMap {
    uint16_t IdOffset = 0, IrOffset = 0, IdCount = 0;
    bool valid = false;
};
// "IdOffset;IrOffset;IdCount" (offsets hexadecimal); valid false for anything else.
TModbusMasterInputDiscreteMap ParseInputDiscreteMap(std::string_view text);

} // namespace kalvo
