/*
 * Builds the program's version record from the KALVO_VERSION_* macros, which the build must define
 * or compilation stops. It also renders the record as text. None flags a record as having no
 * version, but only asString checks that flag, so ShortString prints None's numbers as "0.0.0".
 */
#include "common/ProgramVersion.h"

#include <cstdio>

#ifndef KALVO_VERSION_MAJOR
#error "the build must define KALVO_VERSION_MAJOR, _MINOR, _RELEASE and _BUILD"
#endif

namespace kalvo {

TVersionInfo::TVersionInfo()
    : TVersionInfo(KALVO_VERSION_MAJOR, KALVO_VERSION_MINOR, KALVO_VERSION_RELEASE,
                   KALVO_VERSION_BUILD) {}

TVersionInfo::TVersionInfo(uint16_t Major, uint16_t Minor, uint16_t Release, uint16_t Build)
    : MajorVersion(Major), MinorVersion(Minor), ReleaseVersion(Release), BuildNumber(Build),
      InternalName("kalvo"),
      LegalCopyright("Copyright (C) 2026 the Kalvo developers. "
                     "License GPL-3.0-or-later: GNU GPL version 3 or later."),
      OriginalFileName("kalvo"), ProductName("Kalvo"), FHasVersion(true) {}

TVersionInfo TVersionInfo::None() {
    TVersionInfo v(0, 0, 0, 0);
    v.FHasVersion = false;
    return v;
}

std::string TVersionInfo::asString() const {
    if (!FHasVersion) return "?";
    char buf[64];
    // The uint16_t fields promote to int for %d and have at most five digits each, so the text
    // fits the buffer. For example, 2, 2, 9, 123 gives "2.2.9 [build :123]".
    std::snprintf(buf, sizeof buf, "%d.%d.%d [build :%d]", MajorVersion, MinorVersion,
                  ReleaseVersion, BuildNumber);
    return buf;
}

std::string TVersionInfo::ShortString() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%d", MajorVersion, MinorVersion, ReleaseVersion);
    return buf;
}

} // namespace kalvo
