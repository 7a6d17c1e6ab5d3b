// Page-cache control for tests of the disk I/O engine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

// Evicts a file's pages from the page cache: its reads then wait for the
// device and run on the platform's I/O engine instead of finishing at once.
inline void DropCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}
