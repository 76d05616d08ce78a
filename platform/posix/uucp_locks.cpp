#include "platform/posix/uucp_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "platform/posix/posix_paths.h"

namespace sonvex {
namespace {

// Whether a process of that id exists: a process of another user counts.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<pid_t> LockFilePid(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  std::size_t digits = i;
  long long pid = 0;
  while (digits < content.size() && content[digits] >= '0' && content[digits] <= '9' &&
         digits - i < 10) {
    pid = pid * 10 + (content[digits] - '0');
    ++digits;
  }
  std::string_view rest = content.substr(digits);
  if (digits > i && (rest.empty() || rest == "\n")) {
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  // Older programs write the id as a binary int; four bytes of text are not one.
  const bool text = std::all_of(content.begin(), content.end(),
                                [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
  if (content.size() == sizeof(std::int32_t) && !text) {
    std::int32_t binary = 0;
    std::memcpy(&binary, content.data(), sizeof binary);
    if (binary > 0) return static_cast<pid_t>(binary);
  }
  return std::nullopt;
}

std::string LockFileName(const std::string& devicePath) {
  const std::size_t slash = devicePath.rfind('/');
  return "LCK.." + (slash == std::string::npos ? devicePath : devicePath.substr(slash + 1));
}

UucpLocks::UucpLocks(std::vector<std::string> folders) {
  // /var/lock is usually a link to /run/lock.
  std::set<std::string> seen;
  for (std::string& folder : folders) {
    if (seen.insert(RealPath(folder).value_or(folder)).second) folders_.push_back(std::move(folder));
  }
}

std::string UucpLocks::Check(const std::string& resolved, std::vector<std::string>& stale) const {
  const std::string name = LockFileName(resolved);
  for (const std::string& folder : folders_) {
    const std::string file = folder + "/" + name;
    const std::optional<std::string> content = ReadSmallFile(file, 64);
    if (!content) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Printable(resolved) + " may be in use: its lock file " + Printable(file) +
             " cannot be read (" + std::strerror(errno) + ").";
    }
    const std::optional<pid_t> pid = LockFilePid(*content);
    if (!pid) {
      return "The lock file " + Printable(file) + " of " + Printable(resolved) +
             " holds no process id. If no program uses the port, remove that file.";
    }
    if (*pid != ::getpid() && ProcessAlive(*pid)) {
      return "Another program (process " + std::to_string(*pid) + ") holds " +
             Printable(resolved) + ": its lock file is " + Printable(file) + ".";
    }
    stale.push_back(file);
  }
  return {};
}

std::string UucpLocks::Take(const std::string& resolved, const std::vector<std::string>& stale,
                            std::vector<std::string>& taken) const {
  // The owners of these are gone. One that cannot be removed (another user's,
  // in a sticky folder) would make our own impossible there: say so.
  for (const std::string& file : stale) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return "The lock file " + Printable(file) + " of " + Printable(resolved) +
             " was left by a program that has ended, and this user cannot remove it (" +
             std::strerror(errno) + "). Remove it (for example: sudo rm " + Printable(file) + ").";
    }
  }
  char line[16];
  std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(::getpid()));
  const std::string name = LockFileName(resolved);
  for (const std::string& folder : folders_) {
    // Written whole under a private name, then linked: another program sees
    // either no lock file or a complete one, and only one link can win.
    std::string temp = folder + "/LTMP.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) continue;  // not writable here
    const std::size_t length = std::strlen(line);
    const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length) &&
                         ::fchmod(fd, 0644) == 0;
    const bool closed = ::close(fd) == 0;
    const std::string file = folder + "/" + name;
    int err = 0;
    if (written && closed && ::link(temp.c_str(), file.c_str()) == 0) {
      taken.push_back(file);
    } else {
      err = errno;
    }
    ::unlink(temp.c_str());
    if (err == EEXIST) {
      // Someone was faster; say who.
      std::vector<std::string> ignored;
      std::string held = Check(resolved, ignored);
      Remove(taken);
      taken.clear();
      return held.empty() ? "Another program took the lock file " + Printable(file) + " of " +
                                Printable(resolved) + " just now."
                          : held;
    }
  }
  return {};
}

void UucpLocks::Remove(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    // Only while it still names this process: a file another program put
    // there after ours was removed from outside is theirs.
    const std::optional<std::string> content = ReadSmallFile(file, 64);
    if (content && LockFilePid(*content) == ::getpid()) ::unlink(file.c_str());
  }
}

}  // namespace sonvex
