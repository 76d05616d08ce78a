// The renderer's files: the settings file is read through the real files,
// by the program's own rules, from a path of the caller's choice; nothing is
// ever written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/posix_files.h"

namespace sonvex {

class ReadOnlyFiles : public Files {
 public:
  // `settingsPath` is read whenever the program asks for its settings file.
  explicit ReadOnlyFiles(std::string settingsPath) : settingsPath_(std::move(settingsPath)) {}

  OpenedFile OpenForReading(const std::string& name) override;
  WriteResult WriteBack(const std::string&, const std::optional<FileIdentity>&, std::string_view) override {
    return {WriteOutcome::Failed, {}};
  }
  // Nothing is written, so there is nothing to say about it.
  void Report(const std::string&) override {}

  const std::string& SettingsPath() const { return settingsPath_; }
  // True once the settings file has been opened for reading.
  bool SettingsOpened() const { return settingsOpened_; }
  // Why the settings file cannot be read, in the system's words.
  std::string WhyUnreadable() const;

 private:
  PosixFiles posix_{stderr, false};
  std::string settingsPath_;
  bool settingsOpened_ = false;
};

}  // namespace sonvex
