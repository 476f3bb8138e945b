#pragma once
// Stores on the key store (KeyStore.h): TAdvReg sees one key as an INI store
// (each subkey a section, each value a key), TVostraRegistry reads and writes
// single values named by TIniFileValueID (Section = key path, Ident = value
// name). Neither keeps values: every read looks at the store as it is now.
#include "common/FontText.h"
#include "common/IniFilesExt.h"
#include "common/KeyStore.h"

#include <memory>

namespace kalvo {

// The INI view of one key. Text values stay text; integers and booleans
// written to a value that does not exist yet become number values (a value
// that already holds text keeps holding text); reads accept either.
class TKeyStoreIniFile : public TCustomIniFile {
public:
    TKeyStoreIniFile(std::shared_ptr<TKeyStore> Store, std::string KeyPath);

    const std::string& KeyPath() const { return FKeyPath; }
    TKeyStore& Store() const { return *FStore; }

    // Loading a text form is one change of the file, not one per line.
    void SetStrings(const std::vector<std::string>& List) override;
    void SetText(std::string_view Text) override;

protected:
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
    void DoAddSection(std::string_view Section) override;

private:
    // The key of a section; false for a name that is no key (empty, or only
    // "\"), which reads as missing and is never written.
    bool SectionPath(std::string_view Section, std::string& Path) const;

    std::shared_ptr<TKeyStore> FStore;
    std::string FKeyPath;
};

// A key seen as sections and keys; writes go straight to the store, so
// UpdateFile has nothing to do.
class TAdvReg : public TAdvIniReg {
public:
    explicit TAdvReg(std::string KeyPath,
                     std::shared_ptr<TKeyStore> Store = TKeyStore::CurrentUser());

    const std::string& KeyPath() const;
    void BeginUpdate() override;
    void EndUpdate() override;

private:
    TKeyStoreIniFile& Backend() const;
};

// Typed access to single values, opened on the store's root. Reads of a
// missing key or value give the identifier's default; writes create the key
// and return false when nothing could be written.
class TVostraRegistry {
public:
    explicit TVostraRegistry(std::shared_ptr<TKeyStore> Store = TKeyStore::CurrentUser());

    TKeyStore& Store() const { return *FStore; }

    std::string ReadString(const TIniFileValueID& ID) const;
    int32_t ReadInteger(const TIniFileValueID& ID) const;
    bool ReadBool(const TIniFileValueID& ID) const;
    double ReadFloat(const TIniFileValueID& ID) const;
    double ReadCurrency(const TIniFileValueID& ID) const;
    TDateTime ReadDate(const TIniFileValueID& ID) const;
    TDateTime ReadTime(const TIniFileValueID& ID) const;
    TDateTime ReadDateTime(const TIniFileValueID& ID) const;

    bool WriteString(const TIniFileValueID& ID, std::string_view Value);
    bool WriteInteger(const TIniFileValueID& ID, int32_t Value);
    bool WriteBool(const TIniFileValueID& ID, bool Value);
    bool WriteFloat(const TIniFileValueID& ID, double Value);
    bool WriteCurrency(const TIniFileValueID& ID, double Value);
    bool WriteDate(const TIniFileValueID& ID, TDateTime Value);
    bool WriteTime(const TIniFileValueID& ID, TDateTime Value);
    bool WriteDateTime(const TIniFileValueID& ID, TDateTime Value);

    bool KeyExists(const TIniFileValueID& ID) const;
    bool ValueExists(const TIniFileValueID& ID) const;
    // False when the key or the value does not exist.
    bool DeleteValue(const TIniFileValueID& ID);
    // Deletes the subkey Ident of the key Section (the key Section itself when
    // Ident is empty), with everything below it.
    bool DeleteKey(const TIniFileValueID& ID);

    // The name=value form of a font (FontText.h); entries missing from the
    // stored text leave the font as it was.
    void ReadFont(const TIniFileValueID& ID, TFontRecord& Font) const;
    bool WriteFont(const TIniFileValueID& ID, const TFontRecord& Font);

    // Many writes as one change of the file (see TKeyStore::BeginUpdate).
    void BeginUpdate() { FStore->BeginUpdate(); }
    bool EndUpdate() { return FStore->EndUpdate(); }

private:
    bool ReadText(const TIniFileValueID& ID, std::string& Text) const;

    std::shared_ptr<TKeyStore> FStore;
};

} // namespace kalvo
