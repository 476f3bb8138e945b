#pragma once
// The settings store family: INI-style stores of sections holding key=value
// pairs, in memory (optionally loaded from and saved to a file) or on the
// key store (AdvReg.h). All text is 8-bit bytes and stays bytes; section and
// key names compare without regard to (ASCII) case. Numbers, dates and times
// go through the fixed text format of TextFormat.h.
//
// Text form of a store (GetStrings/SetStrings, and the file of TAdvIni): per
// section a line "[name]", one key=value line per key and an empty line.
// Loading a text form erases every section first; each line is trimmed; empty
// lines and lines starting with ";" are skipped; "[...]" starts a section
// (name trimmed; a repeated name continues the earlier section); other lines
// before the first section are ignored; a line inside a section is split at
// its first "=" into key and value, both trimmed, and a line without "=" is
// ignored. A key may occur more than once in a section: reads and writes
// address the first occurrence, the others are kept as text.
#include "common/StringListTypes.h"
#include "common/TextFormat.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvo {

// One setting's place and default. The read operation picks the default that
// matches its type, so a value read as integer uses defaultInt, and so on.
struct TIniFileValueID {
    std::string Section; // ini section, or key path below the store's root
    std::string Ident;   // key, or value name
    int32_t Tag = 0;     // free for the caller
    std::string defaultStr;
    int32_t defaultInt = 0;
    bool defaultBool = false;
    TDateTime DefaultDateTime = 0;
    double DefaultFloat = 0;
    double DefaultCurrency = 0;
    TDateTime DefaultDate = 0;
    TDateTime DefaultTime = 0;

    static TIniFileValueID Str(std::string section, std::string ident, std::string def = {});
    static TIniFileValueID Int(std::string section, std::string ident, int32_t def);
    static TIniFileValueID Bool(std::string section, std::string ident, bool def);
    static TIniFileValueID Float(std::string section, std::string ident, double def);
    static TIniFileValueID Currency(std::string section, std::string ident, double def);
    static TIniFileValueID DateTime(std::string section, std::string ident, TDateTime def);
    static TIniFileValueID Date(std::string section, std::string ident, TDateTime def);
    static TIniFileValueID Time(std::string section, std::string ident, TDateTime def);

    // The same defaults at another place, for values named at run time.
    TIniFileValueID At(std::string section, std::string ident) const;
    TIniFileValueID WithIdent(std::string ident) const { return At(Section, std::move(ident)); }
    TIniFileValueID WithSection(std::string section) const { return At(std::move(section), Ident); }
};

class EIniFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one line of the text form is.
enum class TIniLineKind { ilkSkip, ilkSection, ilkKeyValue };
// name receives the section name or the key, value the value (both trimmed).
TIniLineKind ClassifyIniLine(std::string_view line, std::string_view& name,
                             std::string_view& value);

using TIniPairs = std::vector<std::pair<std::string, std::string>>;

// The interface every store offers. Back ends implement the protected
// primitives; the public operations (with section and key, or with a value
// identifier) are built on them and are the same for every store.
class TCustomIniFile {
public:
    virtual ~TCustomIniFile() = default;

    std::string ReadString(std::string_view Section, std::string_view Ident,
                           std::string_view Default) const;
    void WriteString(std::string_view Section, std::string_view Ident, std::string_view Value);
    // Decimal, or hexadecimal after "$" or "0x"; anything else gives the default.
    int32_t ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) const;
    void WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value);
    // An integer, true when not zero; "1" and "0" are written.
    bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;
    void WriteBool(std::string_view Section, std::string_view Ident, bool Value);
    // Fixed text format; empty or unconvertible text gives the default.
    double ReadFloat(std::string_view Section, std::string_view Ident, double Default) const;
    void WriteFloat(std::string_view Section, std::string_view Ident, double Value);
    double ReadCurrency(std::string_view Section, std::string_view Ident, double Default) const;
    void WriteCurrency(std::string_view Section, std::string_view Ident, double Value);
    TDateTime ReadDate(std::string_view Section, std::string_view Ident, TDateTime Default) const;
    void WriteDate(std::string_view Section, std::string_view Ident, TDateTime Value);
    TDateTime ReadTime(std::string_view Section, std::string_view Ident, TDateTime Default) const;
    void WriteTime(std::string_view Section, std::string_view Ident, TDateTime Value);
    TDateTime ReadDateTime(std::string_view Section, std::string_view Ident,
                           TDateTime Default) const;
    void WriteDateTime(std::string_view Section, std::string_view Ident, TDateTime Value);

    std::string ReadString(const TIniFileValueID& ID) const;
    void WriteString(const TIniFileValueID& ID, std::string_view Value);
    int32_t ReadInteger(const TIniFileValueID& ID) const;
    void WriteInteger(const TIniFileValueID& ID, int32_t Value);
    bool ReadBool(const TIniFileValueID& ID) const;
    void WriteBool(const TIniFileValueID& ID, bool Value);
    double ReadFloat(const TIniFileValueID& ID) const;
    void WriteFloat(const TIniFileValueID& ID, double Value);
    double ReadCurrency(const TIniFileValueID& ID) const;
    void WriteCurrency(const TIniFileValueID& ID, double Value);
    TDateTime ReadDate(const TIniFileValueID& ID) const;
    void WriteDate(const TIniFileValueID& ID, TDateTime Value);
    TDateTime ReadTime(const TIniFileValueID& ID) const;
    void WriteTime(const TIniFileValueID& ID, TDateTime Value);
    TDateTime ReadDateTime(const TIniFileValueID& ID) const;
    void WriteDateTime(const TIniFileValueID& ID, TDateTime Value);

    // Key names of a section, in order.
    void ReadSection(std::string_view Section, std::vector<std::string>& Keys) const;
    std::vector<std::string> ReadSection(std::string_view Section) const;
    // Section names, in order.
    void ReadSections(std::vector<std::string>& Sections) const;
    std::vector<std::string> ReadSections() const;
    // "key=value" lines of a section, in order.
    void ReadSectionValues(std::string_view Section, std::vector<std::string>& Lines) const;
    std::vector<std::string> ReadSectionValues(std::string_view Section) const;
    // Key and value pairs of a section, in order (no splitting of lines needed).
    TIniPairs ReadSectionPairs(std::string_view Section) const;

    void EraseSection(std::string_view Section);
    void EraseSection(const TIniFileValueID& ID) { EraseSection(ID.Section); }
    void DeleteKey(std::string_view Section, std::string_view Ident);
    void DeleteKey(const TIniFileValueID& ID) { DeleteKey(ID.Section, ID.Ident); }
    bool SectionExists(std::string_view Section) const;
    bool SectionExists(const TIniFileValueID& ID) const { return SectionExists(ID.Section); }
    bool ValueExists(std::string_view Section, std::string_view Ident) const;
    bool ValueExists(const TIniFileValueID& ID) const { return ValueExists(ID.Section, ID.Ident); }

    // Text form, one line per entry.
    virtual void GetStrings(std::vector<std::string>& List) const;
    std::vector<std::string> GetStrings() const;
    virtual void SetStrings(const std::vector<std::string>& List);
    // Text form as one text with "\n" line ends; SetText takes any line ends.
    virtual std::string GetText() const;
    virtual void SetText(std::string_view Text);
    // Removes every section.
    void Clear();

    // Persists a file-backed store; does nothing for the others.
    virtual void UpdateFile() {}

protected:
    friend class TAdvIniReg;

    // Primitives of a back end.
    virtual bool DoRead(std::string_view Section, std::string_view Ident,
                        std::string& Value) const = 0;
    virtual void DoWrite(std::string_view Section, std::string_view Ident,
                         std::string_view Value) = 0;
    // Typed integers: text by default; a back end with number values overrides.
    virtual bool DoReadInteger(std::string_view Section, std::string_view Ident,
                               int32_t& Value) const;
    virtual void DoWriteInteger(std::string_view Section, std::string_view Ident, int32_t Value);
    virtual void DoReadSections(std::vector<std::string>& Sections) const = 0;
    virtual void DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const = 0;
    virtual void DoEraseSection(std::string_view Section) = 0;
    virtual void DoDeleteKey(std::string_view Section, std::string_view Ident) = 0;
    virtual bool DoSectionExists(std::string_view Section) const = 0;
    virtual bool DoValueExists(std::string_view Section, std::string_view Ident) const;
    virtual void DoReadSection(std::string_view Section, std::vector<std::string>& Keys) const;
    // Makes an empty section exist where the back end can hold one.
    virtual void DoAddSection(std::string_view Section) { (void)Section; }

    // Text form loading on the primitives: for back ends without a faster way.
    void LoadLines(const std::vector<std::string_view>& Lines);
};

namespace detail {
struct TIniSection;
class TFoldIndex;
} // namespace detail

// Sections and keys in memory, in their order, with hash lookups; the file it
// was loaded from (if any) is written back by UpdateFile.
class TFixedFormatMemIniFile : public TCustomIniFile {
public:
    TFixedFormatMemIniFile();
    // Loads the file; a missing file gives an empty store, an unreadable one
    // raises EIniFileError. An empty name means no file.
    explicit TFixedFormatMemIniFile(std::string FileName);
    ~TFixedFormatMemIniFile() override;
    TFixedFormatMemIniFile(const TFixedFormatMemIniFile&) = delete;
    TFixedFormatMemIniFile& operator=(const TFixedFormatMemIniFile&) = delete;

    const std::string& FileName() const { return FFileName; }
    // Points the store at another file; reload discards the content and reads it.
    void Rename(std::string FileName, bool Reload);
    // Reads the file again; unsaved changes are lost.
    void Reload();

    using TCustomIniFile::GetStrings;
    void GetStrings(std::vector<std::string>& List) const override;
    void SetStrings(const std::vector<std::string>& List) override;
    std::string GetText() const override;
    void SetText(std::string_view Text) override;

    // Writes the text form to the file atomically; EIniFileError on failure
    // (the file is then unchanged). Nothing happens without a file name.
    void UpdateFile() override;

    std::size_t SectionCount() const { return FSections.size(); }

protected:
    bool DoRead(std::string_view Section, std::string_view Ident,
                std::string& Value) const override;
    void DoWrite(std::string_view Section, std::string_view Ident, std::string_view Value) override;
    void DoReadSections(std::vector<std::string>& Sections) const override;
    void DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const override;
    void DoReadSection(std::string_view Section, std::vector<std::string>& Keys) const override;
    void DoEraseSection(std::string_view Section) override;
    void DoDeleteKey(std::string_view Section, std::string_view Ident) override;
    bool DoSectionExists(std::string_view Section) const override;
    bool DoValueExists(std::string_view Section, std::string_view Ident) const override;
    void DoAddSection(std::string_view Section) override { FindOrAdd(Section); }

private:
    detail::TIniSection* Find(std::string_view Section) const;
    detail::TIniSection& FindOrAdd(std::string_view Section);
    void ClearAll();
    void ParseLine(std::string_view Line, detail::TIniSection*& Current);

    std::string FFileName;
    std::vector<std::unique_ptr<detail::TIniSection>> FSections;
    std::unique_ptr<detail::TFoldIndex> FIndex; // of FSections by name
};

// The in-memory store with value identifiers (the base offers them already);
// used for the information section of firmware files.
class tVostraMemIniFile : public TFixedFormatMemIniFile {
public:
    using TFixedFormatMemIniFile::TFixedFormatMemIniFile;
};

// Root of the store family: owns one back end and forwards to it. Assign and
// CopyValueFromIni move values between stores of any kind through text.
class TAdvIniReg : public TCustomIniFile {
public:
    ~TAdvIniReg() override;

    // Copies one value as text; a value the other store lacks leaves this one as it is.
    void CopyValueFromIni(const TIniFileValueID& ID, const TCustomIniFile& Other);
    void CopyValueFromIni(std::string_view Section, std::string_view Ident,
                          const TCustomIniFile& Other);
    // Replaces the whole content with the other store's text form.
    void Assign(const TCustomIniFile& Other);

    using TCustomIniFile::GetStrings;
    void GetStrings(std::vector<std::string>& List) const override;
    void SetStrings(const std::vector<std::string>& List) override;
    std::string GetText() const override;
    void SetText(std::string_view Text) override;
    void UpdateFile() override;

    // Groups many changes into one: a store that persists every change (the
    // key store) writes once at the end. Nests; does nothing for memory stores.
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}

    TCustomIniFile& IniFile() { return *FIniFile; }
    const TCustomIniFile& IniFile() const { return *FIniFile; }

protected:
    explicit TAdvIniReg(std::unique_ptr<TCustomIniFile> IniFile);

    bool DoRead(std::string_view Section, std::string_view Ident,
                std::string& Value) const override;
    void DoWrite(std::string_view Section, std::string_view Ident, std::string_view Value) override;
    bool DoReadInteger(std::string_view Section, std::string_view Ident,
                       int32_t& Value) const override;
    void DoWriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) override;
    void DoReadSections(std::vector<std::string>& Sections) const override;
    void DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const override;
    void DoReadSection(std::string_view Section, std::vector<std::string>& Keys) const override;
    void DoEraseSection(std::string_view Section) override;
    void DoDeleteKey(std::string_view Section, std::string_view Ident) override;
    bool DoSectionExists(std::string_view Section) const override;
    bool DoValueExists(std::string_view Section, std::string_view Ident) const override;
    void DoAddSection(std::string_view Section) override { FIniFile->DoAddSection(Section); }

    std::unique_ptr<TCustomIniFile> FIniFile;
};

// In-memory store, optionally loaded from a file at construction (no file for
// an empty name); changes stay in memory until UpdateFile writes the file.
class TAdvIni : public TAdvIniReg {
public:
    explicit TAdvIni(std::string FileName = {});
    const std::string& FileName() const;
    // Reads the file again, discarding unsaved changes.
    void Reload();
    TFixedFormatMemIniFile& MemIniFile();
};

// Semicolon-delimited list (supplemental file lists and the like).
class TSemiColonDelimitedStringList : public TDelimitedStringList {
public:
    TSemiColonDelimitedStringList() : TDelimitedStringList(';') {}
    explicit TSemiColonDelimitedStringList(std::string_view Text)
        : TDelimitedStringList(';', Text) {}
};

} // namespace kalvo
