#pragma once
// Text between the core (8-bit std::string) and Qt (QString). File names and
// messages use the locale's encoding, as the core got them from the system.
#include <QString>
#include <string>

namespace kalvo::ui {

inline QString QStr(const std::string& s) {
    return QString::fromLocal8Bit(s.data(), qsizetype(s.size()));
}
inline std::string StdStr(const QString& s) {
    const QByteArray b = s.toLocal8Bit();
    return std::string(b.constData(), std::size_t(b.size()));
}

} // namespace kalvo::ui
