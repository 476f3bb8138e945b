#pragma once
// One register's definition line: how the register is named, captioned,
// grouped, shown, scaled, limited and filtered.
//
//   attributes;kind;"caption?query";name;format;minimum;maximum;multiplier;divider
//
// e.g.  E;3;"On Time?g=pulse/interrupt&u=ms";galv_on;"%.1f";0;1000;1;10
//
// The line is parsed when it is assigned; limit and scale fields that name
// other registers are resolved later by ProcessLinks, once every register of
// the device exists.
#include "common/StringListTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

class TModbusRegister;
class IRegisterDevice;

// Written as its number in definition lines; the order is fixed.
enum TModbusRegisterKind : uint8_t {
    rftFloat = 0,
    rftInteger = 1,
    rftDoubleInteger = 2,
    rftWord = 3,
    rftDoubleWord = 4,
    rftList = 5,
    rftBool = 6,
    rftUsed = 7,
    rftString = 8,
    rftDoubleIntegerMulDiv = 9,
    rftDoubleWordMulDiv = 10,
    rftIntegerOffset = 11,
    rftHalfPrecisionFloat = 12,
};
constexpr int kRegisterKindCount = 13;

// Bit n stands for the character 0x40 + n; only 'C'..'X' are ever set.
using TModbusRegisterFormatAttributes = uint32_t;
constexpr TModbusRegisterFormatAttributes AttributeBit(char letter) {
    return uint32_t(1) << (static_cast<unsigned char>(letter) - 0x40);
}

struct TModbusRegisterLink {
    bool is_set = false; // the field was present in the line
    bool linked = false; // the field named another register
    TModbusRegister* reg = nullptr;
    int64_t val = 0;
};

// The line every helper register gets: hidden, unsigned word, no name.
inline constexpr std::string_view kHelperRegisterDefinition = "H;3;;";

class TModbusRegisterDefinition {
public:
    explicit TModbusRegisterDefinition(TModbusRegister* owner) : FOwner(owner) {}
    TModbusRegisterDefinition(const TModbusRegisterDefinition&) = delete;
    TModbusRegisterDefinition& operator=(const TModbusRegisterDefinition&) = delete;

    TModbusRegister* Owner() const { return FOwner; }

    const std::string& Definition() const { return FDefinition; }
    void SetDefinition(std::string_view line);
    bool IsSet() const { return FIsSet; }

    // Fields of the line (a missing one reads as empty text).
    const TSemicolonSeperatedList& Fields() const { return FDefinitionList; }
    const std::string& Field(std::size_t index) const { return FDefinitionList.Get(index); }

    const std::string& Name() const { return Field(3); }
    const std::string& Format() const { return Field(4); }
    const std::string& Caption() const { return FCaption; }

    TModbusRegisterFormatAttributes Attributes() const { return FAttributes; }
    // False for a character outside 0x40..0x5F.
    // Inline: every register read asks it several times.
    bool HasAttribute(char letter) const {
        const auto code = static_cast<unsigned char>(letter);
        return code >= 0x40 && code <= 0x5F && (FAttributes & AttributeBit(letter)) != 0;
    }
    bool AttrCustomer() const { return HasAttribute('C'); }
    bool AttrDirectControl() const { return HasAttribute('D'); }
    bool AttrEEPROM() const { return HasAttribute('E'); }
    bool AttrFalseAfterWrite() const { return HasAttribute('F'); }
    bool AttrHidden() const { return HasAttribute('H'); }
    bool AttrManufacturer() const { return HasAttribute('M'); }
    bool AttrAutoPrecision() const { return HasAttribute('P'); }
    bool AttrUnused() const { return HasAttribute('U'); }
    bool AttrWriteOnly() const { return HasAttribute('W'); }
    bool AttrExtraDebugingInfo() const { return HasAttribute('X'); }

    // Query attributes of the caption field.
    std::string QueryAttribute(std::string_view key) const { return FCaptionList.Values(key); }
    std::string Group() const { return QueryAttribute("g"); }
    std::string _Unit() const { return QueryAttribute("u"); }
    std::string Id() const { return QueryAttribute("i"); }
    std::string PasswordChar() const { return QueryAttribute("c"); }
    std::string Color() const { return QueryAttribute("color"); }
    std::string Config() const { return QueryAttribute("cfg"); }
    std::string NConfig() const { return QueryAttribute("~cfg"); }
    std::string Prog() const { return QueryAttribute("prg"); }
    std::string NProg() const { return QueryAttribute("~prg"); }
    std::string BuildIn() const { return QueryAttribute("buildin"); }

    // Kind numbers above 12 are kept as read (a plain definition accepts them;
    // master registers refuse such lines).
    TModbusRegisterKind Kind() const { return FKind; }
    bool IsDouble() const;
    bool IsSigned() const;
    bool IsExtension() const { return FPrevious != nullptr; }

    int64_t Minimum() const { return LinkValue(FMinLink); }
    int64_t Maximum() const { return LinkValue(FMaxLink); }
    // The limits that bound a value now: a number, or a register whose value
    // has been read. A register not read yet holds 0, which is no limit: a
    // set point typed before its limits arrive must not become 0.
    bool HasMinimum() const { return LimitKnown(FMinLink); }
    bool HasMaximum() const { return LimitKnown(FMaxLink); }
    int64_t Multiplier() const { return LinkValue(FMulLink); }
    int64_t Divider() const { return LinkValue(FDivLink); }
    // The scale factors as reading and writing apply them: a multiplier or
    // divider that is not set, or is 0 or less, counts as 1.
    long double ScaleMultiplier() const {
        return FMulLink.is_set && Multiplier() > 0 ? static_cast<long double>(Multiplier()) : 1;
    }
    long double ScaleDivider() const {
        return FDivLink.is_set && Divider() > 0 ? static_cast<long double>(Divider()) : 1;
    }
    const TModbusRegisterLink& Minlink() const { return FMinLink; }
    const TModbusRegisterLink& MaxLink() const { return FMaxLink; }
    const TModbusRegisterLink& MulLink() const { return FMulLink; }
    const TModbusRegisterLink& DivLink() const { return FDivLink; }

    TModbusRegister* Next() const { return FNext; }
    void SetNext(TModbusRegister* reg) { FNext = reg; }
    TModbusRegister* Previous() const { return FPrevious; }
    void SetPrevious(TModbusRegister* reg) { FPrevious = reg; }

    // Resolves the four limit/scale fields and, for 32-bit kinds, the pair
    // with the register at the next address.
    void ProcessLinks();
    // A register that is going away: forget every link to it.
    void ForgetRegister(const TModbusRegister* reg);

    // The list texts of an rftList definition (fields 4..last); empty for
    // other kinds.
    void GetListValues(std::vector<std::string>& list) const;

    // Why a master register would not take the line (fewer than four
    // fields, a kind that is not a number or not 0..12); empty when it would.
    static std::string DefinitionLineProblem(std::string_view line);
    // The register filter: program name lists ("prg", "~prg") and
    // configuration masks ("cfg", "~cfg"); config -1 skips the masks.
    static bool IsRegisterIncluded(std::string_view line, int32_t config);
    // Replaces a built-in register's line by the one the program supplies.
    static void ApplyBuiltInDefinition(TSemicolonSeperatedList& fields,
                                       const IRegisterDevice* device);

private:
    int64_t LinkValue(const TModbusRegisterLink& link) const;
    static bool LimitKnown(const TModbusRegisterLink& link);
    void ResolveLink(TModbusRegisterLink& link, const std::string& field);

    TModbusRegister* FOwner;
    std::string FDefinition;
    bool FIsSet = false;
    TModbusRegister* FPrevious = nullptr;
    TModbusRegister* FNext = nullptr;
    TSemicolonSeperatedList FDefinitionList;
    TAmpersantSeperatedList FCaptionList;
    std::string FCaption;
    TModbusRegisterLink FMinLink, FMaxLink, FMulLink, FDivLink;
    TModbusRegisterKind FKind = rftInteger;
    TModbusRegisterFormatAttributes FAttributes = 0;
};

// The product name the "prg" and "~prg" lists are matched against.
const std::string& ProgramProductName();

} // namespace kalvo
