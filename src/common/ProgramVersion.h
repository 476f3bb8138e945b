#pragma once
// The running program's version, from the numbers the build passes in.
#include <cstdint>
#include <string>

namespace kalvo {

class TVersionInfo {
public:
    // The running program.
    TVersionInfo();
    // Any other version (the texts are the program's).
    TVersionInfo(uint16_t Major, uint16_t Minor, uint16_t Release, uint16_t Build);
    // No version known: zero numbers, asString "?".
    static TVersionInfo None();

    uint16_t MajorVersion = 0;
    uint16_t MinorVersion = 0;
    uint16_t ReleaseVersion = 0;
    uint16_t BuildNumber = 0;

    // "%d.%d.%d [build :%d]", or "?" without a version.
    std::string asString() const;
    // "major.minor.release", as the settings keep the last run version.
    std::string ShortString() const;
    bool HasVersion() const { return FHasVersion; }

    std::string CompanyName;
    std::string FileDescription;
    std::string InternalName;
    std::string LegalCopyright;
    std::string LegalTrademarks;
    std::string OriginalFileName;
    std::string ProductName;
    std::string Comments;

private:
    bool FHasVersion = false;
};

} // namespace kalvo
