/*
 * Reads files from disk, with the settings name redirected to the caller's path, and finds the
 * words for why that path would not open.
 */
#include "render/read_only_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/settings_file.h"

namespace sonvex {

OpenedFile ReadOnlyFiles::OpenForReading(const std::string& name) {
  if (name != SETTINGS_FILE_NAME) return posix_.OpenForReading(name);
  OpenedFile opened = posix_.OpenForReading(settingsPath_);
  if (opened.outcome == ReadOutcome::Opened) settingsOpened_ = true;
  return opened;
}

std::string ReadOnlyFiles::WhyUnreadable() const {
  struct stat st;
  if (::stat(settingsPath_.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = ::open(settingsPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  // Reached by elimination: the path exists, is a regular file and has just opened for this user.
  return "held by another program";
}

}  // namespace sonvex
