#include "support/stalling_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

StallingFiles::~StallingFiles() {
  for (int fd : held_) ::close(fd);
}

void StallingFiles::fifoWithWriter(const std::string& path) {
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  // Read-write, so the open needs no reader; close-on-exec, so that only this
  // process holds it.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  held_.push_back(fd);
}

void StallingFiles::linkToTerminal(const std::string& path) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  held_.push_back(master);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* device = ::ptsname(master);
  ASSERT_NE(device, nullptr);
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(device, path.c_str()), 0) << path;
}

}  // namespace test_support
