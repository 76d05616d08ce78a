// The file service the settings use: an exclusive read of an existing file as
// a byte stream, and the write at exit that goes only to the file that was
// read, or makes a new one where there was none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// Which file was opened, as the system found it: a later write checks that
// it meets this same file and no other.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Where the file is, every link resolved by the system; empty when that
  // could not be learnt.
  std::string path;
};

struct OpenedFile {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::unique_ptr<ByteSource> source;  // set only when Opened
  FileIdentity identity;               // set only when Opened
};

enum class WriteOutcome {
  Written,
  // The system refused or failed it (a read-only file or folder, a file held
  // elsewhere, a full disk): the old file is exactly as it was.
  Failed,
  // Not tried, because the name no longer leads to the file that was read,
  // or something stands where there was nothing; `why` says what.
  Refused,
};

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::Failed;
  std::string why;  // why it was refused, or the system's own words for the failure
};

class Files {
 public:
  virtual ~Files() = default;
  // Opens an existing regular file, exclusively; it stays locked while the
  // source lives.
  virtual OpenedFile OpenForReading(const std::string& name) = 0;
  // Writes `content` as the whole file: over `readBefore`, the file an
  // earlier OpenForReading met, and only that one; with none, as a new file
  // at `name`, which neither follows a link nor replaces anything there.
  virtual WriteResult WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                                std::string_view content) = 0;
  // One line for the user about a file that was left alone.
  virtual void Report(const std::string& line) = 0;
  // Where the file `name` is, for the user: the whole path where the
  // working folder is known.
  virtual std::string WhereIs(const std::string& name) const { return name; }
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
