#include "platform/posix/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

constexpr std::size_t NOISE_LETTERS = 8;
constexpr char TEMP_END[] = ".tmp";

// ".<base>.<8 letters>.tmp": a fresh name for a temporary file beside `base`.
std::string TemporaryName(const std::string& base, int attempt) {
  unsigned char noise[NOISE_LETTERS] = {};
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
  return name + TEMP_END;
}

// Whether `entry` is a name TemporaryName gives for `base`.
bool IsTemporaryName(std::string_view entry, std::string_view base) {
  const std::size_t end = sizeof TEMP_END - 1;
  if (entry.size() != 2 + base.size() + NOISE_LETTERS + end) return false;
  if (entry[0] != '.' || entry.substr(1, base.size()) != base || entry[1 + base.size()] != '.') return false;
  if (entry.substr(entry.size() - end) != TEMP_END) return false;
  const std::string_view noise = entry.substr(2 + base.size(), NOISE_LETTERS);
  return std::all_of(noise.begin(), noise.end(), [](char c) {
    return std::strchr(LETTERS, c) != nullptr && c != '\0';
  });
}

// A new, exclusively created file in `dir` beside the one it will replace.
int CreateTemporary(int dir, const std::string& base, mode_t mode, std::string& tempName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName(base, attempt);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd >= 0) {
      tempName = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// A file in `dir` with no name, where the file system has them and /proc can
// later give it one: a crash while it is written leaves nothing behind.
int CreateUnnamed(int dir, mode_t mode) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives a complete unnamed file a fresh temporary name in `dir`.
bool NameUnnamed(int fd, int dir, const std::string& base, std::string& tempName) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName(base, attempt);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tempName = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Temporary files of ours that a killed run left beside `path`: owned by this
// user, one name, and not locked, which the file being written always is.
void RemoveStaleTemporaries(const std::string& path) {
  Fd dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::string base = BaseNameOf(path);
  std::vector<std::string> names;
  if (DIR* list = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(list))
      if (IsTemporaryName(entry->d_name, base)) names.emplace_back(entry->d_name);
    ::closedir(list);
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1) {
      continue;
    }
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | flags));
    if (!fd.valid()) fd.Reset(::openat(dir.get(), name.c_str(), O_WRONLY | flags));
    struct stat opened;
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !SameFile(opened, st.st_dev, st.st_ino)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a write under way
    struct stat again;
    if (::fstatat(dir.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(again, st.st_dev, st.st_ino)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
}

// Where resolving `name` meets a symbolic link that the kernel's protection
// (fs.protected_symlinks) refuses to follow: one in a sticky folder that
// everyone may write, owned neither by this user nor by the folder's owner.
// The rule holds here whether that protection is on or not. Gives the link,
// as reached from `name`, or nothing. `found` is set to what the name leads
// to, when it leads to something.
std::optional<std::string> ForeignLinkOnTheWay(const std::string& name, std::optional<struct stat>& found) {
  found.reset();
  auto split = [](const std::string& path) {
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
      std::size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      if (slash > at) parts.emplace_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    return parts;
  };
  std::deque<std::string> left = split(name);
  std::string reached = name.starts_with('/') ? "" : ".";
  Fd dir(::open(name.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int links = 0;
  while (dir.valid() && !left.empty()) {
    const std::string part = left.front();
    left.pop_front();
    if (part == ".") continue;
    struct stat st;
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      struct stat folder;
      if (::fstat(dir.get(), &folder) != 0) return std::nullopt;
      const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
      if (shared && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) return reached + "/" + part;
      if (++links > 40) return std::nullopt;  // the kernel's own limit
      std::string target(PATH_MAX, '\0');
      const ssize_t len = ::readlinkat(dir.get(), part.c_str(), target.data(), target.size());
      if (len <= 0 || static_cast<std::size_t>(len) >= target.size()) return std::nullopt;
      target.resize(static_cast<std::size_t>(len));
      std::deque<std::string> more = split(target);
      left.insert(left.begin(), more.begin(), more.end());
      if (target.starts_with('/')) {
        dir.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        reached.clear();
      }
      continue;
    }
    reached += "/" + part;
    if (left.empty()) {
      found = st;
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    dir.Reset(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dir.valid() && left.empty()) {
    struct stat st;
    if (::fstat(dir.get(), &st) == 0) found = st;
  }
  return std::nullopt;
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

bool WriteAllAt(int fd, std::string_view content, off_t at) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t wrote = ::pwrite(fd, p, left, at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    p += wrote;
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Makes room for `content` in a file of `oldSize` bytes, so that a full disk
// or a size limit fails here, before a byte of the old content is touched:
// the space is claimed without changing the length where the file system
// can, then the part beyond the old end is written. Every byte the file
// holds is the old content's or the new content's at that place, never
// anything else. On failure the file keeps its old length and content.
bool MakeRoom(int fd, off_t oldSize, std::string_view content) {
  const off_t newSize = static_cast<off_t>(content.size());
  if (newSize <= oldSize) return true;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, oldSize, newSize - oldSize) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return false;
  }
  if (WriteAllAt(fd, content.substr(static_cast<std::size_t>(oldSize)), oldSize)) return true;
  const int error = errno;
  (void)::ftruncate(fd, oldSize);
  errno = error;
  return false;
}

WriteResult Written() { return {WriteOutcome::Written, {}}; }
// The system's own words for what failed.
WriteResult Failed(int error = errno) {
  return {WriteOutcome::Failed, error != 0 ? std::strerror(error) : "the system refused it"};
}
WriteResult Refused(std::string why) { return {WriteOutcome::Refused, std::move(why)}; }

// The folder, kept open so that every later step meets the same one.
int OpenFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// What stands at `name` where a new file was to be made.
WriteResult AppearedAt(const std::string& name) {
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

// A new file at `name` where nothing was at the start: never through a
// link, never over anything that has appeared since.
WriteResult CreateNew(const std::string& name, std::string_view content) {
  // Written whole with no name first, then linked in: a kill leaves no file
  // rather than part of one, and the link, like O_EXCL, never replaces
  // anything that appeared meanwhile.
  {
    Fd dir(OpenFolder(FolderOf(name)));
    Fd unnamed(dir.valid() ? CreateUnnamed(dir.get(), 0666) : -1);
    if (unnamed.valid()) {
      const bool ok = ::flock(unnamed.get(), LOCK_EX | LOCK_NB) == 0 && MakeRoom(unnamed.get(), 0, content) &&
                      ::fsync(unnamed.get()) == 0;
      if (!ok) return Failed();
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir.get(), BaseNameOf(name).c_str(), AT_SYMLINK_FOLLOW) == 0) {
        (void)::fsync(dir.get());
        return unnamed.Close() ? Written() : Failed();
      }
      if (errno == EEXIST) return AppearedAt(name);
      // Any other refusal of the link: the named way below.
    }
  }
  Fd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) {
    if (errno != EEXIST) return Failed();
    return AppearedAt(name);
  }
  struct stat made;
  bool ok = ::fstat(file.get(), &made) == 0;
  ok = ok && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && MakeRoom(file.get(), 0, content) &&
       ::fsync(file.get()) == 0;
  int error = errno;
  if (!file.Close() && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    // Only the file this call made goes again.
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0 && SameFile(st, made.st_dev, made.st_ino)) ::unlink(name.c_str());
    return Failed(error);
  }
  Fd dir(OpenFolder(FolderOf(name)));
  if (dir.valid()) (void)::fsync(dir.get());
  return Written();
}

// For a file that cannot be replaced by another: the old file itself written
// over and cut to the new length, once the room for that length is made.
WriteResult RewriteInPlace(Fd& file, const struct stat& old, std::string_view content) {
  if (!MakeRoom(file.get(), old.st_size, content)) return Failed();
  const std::size_t over = std::min(static_cast<std::size_t>(old.st_size), content.size());
  bool ok = WriteAllAt(file.get(), content.substr(0, over), 0) &&
            ::ftruncate(file.get(), static_cast<off_t>(content.size())) == 0 && ::fsync(file.get()) == 0;
  const int error = errno;
  if (!file.Close()) return Failed();
  return ok ? Written() : Failed(error);
}

}  // namespace

OpenedFile PosixFiles::OpenForReading(const std::string& name) {
  auto refused = [](ReadOutcome outcome) { return OpenedFile{outcome, nullptr, {}}; };
  // Only a plain absence is "missing"; any other failure may hide a file.
  auto failed = [] {
    return OpenedFile{errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable,
                      nullptr, {}};
  };
  // A link another user planted where everyone may write is not followed.
  std::optional<struct stat> walked;
  auto foreign = [&](const std::string& link) {
    Report(name + " not read: the symbolic link " + link +
           " stands in a folder everyone may write and belongs to another user; it is not followed, the "
           "defaults apply and nothing is written");
    return refused(ReadOutcome::Unreadable);
  };
  if (std::optional<std::string> link = ForeignLinkOnTheWay(name, walked)) return foreign(*link);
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
  // The open went the way that was checked, and the way has not changed.
  if (std::optional<std::string> link = ForeignLinkOnTheWay(name, walked)) return foreign(*link);
  if (!walked || !SameFile(*walked, st.st_dev, st.st_ino)) return refused(ReadOutcome::Unreadable);
  FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        KernelPath(fd.get(), name, st)};
  if (writes_ && !identity.path.empty()) RemoveStaleTemporaries(identity.path);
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
  if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? WriteResult{WriteOutcome::Failed, "another program holds the file"} : Failed();
  }

  // A rename would part the names of a file with more than one.
  if (oldStat.st_nlink > 1) return RewriteInPlace(old, oldStat, content);
  // Created private, then given the old file's bits; without a name until it
  // is complete where the file system allows, so that a crash leaves nothing,
  // and locked, so that a later start tells a write under way from a killed
  // one's leftover.
  std::string tempName;
  Fd temp(CreateUnnamed(dir.get(), 0600));
  const bool unnamed = temp.valid();
  if (!unnamed) temp.Reset(CreateTemporary(dir.get(), base, 0600, tempName));
  if (!temp.valid()) return RewriteInPlace(old, oldStat, content);

  bool ok = ::flock(temp.get(), LOCK_EX | LOCK_NB) == 0 && WriteAll(temp.get(), content);
  // Keep the owner when allowed (root rewriting a user's file); the group
  // alone when only that is allowed; neither is a reason to fail.
  if (ok && (oldStat.st_uid != ::geteuid() || oldStat.st_gid != ::getegid())) {
    if (::fchown(temp.get(), oldStat.st_uid, oldStat.st_gid) != 0) {
      (void)::fchown(temp.get(), static_cast<uid_t>(-1), oldStat.st_gid);
    }
  }
  ok = ok && ::fchmod(temp.get(), oldStat.st_mode & 07777) == 0;
  ok = ok && ::fsync(temp.get()) == 0;
  ok = ok && (!unnamed || NameUnnamed(temp.get(), dir.get(), base, tempName));
  int error = ok ? 0 : errno;
  if (!temp.Close() && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::renameat(dir.get(), tempName.c_str(), dir.get(), base.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    if (!tempName.empty()) ::unlinkat(dir.get(), tempName.c_str(), 0);
    return Failed(error);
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
