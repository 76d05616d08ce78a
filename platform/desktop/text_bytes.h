// The window keeps every text as the bytes it was given; Qt shows them as UTF-8.
#pragma once

#include <QString>

#include <string_view>

namespace sonvex {

inline QString FromBytes(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace sonvex
