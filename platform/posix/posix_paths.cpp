/*
 * Independent helpers without shared state; the two that call the system close or free what they
 * acquire, so callers get plain strings.
 */
#include "platform/posix/posix_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sonvex {

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Four characters and the terminating NUL: byte 0xE9 becomes \xE9. The unsigned loop
      // variable keeps it from turning negative.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  int fd;
  do {
    // O_NONBLOCK keeps a pipe without a writer from blocking the open.
    fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      // close may overwrite errno, which the caller reads.
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so an oversized file comes back cut, not refused.
    if (text.size() > limit) break;
  }
  ::close(fd);
  return text;
}

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace sonvex
