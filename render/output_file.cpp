/*
 * Collects output in a temporary file beside the destination and renames it into place at the end,
 * so the destination holds either its old content or the complete new one. Open must succeed
 * before Write, and Commit or Abandon ends the job. The first write error is kept in error_, which
 * stops later writes and makes Commit fail with that reason.
 */
#include "render/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sonvex {
namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 16;

// "a.wav" gives ".", "/a.wav" gives "/" and "out/a.wav" gives "out".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mask can be read only by setting it, so it is put back at once. A mask of 022 gives 0644.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool OutputFile::Open(const std::string& path, std::string& why) {
  Abandon();
  error_ = 0;
  destination_ = path;
  mode_ = NewFileMode();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = std::strerror(EISDIR);
      return false;
    }
    // A device or a pipe cannot be replaced by a file.
    if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
      return false;
    }
    // A file this user may not write stays as it is, folder rights or not.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      why = std::strerror(errno);
      return false;
    }
    // The new file takes over the permissions of the one it replaces.
    mode_ = st.st_mode & 07777;
    // Through a link, the file it names is replaced, not the link.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) destination_ = resolved;
  } else if (errno != ENOENT) {
    why = std::strerror(errno);
    return false;
  }

  // The same folder keeps both names on one file system, which rename requires. The 4 below is the
  // length of ".tmp".
  std::string pattern = FolderOf(destination_) + "/." + BaseNameOf(destination_) + ".XXXXXX.tmp";
  const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  fd_ = fd;
  // Set only once the file exists, so Abandon never removes a file not made here.
  temp_ = pattern;
  buffer_.reserve(BUFFER_SIZE);
  return true;
}

bool OutputFile::Flush() {
  const unsigned char* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0 && error_ == 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t wrote = ::write(fd_, p, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error_ = wrote < 0 ? errno : EIO;
      break;
    }
    p += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  buffer_.clear();
  return error_ == 0;
}

bool OutputFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0 || error_ != 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t room = BUFFER_SIZE - buffer_.size();
    const std::size_t n = size < room ? size : room;
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    bytes += n;
    size -= n;
    // A full buffer is emptied at once, so there is always room on the next pass and the loop
    // moves on.
    if (buffer_.size() == BUFFER_SIZE && !Flush()) return false;
  }
  return true;
}

bool OutputFile::Commit(std::string& why) {
  if (fd_ < 0) {
    why = std::strerror(EBADF);
    return false;
  }
  bool ok = Flush();
  // The temporary file is created private to its owner, so the final mode is set here. Syncing
  // before the rename keeps the new name from pointing at data not yet on disk.
  if (ok && ::fchmod(fd_, mode_) != 0) error_ = errno, ok = false;
  if (ok && ::fsync(fd_) != 0) error_ = errno, ok = false;
  const int fd = fd_;
  // Cleared before the close, so that Abandon cannot close the descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0 && ok) error_ = errno, ok = false;
  if (ok && ::rename(temp_.c_str(), destination_.c_str()) != 0) error_ = errno, ok = false;
  if (!ok) {
    why = std::strerror(error_);
    Abandon();
    return false;
  }
  // The temporary name is gone after the rename, so a later Abandon must not try to remove it.
  temp_.clear();
  // The name is in place; a failed folder sync cannot undo that.
  const int dir = ::open(FolderOf(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Can be called in any state and more than once. It leaves error_ as it is.
void OutputFile::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  buffer_.clear();
}

}  // namespace sonvex
