// Files on a POSIX file system. Reading takes an exclusive advisory lock
// (flock), sees only regular files and lets the kernel resolve links, so its
// link protections hold. The write at exit meets the file that was read by
// its device and inode, or makes a new one without following a link.
// Rewriting writes a temporary file in the same folder and renames it over
// the old one, so a full disk or a crash leaves either the old file or the
// new one; where no temporary file can be made, or the file has another hard
// link, it is rewritten in place once the space is claimed, so that a full
// disk still leaves the old file whole.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace sonvex {

class PosixFiles : public Files {
 public:
  // Reported lines go to `reports` (none when null), "sonvex: " before each.
  explicit PosixFiles(std::FILE* reports = stderr) : reports_(reports) {}

  OpenedFile OpenForReading(const std::string& name) override;
  WriteResult WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                        std::string_view content) override;
  void Report(const std::string& line) override;
  std::string WhereIs(const std::string& name) const override;

 private:
  std::FILE* reports_;
};

}  // namespace sonvex
