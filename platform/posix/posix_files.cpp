#include "platform/posix/posix_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace sonvex {
namespace {

constexpr std::size_t READ_CHUNK = 4096;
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

bool SameFile(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Where the system itself found the open file, every link resolved; the name
// as given when /proc cannot say and no link stands there; else nothing.
std::string KernelPath(int fd, const std::string& name, const struct stat& opened) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  ssize_t len = ::readlink(self.c_str(), path.data(), path.size());
  struct stat st;
  if (len > 0 && static_cast<std::size_t>(len) < path.size() && path[0] == '/') {
    path.resize(static_cast<std::size_t>(len));
    if (::lstat(path.c_str(), &st) == 0 && SameFile(st, opened.st_dev, opened.st_ino)) return path;
  }
  if (::lstat(name.c_str(), &st) == 0 && SameFile(st, opened.st_dev, opened.st_ino)) return name;
  return {};
}

// A new, exclusively created file in `dir` beside the one it will replace.
int CreateTemporary(int dir, const std::string& base, mode_t mode, std::string& tempName) {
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
    std::string name = "." + base + ".";
    for (unsigned char b : noise) name += LETTERS[b % (sizeof LETTERS - 1)];
    name += ".tmp";
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd >= 0) {
      tempName = name;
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

// Claims the disk space a file of `size` bytes needs beyond what it has, so
// that a full disk fails here, before a byte of the old content is touched.
// On failure the file keeps its old length.
bool Reserve(int fd, off_t oldSize, std::size_t size) {
  const off_t newSize = static_cast<off_t>(size);
  if (newSize <= oldSize) return true;
  if (::posix_fallocate(fd, oldSize, newSize - oldSize) == 0) return true;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size != oldSize) (void)::ftruncate(fd, oldSize);
  return false;
}

WriteResult Written() { return {WriteOutcome::Written, {}}; }
WriteResult Failed() { return {WriteOutcome::Failed, {}}; }
WriteResult Refused(std::string why) { return {WriteOutcome::Refused, std::move(why)}; }

// The folder, kept open so that every later step meets the same one.
int OpenFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// A new file at `name` where nothing was at the start: never through a
// link, never over anything that has appeared since.
WriteResult CreateNew(const std::string& name, std::string_view content) {
  Fd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) {
    if (errno != EEXIST) return Failed();
    struct stat st;
    const bool seen = ::lstat(name.c_str(), &st) == 0;
    if (seen && S_ISLNK(st.st_mode)) {
      return Refused("no file was read at the start, and a symbolic link stands at its name; it is not followed");
    }
    if (seen && S_ISREG(st.st_mode)) {
      return Refused("no file was read at the start, and a file has appeared at its name since");
    }
    return Refused("no file was read at the start, and something other than a file stands at its name");
  }
  struct stat made;
  bool ok = ::fstat(file.get(), &made) == 0;
  ok = ok && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && Reserve(file.get(), 0, content.size()) &&
       WriteAll(file.get(), content) && ::fsync(file.get()) == 0;
  ok = file.Close() && ok;
  if (!ok) {
    // Only the file this call made goes again.
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0 && SameFile(st, made.st_dev, made.st_ino)) ::unlink(name.c_str());
    return Failed();
  }
  Fd dir(OpenFolder(FolderOf(name)));
  if (dir.valid()) (void)::fsync(dir.get());
  return Written();
}

// For a file that cannot be replaced by another: the old file itself written
// over and cut to the new length, once the space for that length is claimed.
WriteResult RewriteInPlace(Fd& file, const struct stat& old, std::string_view content) {
  if (!Reserve(file.get(), old.st_size, content.size())) return Failed();
  bool ok = WriteAll(file.get(), content) && ::ftruncate(file.get(), static_cast<off_t>(content.size())) == 0 &&
            ::fsync(file.get()) == 0;
  ok = file.Close() && ok;
  return ok ? Written() : Failed();
}

}  // namespace

OpenedFile PosixFiles::OpenForReading(const std::string& name) {
  auto refused = [](ReadOutcome outcome) { return OpenedFile{outcome, nullptr, {}}; };
  // Only a plain absence is "missing"; any other failure may hide a file.
  auto failed = [] {
    return OpenedFile{errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable,
                      nullptr, {}};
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
  FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        KernelPath(fd.get(), name, st)};
  return {ReadOutcome::Opened, std::make_unique<PosixByteSource>(fd.Release()), std::move(identity)};
}

WriteResult PosixFiles::WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                                  std::string_view content) {
  if (!readBefore) return CreateNew(name, content);
  const FileIdentity& id = *readBefore;
  const std::string gone = "the file read at the start is no longer there";
  if (id.path.empty()) return Refused("the place of the file read at the start is not known");
  const std::string base = BaseNameOf(id.path);

  Fd dir(OpenFolder(FolderOf(id.path)));
  if (!dir.valid()) return errno == ENOENT || errno == ENOTDIR ? Refused(gone) : Failed();
  struct stat now;
  if (::fstatat(dir.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Refused(gone) : Failed();
  }
  if (S_ISLNK(now.st_mode)) return Refused("a symbolic link has taken the place of the file read at the start");
  const std::string another = "another file has taken the place of the file read at the start";
  if (!SameFile(now, id.device, id.inode)) return Refused(another);

  // Holding its lock keeps every other reader and writer out until the new
  // content is in place.
  Fd old(::openat(dir.get(), base.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!old.valid()) return Failed();
  struct stat oldStat;
  if (::fstat(old.get(), &oldStat) != 0) return Failed();
  if (!SameFile(oldStat, id.device, id.inode)) return Refused(another);
  if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) return Failed();

  // A rename would part the names of a file with more than one.
  if (oldStat.st_nlink > 1) return RewriteInPlace(old, oldStat, content);
  // Created private, then given the old file's bits.
  std::string tempName;
  Fd temp(CreateTemporary(dir.get(), base, 0600, tempName));
  if (!temp.valid()) return RewriteInPlace(old, oldStat, content);

  bool ok = WriteAll(temp.get(), content);
  // Keep the owner when allowed (root rewriting a user's file); the group
  // alone when only that is allowed; neither is a reason to fail.
  if (ok && (oldStat.st_uid != ::geteuid() || oldStat.st_gid != ::getegid())) {
    if (::fchown(temp.get(), oldStat.st_uid, oldStat.st_gid) != 0) {
      (void)::fchown(temp.get(), static_cast<uid_t>(-1), oldStat.st_gid);
    }
  }
  ok = ok && ::fchmod(temp.get(), oldStat.st_mode & 07777) == 0;
  ok = ok && ::fsync(temp.get()) == 0;
  ok = temp.Close() && ok;
  ok = ok && ::renameat(dir.get(), tempName.c_str(), dir.get(), base.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir.get(), tempName.c_str(), 0);
    return Failed();
  }
  // The new name is in place; a failed folder sync cannot undo that, so it
  // does not turn the result into a failure.
  (void)::fsync(dir.get());
  return Written();
}

std::string PosixFiles::WhereIs(const std::string& name) const {
  if (name.starts_with('/')) return name;
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return name + " in the current folder";
  const std::string folder = here;
  std::free(here);
  return folder + (folder == "/" ? "" : "/") + name;
}

void PosixFiles::Report(const std::string& line) {
  if (reports_ == nullptr) return;
  std::fprintf(reports_, "sonvex: %s\n", line.c_str());
  std::fflush(reports_);
}

}  // namespace sonvex
