// UUCP lock files (LCK..ttyS0 in /run/lock and /var/lock): the port is
// another program's while one names a live process, and ours are written
// whole and linked into place so that only one program can win.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// The process id a UUCP lock file holds: ASCII decimal (leading blanks and a
// trailing newline allowed) or a binary 4-byte id. None for anything else.
std::optional<pid_t> LockFilePid(std::string_view content);
// The lock file's name for a device path: "LCK.." and the path's last part.
std::string LockFileName(const std::string& devicePath);

class UucpLocks {
 public:
  // Each folder is looked at once, however many names lead to it.
  explicit UucpLocks(std::vector<std::string> folders);

  // Empty when no other live program's lock file names the device; else why,
  // for the user. Lock files of programs that have ended go to `stale`.
  std::string Check(const std::string& resolved, std::vector<std::string>& stale) const;
  // Takes over the stale lock files and writes ours in every writable
  // folder, listed in `taken`. Empty on success; else why the port is held.
  std::string Take(const std::string& resolved, const std::vector<std::string>& stale,
                   std::vector<std::string>& taken) const;
  // Removes our lock files, each only while it still names this process.
  static void Remove(const std::vector<std::string>& files);

 private:
  std::vector<std::string> folders_;
};

}  // namespace sonvex
