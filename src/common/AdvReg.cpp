/*
 * Adapts a key store, whose keys form backslash-joined paths holding typed values, to the ini-file
 * interfaces. TKeyStoreIniFile maps each section to a subkey under FKeyPath and reports every
 * value as text, numbers as signed decimal. TAdvReg puts that backend inside a TAdvIniReg and
 * forwards update bracketing to its store. TVostraRegistry instead addresses values by the full
 * key path given in each TIniFileValueID. Its readers return the ID's default when a value is
 * missing or its text does not parse. Loads through SetText or SetStrings run inside one store
 * update.
 */
#include "common/AdvReg.h"

#include <cmath>

namespace kalvo {

namespace {

// Numbers pass through an int32_t cast, which undoes the uint32_t conversion the writers apply: -1
// written as 4294967295 comes back as "-1".
std::string ValueText(const TRegValue& v) {
    return v.Kind == TRegValue::rvString ? v.Str : std::to_string(int32_t(v.Num));
}

// A string value counts only if TryStrToInt accepts all of it; on false the caller must not use n.
bool ValueInteger(const TRegValue& v, int32_t& n) {
    if (v.Kind == TRegValue::rvNumber) {
        n = int32_t(v.Num);
        return true;
    }
    return TryStrToInt(v.Str, n);
}

// An empty b leaves a unchanged, so JoinPath("A", "") is "A" while JoinPath("A", "B") is "A\\B".
std::string JoinPath(std::string_view a, std::string_view b) {
    std::string p(a);
    if (!b.empty()) {
        p += '\\';
        p += b;
    }
    return p;
}

} // namespace

// ---------------------------------------------------------------------------
// TKeyStoreIniFile

TKeyStoreIniFile::TKeyStoreIniFile(std::shared_ptr<TKeyStore> Store, std::string KeyPath)
    : FStore(std::move(Store)), FKeyPath(std::move(KeyPath)) {}

// A section that SplitKeyPath splits into no parts is refused and Path is left untouched. Every Do
// method below then does nothing or reports absence.
bool TKeyStoreIniFile::SectionPath(std::string_view Section, std::string& Path) const {
    if (SplitKeyPath(Section).empty()) return false;
    Path = JoinPath(FKeyPath, Section);
    return true;
}

void TKeyStoreIniFile::SetStrings(const std::vector<std::string>& List) {
    // The update guard lives across the whole base-class load, so all writes the text causes fall
    // inside one store update.
    TKeyStore::TUpdate update(*FStore);
    TCustomIniFile::SetStrings(List);
}

void TKeyStoreIniFile::SetText(std::string_view Text) {
    TKeyStore::TUpdate update(*FStore);
    TCustomIniFile::SetText(Text);
}

// Value is left unchanged when the section is refused or the value is missing.
bool TKeyStoreIniFile::DoRead(std::string_view Section, std::string_view Ident,
                              std::string& Value) const {
    std::string path;
    TRegValue v;
    if (!SectionPath(Section, path) || !FStore->ReadValue(path, Ident, v)) return false;
    Value = ValueText(v);
    return true;
}

// A write to a refused section is dropped without notice.
void TKeyStoreIniFile::DoWrite(std::string_view Section, std::string_view Ident,
                               std::string_view Value) {
    std::string path;
    if (SectionPath(Section, path)) FStore->WriteString(path, Ident, Value);
}

bool TKeyStoreIniFile::DoReadInteger(std::string_view Section, std::string_view Ident,
                                     int32_t& Value) const {
    std::string path;
    TRegValue v;
    return SectionPath(Section, path) && FStore->ReadValue(path, Ident, v) &&
           ValueInteger(v, Value);
}

// The stored kind is kept. If the old value is a string, the integer is written as decimal text,
// so an old "12" followed by a write of 5 leaves the string "5". Otherwise it is written as a
// number holding the uint32_t bits of Value.
void TKeyStoreIniFile::DoWriteInteger(std::string_view Section, std::string_view Ident,
                                      int32_t Value) {
    std::string path;
    if (!SectionPath(Section, path)) return;
    TRegValue old;
    if (FStore->ReadValue(path, Ident, old) && old.Kind == TRegValue::rvString)
        FStore->WriteString(path, Ident, std::to_string(Value));
    else
        FStore->WriteNumber(path, Ident, uint32_t(Value));
}

// Sections are the subkeys directly under FKeyPath, appended to whatever Sections already holds.
// No section name is checked here.
void TKeyStoreIniFile::DoReadSections(std::vector<std::string>& Sections) const {
    for (auto& s : FStore->SubKeys(FKeyPath)) Sections.push_back(std::move(s));
}

// Each value is turned to text by ValueText, so numbers appear as signed decimal strings.
void TKeyStoreIniFile::DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const {
    std::string path;
    if (!SectionPath(Section, path)) return;
    for (auto& [name, value] : FStore->Values(path)) Pairs.emplace_back(name, ValueText(value));
}

void TKeyStoreIniFile::DoReadSection(std::string_view Section,
                                     std::vector<std::string>& Keys) const {
    std::string path;
    if (!SectionPath(Section, path)) return;
    for (auto& n : FStore->ValueNames(path)) Keys.push_back(std::move(n));
}

// Erasing a section deletes its whole subkey, not just the values in it.
void TKeyStoreIniFile::DoEraseSection(std::string_view Section) {
    std::string path;
    if (SectionPath(Section, path)) FStore->DeleteKey(path);
}

void TKeyStoreIniFile::DoDeleteKey(std::string_view Section, std::string_view Ident) {
    std::string path;
    if (SectionPath(Section, path)) FStore->DeleteValue(path, Ident);
}

bool TKeyStoreIniFile::DoSectionExists(std::string_view Section) const {
    std::string path;
    return SectionPath(Section, path) && FStore->KeyExists(path);
}

bool TKeyStoreIniFile::DoValueExists(std::string_view Section, std::string_view Ident) const {
    std::string path;
    return SectionPath(Section, path) && FStore->ValueExists(path, Ident);
}

void TKeyStoreIniFile::DoAddSection(std::string_view Section) {
    std::string path;
    if (SectionPath(Section, path)) FStore->CreateKey(path);
}

// ---------------------------------------------------------------------------
// TAdvReg

TAdvReg::TAdvReg(std::string KeyPath, std::shared_ptr<TKeyStore> Store)
    : TAdvIniReg(std::make_unique<TKeyStoreIniFile>(std::move(Store), std::move(KeyPath))) {}

// The static_cast holds only because the constructor gave TAdvIniReg a TKeyStoreIniFile. Any other
// FIniFile type would make this cast invalid.
TKeyStoreIniFile& TAdvReg::Backend() const {
    return static_cast<TKeyStoreIniFile&>(*FIniFile);
}

const std::string& TAdvReg::KeyPath() const {
    return Backend().KeyPath();
}

// Bracketing goes straight to the store, the same one SetText and SetStrings bracket through
// TKeyStore::TUpdate.
void TAdvReg::BeginUpdate() {
    Backend().Store().BeginUpdate();
}

void TAdvReg::EndUpdate() {
    Backend().Store().EndUpdate();
}

// ---------------------------------------------------------------------------
// TVostraRegistry

TVostraRegistry::TVostraRegistry(std::shared_ptr<TKeyStore> Store) : FStore(std::move(Store)) {}

// ID.Section is used as the full store path, with nothing joined in front of it as
// TKeyStoreIniFile does with FKeyPath.
bool TVostraRegistry::ReadText(const TIniFileValueID& ID, std::string& Text) const {
    TRegValue v;
    if (!FStore->ReadValue(ID.Section, ID.Ident, v)) return false;
    Text = ValueText(v);
    return true;
}

std::string TVostraRegistry::ReadString(const TIniFileValueID& ID) const {
    std::string s;
    // Only a missing value gives defaultStr; a stored empty string is returned as empty.
    return ReadText(ID, s) ? s : ID.defaultStr;
}

int32_t TVostraRegistry::ReadInteger(const TIniFileValueID& ID) const {
    TRegValue v;
    int32_t n;
    // A number or a string that parses as an integer is accepted; anything else, such as "abc",
    // yields defaultInt.
    return FStore->ReadValue(ID.Section, ID.Ident, v) && ValueInteger(v, n) ? n : ID.defaultInt;
}

bool TVostraRegistry::ReadBool(const TIniFileValueID& ID) const {
    TRegValue v;
    int32_t n;
    // Any nonzero integer reads as true, and text that does not parse falls back to defaultBool.
    return FStore->ReadValue(ID.Section, ID.Ident, v) && ValueInteger(v, n) ? n != 0
                                                                            : ID.defaultBool;
}

namespace {

// A stored number goes through int32_t into T, so a number 3 read as a date gives TDateTime 3. A
// string must pass parse, else Default is returned.
template <class T>
T ReadConverted(const TKeyStore& store, const TIniFileValueID& ID, T Default,
                bool (*parse)(std::string_view, T&)) {
    TRegValue v;
    if (!store.ReadValue(ID.Section, ID.Ident, v)) return Default;
    if (v.Kind == TRegValue::rvNumber) return T(int32_t(v.Num));
    T out;
    return parse(v.Str, out) ? out : Default;
}

} // namespace

double TVostraRegistry::ReadFloat(const TIniFileValueID& ID) const {
    return ReadConverted(*FStore, ID, ID.DefaultFloat, TryStrToFloat);
}
// Currency is parsed like a float, with no rounding on reading.
double TVostraRegistry::ReadCurrency(const TIniFileValueID& ID) const {
    return ReadConverted(*FStore, ID, ID.DefaultCurrency, TryStrToFloat);
}
TDateTime TVostraRegistry::ReadDate(const TIniFileValueID& ID) const {
    return ReadConverted(*FStore, ID, ID.DefaultDate, TryStrToDate);
}
TDateTime TVostraRegistry::ReadTime(const TIniFileValueID& ID) const {
    return ReadConverted(*FStore, ID, ID.DefaultTime, TryStrToTime);
}
TDateTime TVostraRegistry::ReadDateTime(const TIniFileValueID& ID) const {
    return ReadConverted(*FStore, ID, ID.DefaultDateTime, TryStrToDateTime);
}

bool TVostraRegistry::WriteString(const TIniFileValueID& ID, std::string_view Value) {
    return FStore->WriteString(ID.Section, ID.Ident, Value);
}
// A negative value is stored as its uint32_t bits, which ValueText and ValueInteger turn back into
// the signed value.
bool TVostraRegistry::WriteInteger(const TIniFileValueID& ID, int32_t Value) {
    return FStore->WriteNumber(ID.Section, ID.Ident, uint32_t(Value));
}
// Booleans are stored as the numbers 1 and 0, which ReadBool reads back through ValueInteger.
bool TVostraRegistry::WriteBool(const TIniFileValueID& ID, bool Value) {
    return FStore->WriteNumber(ID.Section, ID.Ident, Value ? 1 : 0);
}
bool TVostraRegistry::WriteFloat(const TIniFileValueID& ID, double Value) {
    return FStore->WriteString(ID.Section, ID.Ident, FloatToStr(Value));
}
// The value is rounded to four decimals before formatting: 1.23456 becomes 12345.6, rounds to
// 12346, and is written as 1.2346.
bool TVostraRegistry::WriteCurrency(const TIniFileValueID& ID, double Value) {
    return FStore->WriteString(ID.Section, ID.Ident,
                               FloatToStr(std::round(Value * 10000.0) / 10000.0));
}
bool TVostraRegistry::WriteDate(const TIniFileValueID& ID, TDateTime Value) {
    return FStore->WriteString(ID.Section, ID.Ident, DateToStr(Value));
}
bool TVostraRegistry::WriteTime(const TIniFileValueID& ID, TDateTime Value) {
    return FStore->WriteString(ID.Section, ID.Ident, TimeToStr(Value));
}
bool TVostraRegistry::WriteDateTime(const TIniFileValueID& ID, TDateTime Value) {
    return FStore->WriteString(ID.Section, ID.Ident, DateTimeToStr(Value));
}

// Only the key named by Section is checked; Ident is ignored.
bool TVostraRegistry::KeyExists(const TIniFileValueID& ID) const {
    return FStore->KeyExists(ID.Section);
}

bool TVostraRegistry::ValueExists(const TIniFileValueID& ID) const {
    return FStore->ValueExists(ID.Section, ID.Ident);
}

bool TVostraRegistry::DeleteValue(const TIniFileValueID& ID) {
    return FStore->DeleteValue(ID.Section, ID.Ident);
}

// This removes the subkey named Ident under Section, whereas DeleteValue removes a value.
bool TVostraRegistry::DeleteKey(const TIniFileValueID& ID) {
    return FStore->DeleteKey(JoinPath(ID.Section, ID.Ident));
}

void TVostraRegistry::ReadFont(const TIniFileValueID& ID, TFontRecord& Font) const {
    std::string s;
    // Font is left untouched when no value is stored.
    if (ReadText(ID, s)) EntriesToFont(Font, s);
}

// The whole font is stored as the one string FontToEntries builds, which ReadFont hands back to
// EntriesToFont.
bool TVostraRegistry::WriteFont(const TIniFileValueID& ID, const TFontRecord& Font) {
    return WriteString(ID, FontToEntries(Font));
}

} // namespace kalvo
