// Files on a POSIX file system. Reading takes an exclusive advisory lock
// (flock), sees only regular files and lets the kernel resolve links, so its
// link protections hold; the rule of fs.protected_symlinks is applied here
// as well, whether the kernel's is on or not. A start removes the temporary
// files a killed run of ours left beside the file. The write at exit meets
// the file that was read by its device and inode, or makes a new one without
// following a link. Rewriting writes the new content into a file with no
// name in the same folder, names it when complete and renames it over the
// old one, so a full disk or a crash leaves either the old file or the new
// one; where no temporary file can be made, or the file has another hard
// link, it is rewritten in place once the room is made, so that a full disk
// still leaves the old file whole and a crash leaves only bytes of the old
// or the new content.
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
  // A reader only (`writes` false) leaves the folder as it finds it, stale
  // temporary files included.
  explicit PosixFiles(std::FILE* reports = stderr, bool writes = true) : reports_(reports), writes_(writes) {}

  OpenedFile OpenForReading(const std::string& name) override;
  WriteResult WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                        std::string_view content) override;
  void Report(const std::string& line) override;
  std::string WhereIs(const std::string& name) const override;

 private:
  std::FILE* reports_;
  bool writes_;
};

}  // namespace sonvex
