// An in-memory Files for tests: a table of file contents by name, switches
// for the ways the real file system refuses, and a record of every write and
// every line reported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace sonvex {

class MemoryFiles : public Files {
 public:
  struct ReplaceCall {
    std::string name;
    std::string content;
    bool replaced;
  };

  // name -> whole content; a name not here is a missing file.
  std::map<std::string, std::string> files;
  // Another process holds the file: it is unreadable and is not replaced.
  std::set<std::string> heldElsewhere;
  // Reading the file fails once this many bytes have been read.
  std::map<std::string, std::size_t> readErrorAt;
  // Readable, but a write leaves it alone.
  std::set<std::string> readOnly;
  // The next write fails (the disk is full, say) and changes nothing.
  bool failNextReplace = false;
  // Every write, in call order, with what it was asked to write.
  std::vector<ReplaceCall> replaces;
  // Every line reported, in order.
  std::vector<std::string> reports;

  // Puts another file at `name`, as an editor that saves by renaming does:
  // a write meant for the file there before is refused.
  void PutNewFile(const std::string& name, std::string content);

  // Sources handed out by OpenForReading and not yet destroyed.
  int OpenSources() const { return *openSources_; }
  int OpenCalls() const { return openCalls_; }

  OpenedFile OpenForReading(const std::string& name) override;
  WriteResult WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                        std::string_view content) override;
  void Report(const std::string& line) override { reports.push_back(line); }

 private:
  // A file's number, given when first seen; content set in `files` directly
  // keeps the number of the file already there.
  std::uint64_t InodeOf(const std::string& name);

  std::map<std::string, std::uint64_t> inodes_;
  std::uint64_t nextInode_ = 1;
  // Shared with the sources, so one may outlive this store safely.
  std::shared_ptr<int> openSources_ = std::make_shared<int>(0);
  int openCalls_ = 0;
};

}  // namespace sonvex
