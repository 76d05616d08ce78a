// The file service the settings use: an exclusive read of an existing file as
// a byte stream, and an exclusive, all-or-nothing replacement.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sonvex {

// A forward-only byte stream over an open file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte (0..255) without consuming it, or -1 at the end.
  virtual int Peek() = 0;
  // Consumes and returns the next byte, or -1 at the end.
  virtual int Get() = 0;
  // True once a read has failed: the -1 that followed was no true end.
  virtual bool ReadFailed() const { return false; }
};

// What stands at a name that is opened for reading.
enum class ReadOutcome {
  Opened,
  // Nothing there, or nothing a file could be read from: a folder, a pipe,
  // a device, a dangling link.
  Missing,
  // A file is there but cannot be read: held by another process, no read
  // permission, an error from the system.
  Unreadable,
};

struct OpenedFile {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::unique_ptr<ByteSource> source;  // set only when Opened
};

class Files {
 public:
  virtual ~Files() = default;
  // Opens an existing regular file, exclusively; it stays locked while the
  // source lives.
  virtual OpenedFile OpenForReading(const std::string& name) = 0;
  // Writes `content` as the whole new file. Does nothing when the file exists
  // and is not writable, the folder is not writable or the file is held
  // elsewhere; on any failure the old file stays exactly as it was.
  virtual bool Replace(const std::string& name, std::string_view content) = 0;
};

// A ByteSource over bytes in memory, for tests and fuzzing.
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}
  int Peek() override { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_]) : -1; }
  int Get() override { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : -1; }
  std::size_t Position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace sonvex
