// Helpers for tests on the real file system: a fresh folder per test, code
// run in a forked child (as an unprivileged user when the tests run as root),
// and whole-file reads.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace sonvex::testing {

inline constexpr uid_t NOBODY = 65534;

// A new folder under the system temp folder, removed with everything in it.
// It is world-searchable so an unprivileged child can reach files inside.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sonvex_files.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (!path_.empty()) ::chmod(path_.c_str(), 0755);
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Read-only folders left by a test must be opened up before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `folder` the working directory for the life of the guard.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& folder) {
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(folder, ec);
    ok_ = !ec;
  }
  ~WorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path old_;
  bool ok_ = false;
};

// What an object writes to a FILE* (its reported lines), read back whole.
class CapturedLines {
 public:
  CapturedLines() : file_(std::tmpfile()) {}
  ~CapturedLines() {
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  std::FILE* file() const { return file_; }
  std::string Text() const {
    std::string text;
    if (file_ == nullptr || std::fflush(file_) != 0) return text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) text += static_cast<char>(c);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

inline bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::fchmod(fd, mode) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

// The whole content, or nothing when it cannot be read.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t PermissionBits(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `body` in a forked child and gives its exit code (-1 when it did not
// exit normally). The child never returns into the test framework.
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root may write any file, so "not writable by this user" is tested as
// uid/gid 65534. Not root: the test's own user already lacks the rights.
inline constexpr int DROP_FAILED = 99;
inline int RunAsUnprivileged(const std::function<int()>& body) {
  return RunInChild([&]() -> int {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0) return DROP_FAILED;
      if (::setresgid(NOBODY, NOBODY, NOBODY) != 0) return DROP_FAILED;
      if (::setresuid(NOBODY, NOBODY, NOBODY) != 0) return DROP_FAILED;
    }
    return body();
  });
}

// Hands a path to the unprivileged user when running as root.
inline bool GiveToUnprivileged(const std::string& path) {
  return ::geteuid() != 0 || ::chown(path.c_str(), NOBODY, NOBODY) == 0;
}

}  // namespace sonvex::testing
