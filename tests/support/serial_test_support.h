// Real objects for serial tests that need no hardware: a pseudo-terminal and
// a private folder with a plain file in it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvex {

// SetUp opens the master end of a pseudo-terminal and keeps the path of its other end, then makes
// the folder and its first file. MakeFile records each path it creates, and TearDown unlinks those
// so that the folder is empty when rmdir runs.
class PtyAndFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    pty_ = ::ptsname(master_);
    char dir[] = "/tmp/sonvex-serial-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = MakeFile("plain", 0644);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed assertion in SetUp, so master_ may still be
    // -1.
    if (master_ >= 0) ::close(master_);
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string MakeFile(const std::string& name, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The later chmod sets the exact mode: passed to open, 0666 under a umask of 022 would become
    // 0644.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }

  int master_ = -1;
  std::string pty_, dir_, file_;
  std::vector<std::string> files_;
};

}  // namespace sonvex
