#include "platform/posix_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace sonvex {
namespace {

constexpr std::size_t READ_CHUNK = 4096;
constexpr int MAX_LINK_HOPS = 40;
constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An open, locked regular file read a few KiB at a time. A read error ends
// the stream and is remembered; the lock goes with the descriptor.
class PosixByteSource : public ByteSource {
 public:
  explicit PosixByteSource(int fd) : fd_(fd) {}
  ~PosixByteSource() override { ::close(fd_); }
  PosixByteSource(const PosixByteSource&) = delete;
  PosixByteSource& operator=(const PosixByteSource&) = delete;

  int Peek() override { return Available() ? buffer_[pos_] : -1; }
  int Get() override { return Available() ? buffer_[pos_++] : -1; }
  bool ReadFailed() const override { return failed_; }

 private:
  bool Available() {
    if (pos_ < len_) return true;
    if (ended_) return false;
    ssize_t got;
    do {
      got = ::read(fd_, buffer_, sizeof buffer_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      ended_ = true;
      failed_ = got < 0;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  unsigned char buffer_[READ_CHUNK];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close itself succeeded.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links so the file they name is replaced, not the link.
// A dangling link resolves to its missing target, which is then created.
std::optional<std::string> ResolveLinks(const std::string& name) {
  std::string path = name;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
      if (len < 0) return std::nullopt;
      if (static_cast<std::size_t>(len) < target.size()) {
        target.resize(static_cast<std::size_t>(len));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.empty()) return std::nullopt;
    if (target[0] == '/' || path.find('/') == std::string::npos) {
      path = target;
    } else {
      path = FolderOf(path) + "/" + target;
    }
  }
  return std::nullopt;  // a loop of links
}

// A new, exclusively created file beside the one it will replace.
int CreateTemporary(const std::string& folder, const std::string& base, mode_t mode,
                    std::string& tempPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char noise[8] = {};
    if (::getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
      std::uint64_t mix = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull +
                          static_cast<std::uint64_t>(attempt) * 0xBF58476D1CE4E5B9ull +
                          reinterpret_cast<std::uintptr_t>(&mix);
      for (unsigned char& b : noise) {
        b = static_cast<unsigned char>(mix);
        mix = (mix >> 8) | (mix << 56);
      }
    }
    std::string path = folder + "/." + base + ".";
    for (unsigned char b : noise) path += LETTERS[b % (sizeof LETTERS - 1)];
    path += ".tmp";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                    mode);
    if (fd >= 0) {
      tempPath = path;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool WriteAll(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t wrote = ::write(fd, p, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    p += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

OpenedFile PosixFiles::OpenForReading(const std::string& name) {
  auto refused = [](ReadOutcome outcome) { return OpenedFile{outcome, nullptr}; };
  // Only a plain absence is "missing"; any other failure may hide a file.
  auto failed = [] {
    return OpenedFile{errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable,
                      nullptr};
  };
  // Look before opening: opening a device (a serial port, say) can itself
  // change the device.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return refused(ReadOutcome::Missing);
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return failed();
  // The name may have changed hands between the look and the open.
  if (::fstat(fd.get(), &st) != 0) return refused(ReadOutcome::Unreadable);
  if (!S_ISREG(st.st_mode)) return refused(ReadOutcome::Missing);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return refused(ReadOutcome::Unreadable);
  return {ReadOutcome::Opened, std::make_unique<PosixByteSource>(fd.Release())};
}

bool PosixFiles::Replace(const std::string& name, std::string_view content) {
  std::optional<std::string> resolved = ResolveLinks(name);
  if (!resolved) return false;
  const std::string& path = *resolved;
  const std::string folder = FolderOf(path);

  // An existing file must be a regular file this user may write; holding its
  // lock keeps every other reader and writer out until the new one is in place.
  Fd old;
  struct stat oldStat;
  bool exists = ::lstat(path.c_str(), &oldStat) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists) {
    if (!S_ISREG(oldStat.st_mode)) return false;
    old.Reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!old.valid()) return false;
    struct stat opened;
    if (::fstat(old.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != oldStat.st_dev || opened.st_ino != oldStat.st_ino) {
      return false;
    }
    if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) return false;
  }

  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;

  // A new file gets 0666 less the umask from the kernel; a rewritten one is
  // created private and then given the old file's bits.
  std::string tempPath;
  Fd temp(CreateTemporary(folder, BaseNameOf(path), exists ? 0600 : 0666, tempPath));
  if (!temp.valid()) return false;

  bool ok = WriteAll(temp.get(), content);
  if (ok && exists) {
    // Keep the owner when allowed (root rewriting a user's file); the group
    // alone when only that is allowed; neither is a reason to fail.
    if (oldStat.st_uid != ::geteuid() || oldStat.st_gid != ::getegid()) {
      if (::fchown(temp.get(), oldStat.st_uid, oldStat.st_gid) != 0) {
        (void)::fchown(temp.get(), static_cast<uid_t>(-1), oldStat.st_gid);
      }
    }
    ok = ::fchmod(temp.get(), oldStat.st_mode & 07777) == 0;
  }
  ok = ok && ::fsync(temp.get()) == 0;
  ok = temp.Close() && ok;
  ok = ok && ::rename(tempPath.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tempPath.c_str());
    return false;
  }
  // The new name is in place; a failed folder sync cannot undo that, so it
  // does not turn the result into a failure.
  (void)::fsync(dir.get());
  return true;
}

}  // namespace sonvex
