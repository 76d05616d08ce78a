/*
 * Turns the text of the driver table into records, then finds the record whose major number and
 * minor range cover a device number. A malformed line is skipped alone, so its driver matches
 * nothing later.
 */
#include "platform/posix/tty_drivers.h"

#include <sys/sysmacros.h>

namespace sonvex {

std::vector<TerminalDriver> ParseTerminalDrivers(std::string_view text) {
  std::vector<TerminalDriver> drivers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves `text` empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // name, node, major, minors, type; the name may hold no blanks here.
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = line.find_first_of(" \t");
      fields.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
    }
    if (fields.size() != 5) continue;
    auto number = [](std::string_view s, unsigned& out) {
      // At most nine digits keeps the value within 999999999, so `v` cannot overflow 32 bits.
      if (s.empty() || s.size() > 9) return false;
      unsigned v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      out = v;
      return true;
    };
    TerminalDriver d;
    d.name = std::string(fields[0]);
    const std::string_view minors = fields[3];
    const std::size_t dash = minors.find('-');
    if (!number(fields[2], d.major)) continue;
    // A lone "5" becomes the range 5 to 5 and "64-111" becomes 64 to 111; "64-" fails on its empty
    // second half.
    if (dash == std::string_view::npos) {
      if (!number(minors, d.minorFirst)) continue;
      d.minorLast = d.minorFirst;
    } else if (!number(minors.substr(0, dash), d.minorFirst) ||
               !number(minors.substr(dash + 1), d.minorLast) || d.minorLast < d.minorFirst) {
      continue;
    }
    d.type = std::string(fields[4]);
    drivers.push_back(std::move(d));
  }
  return drivers;
}

// The first match wins. The result points into `drivers`, so it must not outlive or survive
// changes to that vector.
const TerminalDriver* TerminalDriverOf(const std::vector<TerminalDriver>& drivers, dev_t rdev) {
  const unsigned maj = ::major(rdev), min = ::minor(rdev);
  for (const TerminalDriver& d : drivers)
    if (d.major == maj && min >= d.minorFirst && min <= d.minorLast) return &d;
  return nullptr;
}

}  // namespace sonvex
