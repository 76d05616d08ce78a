// A file written whole or not at all: the bytes go to a new temporary file
// beside the destination, renamed over it only at Commit. Until then, and on
// every failure, the destination is untouched and the temporary file is gone
// once the object is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sonvex {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the temporary file for `path`. False, with the reason in the
  // system's words, when `path` cannot be written: a folder, not a regular
  // file, a file or folder this user may not write, a missing folder.
  bool Open(const std::string& path, std::string& why);
  // Buffered; false once anything has failed (Commit then says why).
  bool Write(const void* data, std::size_t size);
  // Puts the file in place: flushed, synced, given its mode, renamed.
  bool Commit(std::string& why);
  // Removes the temporary file, if any.
  void Abandon();
  const std::string& TemporaryPath() const { return temp_; }

 private:
  bool Flush();

  int fd_ = -1;
  int error_ = 0;
  mode_t mode_ = 0;
  std::string destination_;
  std::string temp_;
  std::vector<unsigned char> buffer_;
};

}  // namespace sonvex
