// Files on a POSIX file system. Reading takes an exclusive advisory lock
// (flock) and sees only regular files; replacing writes a temporary file in
// the same folder and renames it over the old one, so a full disk or a crash
// leaves either the old file or the new one, never a truncated mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace sonvex {

class PosixFiles : public Files {
 public:
  OpenedFile OpenForReading(const std::string& name) override;
  bool Replace(const std::string& name, std::string_view content) override;
};

}  // namespace sonvex
