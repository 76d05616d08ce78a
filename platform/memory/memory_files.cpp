/*
 * Serves reads and writes from a table of strings, with failures switched on by the caller.
 * OpenForReading hands out a source over its own copy of the content, together with an identity
 * holding the file's number. WriteBack compares that number with the present one, so it can tell a
 * replaced file from the one that was read.
 */
#include "platform/memory/memory_files.h"

namespace sonvex {
namespace {

// Reads a copy of the content taken at open, as a real open file would; a
// read error is an end that comes early.
class MemoryFileSource : public ByteSource {
 public:
  MemoryFileSource(std::string content, std::shared_ptr<int> openSources, bool failsAtEnd)
      : content_(std::move(content)), reader_(content_), openSources_(std::move(openSources)),
        failsAtEnd_(failsAtEnd) {
    ++*openSources_;
  }
  ~MemoryFileSource() override { --*openSources_; }
  // A copy would lower the shared count on destruction without ever having raised it.
  MemoryFileSource(const MemoryFileSource&) = delete;
  MemoryFileSource& operator=(const MemoryFileSource&) = delete;

  int Peek() override { return Ended(reader_.Peek()); }
  int Get() override { return Ended(reader_.Get()); }
  bool ReadFailed() const override { return failed_; }

 private:
  // A negative value is the end of the content. The failure shows only once the reader gets there,
  // by Peek or Get.
  int Ended(int c) {
    if (c < 0 && failsAtEnd_) failed_ = true;
    return c;
  }

  // Must stay declared before `reader_`, which is constructed from it.
  std::string content_;
  MemoryByteSource reader_;
  std::shared_ptr<int> openSources_;
  bool failsAtEnd_;
  bool failed_ = false;
};

}  // namespace

OpenedFile MemoryFiles::OpenForReading(const std::string& name) {
  ++openCalls_;
  auto it = files.find(name);
  if (it == files.end()) return {ReadOutcome::Missing, nullptr, {}};
  if (heldElsewhere.count(name) != 0) return {ReadOutcome::Unreadable, nullptr, {}};
  std::string content = it->second;
  auto error = readErrorAt.find(name);
  // With "abcdef" and an error at 3, the source gives "abc" and then fails. An error at 6 fails
  // after the last byte; one at 7 is never reached.
  bool fails = error != readErrorAt.end() && error->second <= content.size();
  if (fails) content.resize(error->second);
  return {ReadOutcome::Opened, std::make_unique<MemoryFileSource>(std::move(content), openSources_, fails),
          FileIdentity{0, InodeOf(name), name}};
}

std::uint64_t MemoryFiles::InodeOf(const std::string& name) {
  auto [it, added] = inodes_.try_emplace(name, nextInode_);
  if (added) ++nextInode_;
  return it->second;
}

void MemoryFiles::PutNewFile(const std::string& name, std::string content) {
  files[name] = std::move(content);
  // A fresh number even for a known name: an identity read as 1 no longer matches once this
  // assigns 2.
  inodes_[name] = nextInode_++;
}

// Refused means the file is not the one expected; Failed means the write itself went wrong. Both
// leave `files` unchanged and are recorded in `replaces`. The path in `readBefore` takes
// precedence over `name`.
WriteResult MemoryFiles::WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                                   std::string_view content) {
  const std::string& target = readBefore ? readBefore->path : name;
  auto refuse = [&](std::string why) {
    replaces.push_back({target, std::string(content), false});
    return WriteResult{WriteOutcome::Refused, std::move(why)};
  };
  const bool exists = files.count(target) != 0;
  if (readBefore && (!exists || InodeOf(target) != readBefore->inode)) {
    return refuse("it is no longer the file read at the start");
  }
  if (!readBefore && exists) {
    return refuse("no file was read at the start, and a file has appeared at its name since");
  }
  const char* failure = heldElsewhere.count(target) != 0 ? "another program holds the file"
                        : readOnly.count(target) != 0     ? "Permission denied"
                        : failNextReplace                 ? "Input/output error"
                                                          : nullptr;
  // Used up by any write that gets this far, even one failing for another reason; a refused write
  // leaves it set.
  failNextReplace = false;
  replaces.push_back({target, std::string(content), failure == nullptr});
  if (failure != nullptr) return {WriteOutcome::Failed, failure};
  // Only a created file gets a new number. An overwritten one keeps its own, so the same identity
  // still works for the next write.
  if (!exists) inodes_[target] = nextInode_++;
  files[target] = std::string(content);
  return {WriteOutcome::Written, {}};
}

}  // namespace sonvex
