/*
 * Turns device identification bytes into UTF-8 lines and status bar texts for the Device Info tab.
 * Every text passes through DeviceTextUtf8, which keeps valid UTF-8 as it is and otherwise reads
 * each byte as Windows-1252. CutUtf8 then counts characters, not bytes. TDeviceInfo keeps the last
 * lines it built, so a view attached later is shown them at once.
 */
#include "workspace/DeviceInfo.h"

#include "common/RtfWriter.h"
#include "common/StringListTypes.h"

namespace kalvo {

namespace {

// Windows-1252 bytes 0x80..0x9F; the undefined ones stay as the C1 controls
// Windows maps them to. 0xA0..0xFF are the Latin-1 code points.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one code point as one to three UTF-8 bytes. Every value passed here, a byte or a table
// entry, is below 0x10000. Example: 0xE9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Each step decodes one character and moves past its length. The first position that cannot be
// decoded makes the whole text count as not UTF-8.
bool IsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = Utf8At(text, at);
        if (!c) return false;
        at += c->length;
    }
    return true;
}

} // namespace

std::string DeviceTextUtf8(std::string_view bytes) {
    // A text mixing both is taken as 1252 whole: a 1252 text can hold byte
    // pairs that look like UTF-8, valid UTF-8 has no stray bytes.
    if (IsUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Only bytes 0x80..0x9F go through the table. All other bytes are taken as the code point
        // of the same number, so 0xA0..0xFF become two bytes each.
        AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char32_t(b));
    }
    return out;
}

std::string CutUtf8(std::string_view text, std::size_t maxChars) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < maxChars && at < text.size(); ++n) {
        const auto c = Utf8At(text, at);
        // A byte that cannot be decoded counts as one character, so the cut still moves forward.
        // Example: "aé!" with maxChars 2 keeps "aé", three bytes.
        at += c ? c->length : 1;
    }
    return std::string(text.substr(0, at));
}

std::vector<std::string> DeviceInfoLines(const TIdentificationTexts& id) {
    struct TField {
        const char* label;
        const std::string& value;
    };
    std::vector<std::string> lines;
    // Each field refers to a string in id, so the lines are built while id lives. A group's header
    // stays even when all its fields are empty.
    auto group = [&](const char* header, std::initializer_list<TField> fields, bool last) {
        lines.emplace_back(header);
        for (const TField& f : fields)
            if (!f.value.empty()) lines.push_back(std::string(f.label) + DeviceTextUtf8(f.value));
        if (!last) lines.emplace_back();
    };
    group("Identification Basic:",
          {{"Vendor name: ", id.basic.VendorName},
           {"Product code: ", id.basic.ProductCode},
           {"Version Info: ", id.basic.MajorMinorRevision}},
          false);
    group("Identification Regular:",
          {{"Vendor URL Info: ", id.regular.VendorUrl},
           {"Product name: ", id.regular.ProductName},
           {"Model name: ", id.regular.ModelName},
           {"User application name: ", id.regular.UserApplicationName}},
          false);
    group("Identification Extended:",
          {{"Modbus register table ID: ", id.extended.ModbusRegisterTableId},
           {"Software build number: ", id.extended.SoftwareBuildNumber},
           {"Software build date-time: ", id.extended.SoftwareBuildDateTime},
           {"Compiled modules: ", id.extended.CompiledModules},
           {"Compatibility: ", id.extended.Compatibility}},
          true);
    return lines;
}

std::string VersionPanelText(const std::string& majorMinorRevision) {
    const std::string text = DeviceTextUtf8(majorMinorRevision);
    TSpaceSeperatedList parts(text);
    // Example: "1.2 3.4" gives "Version: hw 1.2, fw 3.4", while "1.0" or three words fall through
    // to the whole text.
    if (parts.Count() == 2) return "Version: hw " + parts.Get(0) + ", fw " + parts.Get(1);
    // A bare "1.0" says nothing of what it is.
    return "Version: " + text;
}

std::string DescriptionPanelText(const std::string& description) {
    return "Descr: " + CutUtf8(DeviceTextUtf8(description), 128);
}

void TDeviceInfo::SetView(IDeviceInfoView* view) {
    FView = view;
    if (FView) FView->ShowLines(FLines);
}

void TDeviceInfo::Show(const TIdentificationTexts& id) {
    FLines = DeviceInfoLines(id);
    if (FView) FView->ShowLines(FLines);
}

} // namespace kalvo
