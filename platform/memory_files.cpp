/*
 * Serves files from a table in memory. An open hands out a source with its own copy of the
 * content, so a later replace does not change what that source reads.
 */
#include "platform/memory_files.h"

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
  MemoryFileSource(const MemoryFileSource&) = delete;
  MemoryFileSource& operator=(const MemoryFileSource&) = delete;

  int Peek() override { return Ended(reader_.Peek()); }
  int Get() override { return Ended(reader_.Get()); }
  bool ReadFailed() const override { return failed_; }

 private:
  int Ended(int c) {
    if (c < 0 && failsAtEnd_) failed_ = true;
    return c;
  }

  // Must stay declared before reader_, which is built from it: members are initialized in
  // declaration order.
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
  if (it == files.end()) return {ReadOutcome::Missing, nullptr};
  if (heldElsewhere.count(name) != 0) return {ReadOutcome::Unreadable, nullptr};
  std::string content = it->second;
  auto error = readErrorAt.find(name);
  // For 10 bytes of content, an error at 4 gives 4 bytes and then fails, one at 10 fails after the
  // last byte, and one at 11 is not reached.
  bool fails = error != readErrorAt.end() && error->second <= content.size();
  if (fails) content.resize(error->second);
  return {ReadOutcome::Opened, std::make_unique<MemoryFileSource>(std::move(content), openSources_, fails)};
}

bool MemoryFiles::Replace(const std::string& name, std::string_view content) {
  bool refused = heldElsewhere.count(name) != 0 || readOnly.count(name) != 0 || failNextReplace;
  // Cleared even when the name was refused for another reason, so the switch lasts one call.
  failNextReplace = false;
  replaces.push_back({name, std::string(content), !refused});
  if (refused) return false;
  files[name] = std::string(content);
  return true;
}

}  // namespace sonvex
