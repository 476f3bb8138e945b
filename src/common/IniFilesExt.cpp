/*
 * Keeps INI-style settings in memory and converts them to and from text and a file. TCustomIniFile
 * builds all typed reads and writes, section listings and text conversion on virtual primitives
 * such as DoRead, DoWrite and DoReadSectionPairs. TFixedFormatMemIniFile implements them over a
 * vector of sections whose entries stay in file order, with case-insensitive hash indexes over
 * section names and each section's keys that are invalidated whenever positions shift. TAdvIniReg
 * forwards every primitive to an owned store; TAdvIni makes that store a TFixedFormatMemIniFile
 * that loads its file when constructed and writes it back on UpdateFile.
 */
#include "common/IniFilesExt.h"

#include "common/AtomicFile.h"
#include "common/FoldIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kalvo {

namespace {

// Calls f for every line of a text; line ends are "\n", "\r\n" or "\r".
template <class F> void ForEachLine(std::string_view text, F f) {
    // Splits without copying; each view points into text. "a\r\nb\rc" gives "a", "b", "c"; a final
    // break adds no empty line, but "a\n\n" gives "a" and "". Empty text never calls f.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\n' && *q != '\r') ++q;
        f(std::string_view(p, std::size_t(q - p)));
        // Steps over the "\n" of a "\r\n" pair so that it ends one line instead of also producing
        // an empty one.
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
        p = q + 1;
    }
}

// A UTF-8 byte-order mark that an editor put before the first line is no
// part of the first section name or key.
std::string_view WithoutByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

} // namespace

namespace detail {

struct TIniEntry {
    std::string Key;
    std::string Value;
};

// A section's entries in file order, duplicates included; Index holds positions in Entries, so any
// erase must invalidate it.
struct TIniSection {
    std::string Name;
    std::vector<TIniEntry> Entries;
    TFoldIndex Index;

    std::string_view KeyAt(std::size_t i) const { return Entries[i].Key; }
    // Case-insensitive; with repeated keys the first one's position is returned, or -1 when none
    // matches.
    int64_t Find(std::string_view key) const {
        return Index.Find(Entries.size(), key, [this](std::size_t i) { return KeyAt(i); });
    }
    // Appends even when the key already exists; callers that want one entry per key check Find
    // first. Index.Added extends the index or drops it when it would get too full.
    void Add(std::string_view key, std::string_view value) {
        Entries.push_back({std::string(key), std::string(value)});
        Index.Added(Entries.size(), [this](std::size_t i) { return KeyAt(i); });
    }
    // Removes every entry whose key matches in any case, repeats included; the index is dropped
    // only when something was erased, since only then have positions shifted.
    void RemoveAll(std::string_view key) {
        auto it = std::remove_if(Entries.begin(), Entries.end(),
                                 [&](const TIniEntry& e) { return FoldEqual(e.Key, key); });
        if (it != Entries.end()) {
            Entries.erase(it, Entries.end());
            Index.Invalidate();
        }
    }
};

} // namespace detail

using detail::TFoldIndex;
using detail::TIniSection;

// ---------------------------------------------------------------------------
// TIniFileValueID

namespace {

// Sets the section, the ident and the one default chosen by member; every other default keeps what
// a default-constructed ID holds.
template <class T>
TIniFileValueID MakeID(std::string section, std::string ident, T TIniFileValueID::*member, T def) {
    TIniFileValueID id;
    id.Section = std::move(section);
    id.Ident = std::move(ident);
    id.*member = std::move(def);
    return id;
}

} // namespace

TIniFileValueID TIniFileValueID::Str(std::string section, std::string ident, std::string def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::defaultStr,
                  std::move(def));
}
TIniFileValueID TIniFileValueID::Int(std::string section, std::string ident, int32_t def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::defaultInt, def);
}
TIniFileValueID TIniFileValueID::Bool(std::string section, std::string ident, bool def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::defaultBool, def);
}
TIniFileValueID TIniFileValueID::Float(std::string section, std::string ident, double def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::DefaultFloat, def);
}
TIniFileValueID TIniFileValueID::Currency(std::string section, std::string ident, double def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::DefaultCurrency, def);
}
TIniFileValueID TIniFileValueID::DateTime(std::string section, std::string ident, TDateTime def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::DefaultDateTime, def);
}
TIniFileValueID TIniFileValueID::Date(std::string section, std::string ident, TDateTime def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::DefaultDate, def);
}
TIniFileValueID TIniFileValueID::Time(std::string section, std::string ident, TDateTime def) {
    return MakeID(std::move(section), std::move(ident), &TIniFileValueID::DefaultTime, def);
}

// Copies all defaults and changes only where the value lives, so one ID can describe the same
// setting under another section or key.
TIniFileValueID TIniFileValueID::At(std::string section, std::string ident) const {
    TIniFileValueID id = *this;
    id.Section = std::move(section);
    id.Ident = std::move(ident);
    return id;
}

// ---------------------------------------------------------------------------
// Text form

TIniLineKind ClassifyIniLine(std::string_view line, std::string_view& name,
                             std::string_view& value) {
    // Lines are trimmed first, so indented comments and headers count. A header needs "[" first
    // and "]" last: "[x] ; note" ends in "e", has no "=", and is skipped. Key lines split at the
    // first "=", so "a = b=c" gives key "a" and value "b=c". name and value view into line and
    // live only as long as it does.
    std::string_view t = TrimText(line);
    if (t.empty() || t[0] == ';') return TIniLineKind::ilkSkip;
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        name = TrimText(t.substr(1, t.size() - 2));
        value = {};
        return TIniLineKind::ilkSection;
    }
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return TIniLineKind::ilkSkip;
    name = TrimText(t.substr(0, eq));
    value = TrimText(t.substr(eq + 1));
    return TIniLineKind::ilkKeyValue;
}

// ---------------------------------------------------------------------------
// TCustomIniFile

namespace {

// A value converted from its text; no value or bad text gives the default.
template <class T>
T ReadParsed(const TCustomIniFile& ini, std::string_view Section, std::string_view Ident, T Default,
             bool (*parse)(std::string_view, T&)) {
    // Empty text never parses, so a missing value needs no second lookup.
    T v;
    return parse(ini.ReadString(Section, Ident, ""), v) ? v : Default;
}

} // namespace

// An existing but empty value gives "", not Default; Default applies only when DoRead finds
// nothing.
std::string TCustomIniFile::ReadString(std::string_view Section, std::string_view Ident,
                                       std::string_view Default) const {
    std::string v;
    if (DoRead(Section, Ident, v)) return v;
    return std::string(Default);
}

void TCustomIniFile::WriteString(std::string_view Section, std::string_view Ident,
                                 std::string_view Value) {
    DoWrite(Section, Ident, Value);
}

// Fails both when the value is absent and when its text is not an integer, so callers cannot tell
// the two apart.
bool TCustomIniFile::DoReadInteger(std::string_view Section, std::string_view Ident,
                                   int32_t& Value) const {
    std::string v;
    return DoRead(Section, Ident, v) && TryStrToInt(v, Value);
}

void TCustomIniFile::DoWriteInteger(std::string_view Section, std::string_view Ident,
                                    int32_t Value) {
    DoWrite(Section, Ident, std::to_string(Value));
}

// A value exists exactly when DoRead finds it, even if its text is empty.
bool TCustomIniFile::DoValueExists(std::string_view Section, std::string_view Ident) const {
    std::string v;
    return DoRead(Section, Ident, v);
}

// Appends to Keys without clearing it; the public ReadSection clears first.
void TCustomIniFile::DoReadSection(std::string_view Section, std::vector<std::string>& Keys) const {
    TIniPairs pairs;
    DoReadSectionPairs(Section, pairs);
    for (auto& p : pairs) Keys.push_back(std::move(p.first));
}

int32_t TCustomIniFile::ReadInteger(std::string_view Section, std::string_view Ident,
                                    int32_t Default) const {
    int32_t v;
    return DoReadInteger(Section, Ident, v) ? v : Default;
}

void TCustomIniFile::WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) {
    DoWriteInteger(Section, Ident, Value);
}

// Goes through integers: "0" is false, any other integer such as "2" or "-1" is true, and text
// that is no integer, like "yes", gives Default.
bool TCustomIniFile::ReadBool(std::string_view Section, std::string_view Ident,
                              bool Default) const {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

// Writes "1" or "0", which ReadBool reads back.
void TCustomIniFile::WriteBool(std::string_view Section, std::string_view Ident, bool Value) {
    DoWriteInteger(Section, Ident, Value ? 1 : 0);
}

double TCustomIniFile::ReadFloat(std::string_view Section, std::string_view Ident,
                                 double Default) const {
    return ReadParsed(*this, Section, Ident, Default, TryStrToFloat);
}

void TCustomIniFile::WriteFloat(std::string_view Section, std::string_view Ident, double Value) {
    DoWrite(Section, Ident, FloatToStr(Value));
}

// Read exactly like a float; the four-decimal rounding happens only on write.
double TCustomIniFile::ReadCurrency(std::string_view Section, std::string_view Ident,
                                    double Default) const {
    return ReadFloat(Section, Ident, Default);
}

// std::round rounds halves away from zero: 1.23456 scales to 12345.6, rounds to 12346 and is
// formatted from 1.2346.
void TCustomIniFile::WriteCurrency(std::string_view Section, std::string_view Ident, double Value) {
    // A currency holds four decimals.
    DoWrite(Section, Ident, FloatToStr(std::round(Value * 10000.0) / 10000.0));
}

TDateTime TCustomIniFile::ReadDate(std::string_view Section, std::string_view Ident,
                                   TDateTime Default) const {
    return ReadParsed(*this, Section, Ident, Default, TryStrToDate);
}

void TCustomIniFile::WriteDate(std::string_view Section, std::string_view Ident, TDateTime Value) {
    DoWrite(Section, Ident, DateToStr(Value));
}

TDateTime TCustomIniFile::ReadTime(std::string_view Section, std::string_view Ident,
                                   TDateTime Default) const {
    return ReadParsed(*this, Section, Ident, Default, TryStrToTime);
}

void TCustomIniFile::WriteTime(std::string_view Section, std::string_view Ident, TDateTime Value) {
    DoWrite(Section, Ident, TimeToStr(Value));
}

TDateTime TCustomIniFile::ReadDateTime(std::string_view Section, std::string_view Ident,
                                       TDateTime Default) const {
    return ReadParsed(*this, Section, Ident, Default, TryStrToDateTime);
}

void TCustomIniFile::WriteDateTime(std::string_view Section, std::string_view Ident,
                                   TDateTime Value) {
    DoWrite(Section, Ident, DateTimeToStr(Value));
}

// Each ID overload reads with the ID's default for that type, so a Str ID read with ReadInteger
// uses defaultInt, not defaultStr.
std::string TCustomIniFile::ReadString(const TIniFileValueID& ID) const {
    return ReadString(ID.Section, ID.Ident, ID.defaultStr);
}
void TCustomIniFile::WriteString(const TIniFileValueID& ID, std::string_view Value) {
    WriteString(ID.Section, ID.Ident, Value);
}
int32_t TCustomIniFile::ReadInteger(const TIniFileValueID& ID) const {
    return ReadInteger(ID.Section, ID.Ident, ID.defaultInt);
}
void TCustomIniFile::WriteInteger(const TIniFileValueID& ID, int32_t Value) {
    WriteInteger(ID.Section, ID.Ident, Value);
}
bool TCustomIniFile::ReadBool(const TIniFileValueID& ID) const {
    return ReadBool(ID.Section, ID.Ident, ID.defaultBool);
}
void TCustomIniFile::WriteBool(const TIniFileValueID& ID, bool Value) {
    WriteBool(ID.Section, ID.Ident, Value);
}
double TCustomIniFile::ReadFloat(const TIniFileValueID& ID) const {
    return ReadFloat(ID.Section, ID.Ident, ID.DefaultFloat);
}
void TCustomIniFile::WriteFloat(const TIniFileValueID& ID, double Value) {
    WriteFloat(ID.Section, ID.Ident, Value);
}
double TCustomIniFile::ReadCurrency(const TIniFileValueID& ID) const {
    return ReadCurrency(ID.Section, ID.Ident, ID.DefaultCurrency);
}
void TCustomIniFile::WriteCurrency(const TIniFileValueID& ID, double Value) {
    WriteCurrency(ID.Section, ID.Ident, Value);
}
TDateTime TCustomIniFile::ReadDate(const TIniFileValueID& ID) const {
    return ReadDate(ID.Section, ID.Ident, ID.DefaultDate);
}
void TCustomIniFile::WriteDate(const TIniFileValueID& ID, TDateTime Value) {
    WriteDate(ID.Section, ID.Ident, Value);
}
TDateTime TCustomIniFile::ReadTime(const TIniFileValueID& ID) const {
    return ReadTime(ID.Section, ID.Ident, ID.DefaultTime);
}
void TCustomIniFile::WriteTime(const TIniFileValueID& ID, TDateTime Value) {
    WriteTime(ID.Section, ID.Ident, Value);
}
TDateTime TCustomIniFile::ReadDateTime(const TIniFileValueID& ID) const {
    return ReadDateTime(ID.Section, ID.Ident, ID.DefaultDateTime);
}
void TCustomIniFile::WriteDateTime(const TIniFileValueID& ID, TDateTime Value) {
    WriteDateTime(ID.Section, ID.Ident, Value);
}

// Clears Keys before filling it; the returning overload starts from an empty vector.
void TCustomIniFile::ReadSection(std::string_view Section, std::vector<std::string>& Keys) const {
    Keys.clear();
    DoReadSection(Section, Keys);
}

std::vector<std::string> TCustomIniFile::ReadSection(std::string_view Section) const {
    std::vector<std::string> keys;
    DoReadSection(Section, keys);
    return keys;
}

void TCustomIniFile::ReadSections(std::vector<std::string>& Sections) const {
    Sections.clear();
    DoReadSections(Sections);
}

std::vector<std::string> TCustomIniFile::ReadSections() const {
    std::vector<std::string> s;
    DoReadSections(s);
    return s;
}

// Lines come out as "key=value" with no spaces, in the order DoReadSectionPairs yields them.
void TCustomIniFile::ReadSectionValues(std::string_view Section,
                                       std::vector<std::string>& Lines) const {
    Lines.clear();
    TIniPairs pairs;
    DoReadSectionPairs(Section, pairs);
    Lines.reserve(pairs.size());
    for (auto& p : pairs) Lines.push_back(p.first + "=" + p.second);
}

std::vector<std::string> TCustomIniFile::ReadSectionValues(std::string_view Section) const {
    std::vector<std::string> lines;
    ReadSectionValues(Section, lines);
    return lines;
}

TIniPairs TCustomIniFile::ReadSectionPairs(std::string_view Section) const {
    TIniPairs pairs;
    DoReadSectionPairs(Section, pairs);
    return pairs;
}

void TCustomIniFile::EraseSection(std::string_view Section) {
    DoEraseSection(Section);
}

void TCustomIniFile::DeleteKey(std::string_view Section, std::string_view Ident) {
    DoDeleteKey(Section, Ident);
}

bool TCustomIniFile::SectionExists(std::string_view Section) const {
    return DoSectionExists(Section);
}

bool TCustomIniFile::ValueExists(std::string_view Section, std::string_view Ident) const {
    return DoValueExists(Section, Ident);
}

// Each section yields its header, its key=value lines, then an empty line, so a section without
// keys still appears and the list ends with "". One section A holding x=1 gives "[A]", "x=1", "".
void TCustomIniFile::GetStrings(std::vector<std::string>& List) const {
    List.clear();
    std::vector<std::string> sections;
    DoReadSections(sections);
    for (const auto& s : sections) {
        List.push_back("[" + s + "]");
        TIniPairs pairs;
        DoReadSectionPairs(s, pairs);
        for (auto& p : pairs) List.push_back(p.first + "=" + p.second);
        List.emplace_back();
    }
}

std::vector<std::string> TCustomIniFile::GetStrings() const {
    std::vector<std::string> list;
    GetStrings(list);
    return list;
}

// Takes the section names first and then erases each one through DoEraseSection, so it works for
// any store that implements the primitives.
void TCustomIniFile::Clear() {
    std::vector<std::string> sections;
    DoReadSections(sections);
    for (const auto& s : sections) DoEraseSection(s);
}

// Clears first, so the lines replace everything. Keys before the first header are dropped, and a
// repeated key keeps its first value because DoValueExists is checked before each DoWrite.
// DoAddSection is called for each header as it is met, before any of its keys.
void TCustomIniFile::LoadLines(const std::vector<std::string_view>& Lines) {
    Clear();
    std::string section;
    bool inSection = false;
    for (std::string_view line : Lines) {
        std::string_view name, value;
        switch (ClassifyIniLine(line, name, value)) {
        case TIniLineKind::ilkSkip:
            break;
        case TIniLineKind::ilkSection:
            section.assign(name);
            inSection = true;
            DoAddSection(section);
            break;
        case TIniLineKind::ilkKeyValue:
            // The first of repeated keys counts, as in the memory store.
            if (inSection && !DoValueExists(section, name)) DoWrite(section, name, value);
            break;
        }
    }
}

// An element may itself hold several lines; all are split and loaded in order. The byte-order mark
// is removed only from the first element. The views in lines point into List, which outlives
// LoadLines.
void TCustomIniFile::SetStrings(const std::vector<std::string>& List) {
    std::vector<std::string_view> lines;
    lines.reserve(List.size());
    for (std::size_t i = 0; i < List.size(); ++i)
        ForEachLine(i == 0 ? WithoutByteOrderMark(List[i]) : std::string_view(List[i]),
                    [&](std::string_view part) { lines.push_back(part); });
    LoadLines(lines);
}

// Each GetStrings line gets a "\n", so the one-section example becomes "[A]\nx=1\n\n".
std::string TCustomIniFile::GetText() const {
    std::vector<std::string> list;
    GetStrings(list);
    std::string text;
    for (const auto& l : list) {
        text += l;
        text += '\n';
    }
    return text;
}

void TCustomIniFile::SetText(std::string_view Text) {
    std::vector<std::string_view> lines;
    ForEachLine(WithoutByteOrderMark(Text), [&](std::string_view l) { lines.push_back(l); });
    LoadLines(lines);
}

// ---------------------------------------------------------------------------
// TFixedFormatMemIniFile

TFixedFormatMemIniFile::TFixedFormatMemIniFile() : FIndex(std::make_unique<TFoldIndex>()) {}

// Loads the file at once, so construction throws EIniFileError when the file exists but cannot be
// read.
TFixedFormatMemIniFile::TFixedFormatMemIniFile(std::string FileName)
    : FFileName(std::move(FileName)), FIndex(std::make_unique<TFoldIndex>()) {
    Reload();
}

TFixedFormatMemIniFile::~TFixedFormatMemIniFile() = default;

// Without DoReload the contents stay and only the file that UpdateFile and Reload use changes.
void TFixedFormatMemIniFile::Rename(std::string FileName, bool DoReload) {
    FFileName = std::move(FileName);
    if (DoReload) Reload();
}

// An empty name or a missing file leaves an empty store; any other read error throws before
// ClearAll, so the current contents survive.
void TFixedFormatMemIniFile::Reload() {
    if (FFileName.empty()) {
        ClearAll();
        return;
    }
    std::string data, error;
    bool missing = false;
    if (!ReadFileBytes(FFileName, data, &error, &missing)) {
        if (!missing) throw EIniFileError(error);
        ClearAll();
        return;
    }
    SetText(data);
}

// With no file name nothing is written; otherwise the full GetText output goes through
// WriteFileAtomic, and a failure throws with its message.
void TFixedFormatMemIniFile::UpdateFile() {
    if (FFileName.empty()) return;
    std::string error;
    if (!WriteFileAtomic(FFileName, GetText(), &error)) throw EIniFileError(error);
}

// FIndex holds positions in FSections, so it must be dropped together with them.
void TFixedFormatMemIniFile::ClearAll() {
    FSections.clear();
    FIndex->Invalidate();
}

// Case-insensitive; returns the first section of that name or null. Sections are held by
// unique_ptr, so the pointer stays valid while FSections grows and only erasing that section ends
// it.
TIniSection* TFixedFormatMemIniFile::Find(std::string_view Section) const {
    int64_t i = FIndex->Find(FSections.size(), Section, [this](std::size_t i) -> std::string_view {
        return FSections[i]->Name;
    });
    return i < 0 ? nullptr : FSections[std::size_t(i)].get();
}

// Existing sections are reused, which is why repeated headers in a file merge into the first
// section of that name.
TIniSection& TFixedFormatMemIniFile::FindOrAdd(std::string_view Section) {
    if (TIniSection* s = Find(Section)) return *s;
    auto sec = std::make_unique<TIniSection>();
    sec->Name.assign(Section);
    FSections.push_back(std::move(sec));
    FIndex->Added(FSections.size(),
                  [this](std::size_t i) -> std::string_view { return FSections[i]->Name; });
    return *FSections.back();
}

// Current carries the section of the last header across calls; it stays null until the first
// header, so earlier key lines are dropped.
void TFixedFormatMemIniFile::ParseLine(std::string_view Line, TIniSection*& Current) {
    std::string_view name, value;
    switch (ClassifyIniLine(Line, name, value)) {
    case TIniLineKind::ilkSkip:
        break;
    case TIniLineKind::ilkSection:
        Current = &FindOrAdd(name);
        break;
    case TIniLineKind::ilkKeyValue:
        // Appended as they come; the key index is built on the first lookup.
        if (Current) Current->Add(name, value);
        break;
    }
}

// Parses straight into sections instead of going through LoadLines, so repeated keys are all kept
// and written back by GetText, while reads see only the first.
void TFixedFormatMemIniFile::SetText(std::string_view Text) {
    ClearAll();
    TIniSection* current = nullptr;
    ForEachLine(WithoutByteOrderMark(Text),
                [&](std::string_view line) { ParseLine(line, current); });
}

void TFixedFormatMemIniFile::SetStrings(const std::vector<std::string>& List) {
    ClearAll();
    TIniSection* current = nullptr;
    for (std::size_t i = 0; i < List.size(); ++i)
        ForEachLine(i == 0 ? WithoutByteOrderMark(List[i]) : std::string_view(List[i]),
                    [&](std::string_view line) { ParseLine(line, current); });
}

// Same shape as the base GetStrings, taken straight from the sections, duplicates included.
void TFixedFormatMemIniFile::GetStrings(std::vector<std::string>& List) const {
    List.clear();
    for (const auto& s : FSections) {
        List.push_back("[" + s->Name + "]");
        for (const auto& e : s->Entries) List.push_back(e.Key + "=" + e.Value);
        List.emplace_back();
    }
}

// The size counts "[", "]" and "\n" plus the blank line per section, and "=" and "\n" per entry:
// for "[A]\nx=1\n\n" it gives 1 + 4 + 1 + 1 + 2 = 9, the exact length.
std::string TFixedFormatMemIniFile::GetText() const {
    std::size_t size = 0;
    for (const auto& s : FSections) {
        size += s->Name.size() + 4;
        for (const auto& e : s->Entries) size += e.Key.size() + e.Value.size() + 2;
    }
    std::string text;
    text.reserve(size);
    for (const auto& s : FSections) {
        text += '[';
        text += s->Name;
        text += "]\n";
        for (const auto& e : s->Entries) {
            text += e.Key;
            text += '=';
            text += e.Value;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

// Copies the value of the first matching key.
bool TFixedFormatMemIniFile::DoRead(std::string_view Section, std::string_view Ident,
                                    std::string& Value) const {
    const TIniSection* s = Find(Section);
    if (!s) return false;
    int64_t i = s->Find(Ident);
    if (i < 0) return false;
    Value = s->Entries[std::size_t(i)].Value;
    return true;
}

// Creates the section when needed and overwrites the first matching key, keeping that key's stored
// spelling: writing "KEY" over "Key" leaves "Key=...". Later duplicates keep their old values.
void TFixedFormatMemIniFile::DoWrite(std::string_view Section, std::string_view Ident,
                                     std::string_view Value) {
    TIniSection& s = FindOrAdd(Section);
    int64_t i = s.Find(Ident);
    if (i >= 0)
        s.Entries[std::size_t(i)].Value.assign(Value);
    else
        s.Add(Ident, Value);
}

// Appends names in the order sections were first met or added.
void TFixedFormatMemIniFile::DoReadSections(std::vector<std::string>& Sections) const {
    Sections.reserve(Sections.size() + FSections.size());
    for (const auto& s : FSections) Sections.push_back(s->Name);
}

void TFixedFormatMemIniFile::DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const {
    const TIniSection* s = Find(Section);
    if (!s) return;
    Pairs.reserve(Pairs.size() + s->Entries.size());
    for (const auto& e : s->Entries) Pairs.emplace_back(e.Key, e.Value);
}

void TFixedFormatMemIniFile::DoReadSection(std::string_view Section,
                                           std::vector<std::string>& Keys) const {
    const TIniSection* s = Find(Section);
    if (!s) return;
    for (const auto& e : s->Entries) Keys.push_back(e.Key);
}

// Sections are only ever added through FindOrAdd, which never makes two of one name, so erasing
// the one found removes the section entirely; the index is dropped because later positions shift.
void TFixedFormatMemIniFile::DoEraseSection(std::string_view Section) {
    TIniSection* s = Find(Section);
    if (!s) return;
    FSections.erase(std::find_if(FSections.begin(), FSections.end(),
                                 [s](const auto& p) { return p.get() == s; }));
    FIndex->Invalidate();
}

// Removes every same-named key; the section itself stays, even when left empty, and a missing
// section is a no-op.
void TFixedFormatMemIniFile::DoDeleteKey(std::string_view Section, std::string_view Ident) {
    if (TIniSection* s = Find(Section)) s->RemoveAll(Ident);
}

bool TFixedFormatMemIniFile::DoSectionExists(std::string_view Section) const {
    return Find(Section) != nullptr;
}

bool TFixedFormatMemIniFile::DoValueExists(std::string_view Section, std::string_view Ident) const {
    const TIniSection* s = Find(Section);
    return s && s->Find(Ident) >= 0;
}

// ---------------------------------------------------------------------------
// TAdvIniReg

TAdvIniReg::TAdvIniReg(std::unique_ptr<TCustomIniFile> IniFile) : FIniFile(std::move(IniFile)) {}

TAdvIniReg::~TAdvIniReg() = default;

void TAdvIniReg::CopyValueFromIni(const TIniFileValueID& ID, const TCustomIniFile& Other) {
    CopyValueFromIni(ID.Section, ID.Ident, Other);
}

// Copies the text only when Other holds the value; an absent value leaves this store's value as it
// is rather than deleting it.
void TAdvIniReg::CopyValueFromIni(std::string_view Section, std::string_view Ident,
                                  const TCustomIniFile& Other) {
    if (Other.ValueExists(Section, Ident))
        WriteString(Section, Ident, Other.ReadString(Section, Ident, ""));
}

// Replaces this store's content with Other's as a string list; EndUpdate runs exactly once whether
// SetStrings returns or throws, and assigning to itself does nothing.
void TAdvIniReg::Assign(const TCustomIniFile& Other) {
    if (&Other == this) return;
    BeginUpdate();
    try {
        SetStrings(Other.GetStrings());
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

// Each of these forwards unchanged to the owned store, so that store's own implementation decides
// how reads, writes and text conversion behave.
void TAdvIniReg::GetStrings(std::vector<std::string>& List) const {
    FIniFile->GetStrings(List);
}
void TAdvIniReg::SetStrings(const std::vector<std::string>& List) {
    FIniFile->SetStrings(List);
}
std::string TAdvIniReg::GetText() const {
    return FIniFile->GetText();
}
void TAdvIniReg::SetText(std::string_view Text) {
    FIniFile->SetText(Text);
}
void TAdvIniReg::UpdateFile() {
    FIniFile->UpdateFile();
}

bool TAdvIniReg::DoRead(std::string_view Section, std::string_view Ident,
                        std::string& Value) const {
    return FIniFile->DoRead(Section, Ident, Value);
}
void TAdvIniReg::DoWrite(std::string_view Section, std::string_view Ident, std::string_view Value) {
    FIniFile->DoWrite(Section, Ident, Value);
}
bool TAdvIniReg::DoReadInteger(std::string_view Section, std::string_view Ident,
                               int32_t& Value) const {
    return FIniFile->DoReadInteger(Section, Ident, Value);
}
void TAdvIniReg::DoWriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) {
    FIniFile->DoWriteInteger(Section, Ident, Value);
}
void TAdvIniReg::DoReadSections(std::vector<std::string>& Sections) const {
    FIniFile->DoReadSections(Sections);
}
void TAdvIniReg::DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const {
    FIniFile->DoReadSectionPairs(Section, Pairs);
}
void TAdvIniReg::DoReadSection(std::string_view Section, std::vector<std::string>& Keys) const {
    FIniFile->DoReadSection(Section, Keys);
}
void TAdvIniReg::DoEraseSection(std::string_view Section) {
    FIniFile->DoEraseSection(Section);
}
void TAdvIniReg::DoDeleteKey(std::string_view Section, std::string_view Ident) {
    FIniFile->DoDeleteKey(Section, Ident);
}
bool TAdvIniReg::DoSectionExists(std::string_view Section) const {
    return FIniFile->DoSectionExists(Section);
}
bool TAdvIniReg::DoValueExists(std::string_view Section, std::string_view Ident) const {
    return FIniFile->DoValueExists(Section, Ident);
}

// ---------------------------------------------------------------------------
// TAdvIni

TAdvIni::TAdvIni(std::string FileName)
    : TAdvIniReg(std::make_unique<TFixedFormatMemIniFile>(std::move(FileName))) {}

// The cast relies on the TAdvIni constructor having given FIniFile a TFixedFormatMemIniFile.
TFixedFormatMemIniFile& TAdvIni::MemIniFile() {
    return static_cast<TFixedFormatMemIniFile&>(*FIniFile);
}

const std::string& TAdvIni::FileName() const {
    return static_cast<const TFixedFormatMemIniFile&>(*FIniFile).FileName();
}

// Rereads the file named at construction or by Rename, with Reload's rules for missing files and
// read errors.
void TAdvIni::Reload() {
    MemIniFile().Reload();
}

} // namespace kalvo
