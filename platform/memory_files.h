// An in-memory Files for tests: a table of file contents by name, switches
// for the ways the real file system refuses, and a record of every Replace.
#pragma once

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
  // Readable, but Replace leaves it alone.
  std::set<std::string> readOnly;
  // The next Replace fails (the disk is full, say) and changes nothing.
  bool failNextReplace = false;
  // Every Replace, in call order, with what it was asked to write.
  std::vector<ReplaceCall> replaces;

  // Sources handed out by OpenForReading and not yet destroyed.
  int OpenSources() const { return *openSources_; }
  int OpenCalls() const { return openCalls_; }

  OpenedFile OpenForReading(const std::string& name) override;
  bool Replace(const std::string& name, std::string_view content) override;

 private:
  // Shared with the sources, so one may outlive this store safely.
  std::shared_ptr<int> openSources_ = std::make_shared<int>(0);
  int openCalls_ = 0;
};

}  // namespace sonvex
