// Arbitrary definition lines: parsing, the register filter, conversions both
// ways and the display pattern must not crash, hang or read out of bounds.
#include "model/NumberText.h"
#include "model/OfflineRegisterDevice.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kalvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Line 1: the definition; line 2: a value text; the first two bytes also
    // give the raw words.
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    std::string_view value =
        nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    uint16_t w0 = size > 0 ? static_cast<uint16_t>(data[0] * 257) : 0;
    uint16_t w1 = size > 1 ? static_cast<uint16_t>(data[1] * 131) : 0;

    (void)TModbusRegisterDefinition::IsRegisterIncluded(line, -1);
    (void)TModbusRegisterDefinition::IsRegisterIncluded(line, w0);

    // The line must survive a split and join unchanged in meaning.
    TSemicolonSeperatedList fields(line);
    TSemicolonSeperatedList again(fields.DelimitedText());
    if (again.Items() != fields.Items()) std::abort();

    TOfflineRegisterDevice dev(w1 & 0x7FFF);
    for (TModbusMasterRegisters* t : {static_cast<TModbusMasterRegisters*>(&dev.Holding),
                                      static_cast<TModbusMasterRegisters*>(&dev.Input)}) {
        auto* reg =
            t->Add(10, t == &dev.Holding ? &CreateMasterRegister<TModbusMasterHoldingRegister>
                                         : &CreateMasterRegister<TModbusMasterInputRegister>);
        reg->SetDefinitionString(line);
        auto* low =
            t->Add(11, t == &dev.Holding ? &CreateMasterRegister<TModbusMasterHoldingRegister>
                                         : &CreateMasterRegister<TModbusMasterInputRegister>);
        low->SetDefinitionString(kHelperRegisterDefinition);
        reg->SetRawWord(w0);
        low->SetRawWord(w1);
    }
    dev.ProcessLinks();

    auto* hr = dev.Holding.FindByAddress(10);
    const TModbusRegisterDefinition& def = hr->Definition();
    (void)def.Caption();
    (void)def.Group();
    (void)def.Minimum();
    (void)def.Maximum();
    (void)def.Multiplier();
    (void)def.Divider();
    std::vector<std::string> list;
    def.GetListValues(list);
    (void)hr->AsString();
    (void)dev.Input.FindByAddress(10)->AsString();
    // A value the register cannot take is refused with ERegisterValueError
    // and leaves it as it was; anything else escaping is a fault.
    const std::string before = hr->AsString();
    try {
        hr->SetAsString(value);
    } catch (const ERegisterValueError&) {
        if (hr->AsString() != before) __builtin_trap();
    }
    (void)hr->AsString();
    try {
        hr->SetValueAsFloat(static_cast<long double>(static_cast<int16_t>(w1)) / 7);
    } catch (const ERegisterValueError&) {
    }
    (void)hr->AsString();

    // The pattern alone, with each kind of argument.
    TFormatSettings fs{',', '.'};
    (void)SafeFormat(def.Format(), TFormatArg::Int(static_cast<int16_t>(w0)), fs);
    (void)SafeFormat(def.Format(), TFormatArg::Float(w1 / 3.0L), fs);
    (void)SafeFormat(def.Format(), TFormatArg::Text(value), fs);
    return 0;
}
