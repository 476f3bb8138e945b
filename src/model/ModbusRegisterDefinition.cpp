/*
 * Turns one semicolon-separated definition line into what a register needs: a caption and caption
 * list split at '?', a kind from field 1 and attribute bits from the letters of field 0.
 * ProcessLinks then resolves fields 5 to 8 (min, max, mul, div) to either a number or a register
 * found by name in the device's input, holding and manufacturer holding tables. It tells each
 * target who links to it, so ForgetRegister can undo the link when that register goes. Static
 * helpers check a line's shape, decide whether a line applies to this product and filter
 * configuration, and replace built-in captions with a fixed line.
 */
#include "model/ModbusRegisterDefinition.h"

#include "model/ModbusRegisterCollections.h"
#include "model/ModbusRegisters.h"
#include "model/NumberText.h"
#include "model/RegisterDevice.h"

#include <algorithm>

namespace kalvo {

namespace {

// Spaces in the caption field are protected while it is split at '?', so
// that a caption may contain them; the marker is matched in any case.
constexpr std::string_view kSpaceMarker = "~SPACE~";

// Each space becomes the whole marker, so "Set point" turns into "Set~SPACE~point" and survives
// the split at '?' as part of one caption.
std::string ProtectSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ')
            out += kSpaceMarker;
        else
            out += c;
    }
    return out;
}

std::string RestoreSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The length check keeps substr inside the text, and the case-insensitive compare means
        // "~space~" also turns back into a space.
        if (text[i] == '~' && i + kSpaceMarker.size() <= text.size() &&
            SameText(text.substr(i, kSpaceMarker.size()), kSpaceMarker)) {
            out += ' ';
            i += kSpaceMarker.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// An empty list names nothing; otherwise the text is split at commas and the name is looked up in
// the parts.
bool ListContains(const std::string& commaList, const std::string& name) {
    if (commaList.empty()) return false;
    TCommaSeperatedList list(commaList);
    return list.IndexOf(name) >= 0;
}

// A hexadecimal configuration mask; nullopt when the text is not one.
std::optional<int64_t> ConfigMask(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // The '$' prefix marks the text as hexadecimal, so a mask of "0A" stands for 10; text that
    // does not parse gives nullopt.
    return TryParseInteger("$" + text, 32);
}

} // namespace

const std::string& ProgramProductName() {
    static const std::string name = "Kalvo";
    return name;
}

void TModbusRegisterDefinition::SetDefinition(std::string_view line) {
    // Every derived field below is recomputed from the line, so calling this again fully replaces
    // the previous definition, including the caption list and attribute bits.
    FIsSet = true;
    FDefinition.assign(line);
    FDefinitionList.SetDelimitedText(line);

    FCaptionList.Clear();
    std::vector<std::string> parts = SplitDelimited(ProtectSpaces(Field(2)), '?');
    // With no caption parts, the register's name serves as caption; a part after '?' is split into
    // the caption list.
    if (parts.empty()) {
        FCaption = Name();
    } else {
        FCaption = RestoreSpaces(parts[0]);
        if (parts.size() >= 2) FCaptionList.SetDelimitedText(RestoreSpaces(parts[1]));
    }

    // Kind and attributes only depend on the line: work them out once.
    auto kind = TryParseInteger(Field(1), 32);
    // Only the low byte of the number counts, so 257 gives kind 1; a field that does not parse
    // leaves rftInteger.
    FKind =
        kind ? static_cast<TModbusRegisterKind>(static_cast<uint64_t>(*kind) & 0xFF) : rftInteger;
    FAttributes = 0;
    const std::string& letters = Field(0);
    // Each capital from C to X found anywhere in field 0 sets its own bit; lower case and other
    // characters set nothing.
    for (char c = 'C'; c <= 'X'; ++c)
        if (letters.find(c) != std::string::npos) FAttributes |= AttributeBit(c);
}

bool TModbusRegisterDefinition::IsDouble() const {
    switch (FKind) {
    case rftFloat:
    case rftDoubleInteger:
    case rftDoubleWord:
    case rftDoubleIntegerMulDiv:
    case rftDoubleWordMulDiv:
        return true;
    default:
        return false;
    }
}

bool TModbusRegisterDefinition::IsSigned() const {
    switch (FKind) {
    case rftFloat:
    case rftInteger:
    case rftDoubleInteger:
    case rftHalfPrecisionFloat:
        return true;
    default:
        return false;
    }
}

// A constant or an unresolved name gives the stored value. A linked register gives its raw word,
// read as signed 16-bit when that register's kind is signed, so 0xFFFF means -1 there and 65535
// otherwise.
int64_t TModbusRegisterDefinition::LinkValue(const TModbusRegisterLink& link) const {
    if (!link.linked || !link.reg) return link.val;
    uint16_t word = link.reg->RawWord();
    if (link.reg->Definition().IsSigned()) return static_cast<int16_t>(word);
    return word;
}

// An empty field means no limit is known; a limit linked to a master register is known only once
// that register holds a value from the device.
bool TModbusRegisterDefinition::LimitKnown(const TModbusRegisterLink& link) {
    if (!link.is_set) return false;
    // Plain registers hold what they were given; master registers know
    // whether the device has told them anything yet.
    const auto* polled =
        link.linked ? dynamic_cast<const TModbusMasterRegister*>(link.reg) : nullptr;
    return !polled || polled->IsSet();
}

// An empty field clears the link, a number becomes a constant, and any other text is taken as a
// register name.
void TModbusRegisterDefinition::ResolveLink(TModbusRegisterLink& link, const std::string& field) {
    if (field.empty()) {
        link.is_set = false;
        if (link.linked) {
            // The register it named is no longer referenced.
            link.linked = false;
            link.reg = nullptr;
        }
        return;
    }
    link.is_set = true;
    if (auto number = TryParseInteger(field, 64)) {
        link.linked = false;
        link.reg = nullptr;
        link.val = *number;
        return;
    }
    TModbusRegister* found = nullptr;
    // Tables are searched in the order input, holding, manufacturer holding, so the first one
    // holding the name wins; without an owner or device nothing is found.
    if (IRegisterDevice* device = FOwner ? FOwner->Device() : nullptr) {
        TModbusMasterRegisters* tables[] = {device->InputRegisters(), device->HoldingRegisters(),
                                            device->MfgHoldingRegisters()};
        for (TModbusMasterRegisters* table : tables) {
            if (!table) continue;
            found = table->FindByName(field);
            if (found) break;
        }
    }
    if (found) {
        link.linked = true;
        link.reg = found;
        found->SetLinkTarget(true);
    } else {
        // A name that matches no register acts as the constant 1.
        link.linked = false;
        link.reg = nullptr;
        link.val = 1;
    }
}

void TModbusRegisterDefinition::ProcessLinks() {
    auto targets = [this] {
        std::vector<TModbusRegister*> regs;
        for (const TModbusRegisterLink* link : {&FMinLink, &FMaxLink, &FMulLink, &FDivLink})
            if (link->linked && link->reg) regs.push_back(link->reg);
        return regs;
    };
    // The old targets are kept so that registers dropped by the new fields stop listing this
    // definition as a source.
    const std::vector<TModbusRegister*> before = targets();
    ResolveLink(FMinLink, Field(5));
    ResolveLink(FMaxLink, Field(6));
    ResolveLink(FMulLink, Field(7));
    ResolveLink(FDivLink, Field(8));
    // Targets are told who links to them, so that a target that goes away
    // can undo the link.
    const std::vector<TModbusRegister*> after = targets();
    for (TModbusRegister* reg : before)
        if (std::find(after.begin(), after.end(), reg) == after.end()) reg->RemoveLinkSource(this);
    // AddLinkSource is called for every current target, including ones that were already linked
    // before this call.
    for (TModbusRegister* reg : after) reg->AddLinkSource(this);
    // A 32-bit kind pairs with the next address: a float at 0x0010 takes the register at 0x0011,
    // which records this one as its previous word. At 0xFFFF, or without a table, FNext becomes
    // null.
    if (IsDouble() && FOwner) {
        TModbusRegister* next = nullptr;
        TModbusRegisters* table = FOwner->Owner();
        if (table && FOwner->Address() < 0xFFFF) next = table->FindByAddress(FOwner->Address() + 1);
        FNext = next;
        if (next) next->Definition().SetPrevious(FOwner);
    }
}

// Called when reg goes away: links naming it fall back to the constant 1, and the pairing pointers
// drop it, so this definition keeps no pointer to it.
void TModbusRegisterDefinition::ForgetRegister(const TModbusRegister* reg) {
    for (TModbusRegisterLink* link : {&FMinLink, &FMaxLink, &FMulLink, &FDivLink}) {
        if (link->linked && link->reg == reg) {
            // As if the name had not been found.
            link->linked = false;
            link->reg = nullptr;
            link->val = 1;
        }
    }
    if (FNext == reg) FNext = nullptr;
    if (FPrevious == reg) FPrevious = nullptr;
}

void TModbusRegisterDefinition::GetListValues(std::vector<std::string>& list) const {
    list.clear();
    if (FKind != rftList) return;
    const auto& items = FDefinitionList.Items();
    // List entries start at the fifth field of the line; kinds other than rftList give an empty
    // list.
    for (std::size_t i = 4; i < items.size(); ++i) list.push_back(items[i]);
}

std::string TModbusRegisterDefinition::DefinitionLineProblem(std::string_view line) {
    TSemicolonSeperatedList fields(line);
    if (fields.Count() < 4) return "not a definition line (fewer than four fields)";
    auto kind = TryParseInteger(fields.Get(1), 32);
    if (!kind) return "not a definition line (kind \"" + fields.Get(1) + "\" is not a number)";
    // Only the low byte is checked, as in SetDefinition, so the kind accepted here is the one that
    // will be used.
    if ((static_cast<uint64_t>(*kind) & 0xFF) >= kRegisterKindCount)
        return "not a definition line (kind " + fields.Get(1) + " is not 0..12)";
    return {};
}

// A line is excluded when its NProg list names this product or a non-empty Prog list omits it.
// With config 0 or more, it is also excluded when the Config mask shares no bit with config or the
// NConfig mask shares one. For example, Config "0003" with config 4 excludes it, and only the
// mask's low 16 bits count.
bool TModbusRegisterDefinition::IsRegisterIncluded(std::string_view line, int32_t config) {
    const std::string& product = ProgramProductName();
    if (product.empty()) return true;
    TModbusRegisterDefinition def(nullptr);
    def.SetDefinition(line);
    std::string nprog = def.NProg();
    std::string prog = def.Prog();
    if (!nprog.empty() && ListContains(nprog, product)) return false;
    if (!prog.empty() && !ListContains(prog, product)) return false;
    if (config >= 0) {
        if (auto mask = ConfigMask(def.Config()); mask && ((*mask & 0xFFFF) & config) == 0)
            return false;
        if (auto mask = ConfigMask(def.NConfig()); mask && ((*mask & 0xFFFF) & config) != 0)
            return false;
    }
    return true;
}

// Only captions whose buildin query value names one of the two fixed entries are rewritten. Spaces
// become '_' before the split, and the caption must contain exactly one '?'.
void TModbusRegisterDefinition::ApplyBuiltInDefinition(TSemicolonSeperatedList& fields,
                                                       const IRegisterDevice* device) {
    std::string caption = fields.Get(2);
    std::replace(caption.begin(), caption.end(), ' ', '_');
    std::vector<std::string> parts = SplitDelimited(caption, '?');
    if (parts.size() != 2) return;
    TAmpersantSeperatedList query(parts[1]);
    std::string buildIn = query.Values("buildin");
    if (!SameText(buildIn, "orvado_galv_mod_ontime") &&
        !SameText(buildIn, "orvado_galv_mod_offtime"))
        return;
    // Bit 1 of the device's filter configuration selects milliseconds with minimum 0, otherwise
    // seconds with minimum 10. Without a device, config is -1, so seconds apply. Fields 0, 1 and 3
    // are kept from the original line.
    int32_t config = device ? device->RegisterFilterConfig() : -1;
    bool bit1 = config >= 0 && (config & 2) != 0;
    TSemicolonSeperatedList line;
    line.Add(fields.Get(0));
    line.Add(fields.Get(1));
    line.Add(bit1 ? "On Time?g=pulse/interrupt&u=ms" : "On Time?g=pulse/interrupt&u=s");
    line.Add(fields.Get(3));
    line.Add("%.1f");
    line.Add(bit1 ? "0" : "10");
    line.Add("1000");
    line.Add("1");
    line.Add("10");
    fields = std::move(line);
}

} // namespace kalvo
