#include "platform/memory_files.h"

namespace sonvex {
namespace {

// Reads a copy of the content taken at open, as a real open file would.
class MemoryFileSource : public ByteSource {
 public:
  MemoryFileSource(std::string content, std::shared_ptr<int> openSources)
      : content_(std::move(content)), reader_(content_), openSources_(std::move(openSources)) {
    ++*openSources_;
  }
  ~MemoryFileSource() override { --*openSources_; }
  MemoryFileSource(const MemoryFileSource&) = delete;
  MemoryFileSource& operator=(const MemoryFileSource&) = delete;

  int Peek() override { return reader_.Peek(); }
  int Get() override { return reader_.Get(); }

 private:
  std::string content_;
  MemoryByteSource reader_;
  std::shared_ptr<int> openSources_;
};

}  // namespace

std::unique_ptr<ByteSource> MemoryFiles::OpenForReading(const std::string& name) {
  ++openCalls_;
  auto it = files.find(name);
  if (it == files.end() || heldElsewhere.count(name) != 0) return nullptr;
  return std::make_unique<MemoryFileSource>(it->second, openSources_);
}

bool MemoryFiles::Replace(const std::string& name, std::string_view content) {
  bool refused = heldElsewhere.count(name) != 0 || readOnly.count(name) != 0 || failNextReplace;
  failNextReplace = false;
  replaces.push_back({name, std::string(content), !refused});
  if (refused) return false;
  files[name] = std::string(content);
  return true;
}

}  // namespace sonvex
