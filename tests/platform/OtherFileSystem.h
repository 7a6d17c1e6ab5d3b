// A folder on another file system than the tests' own folders, for moves
// that must copy: a fresh folder in the tmpfs of /dev/shm, removed with
// everything in it when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/platform/PathTestUtil.h"
#include "tests/platform/PeerMissing.h"

class OtherFileSystem {
 public:
  // `near`: a folder of the file system the new one must differ from.
  explicit OtherFileSystem(const std::string& near) {
    struct statfs fs;
    struct stat a, b;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
      m_why = "/dev/shm is no tmpfs";
    else if (access("/dev/shm", W_OK | X_OK) != 0)
      m_why = "no folder can be made in /dev/shm";
    else if (stat(near.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
      m_why = "/dev/shm lies on the file system of " + near;
    else
      m_dir.emplace("/dev/shm");
  }

  // The folder; empty where there is none (Why() says why).
  const std::string& Path() const { return m_dir ? m_dir->Posix() : kNone; }
  const std::string& Why() const { return m_why; }

 private:
  static inline const std::string kNone;
  std::optional<TempDir> m_dir;
  std::string m_why;
};

// Skips the test where the folder is missing, with the reason; fails it
// under CI=true, whose machines have a tmpfs at /dev/shm, as a missing
// peer fails there (a skip would hide a test that never ran).
#define KRO_NEED_OTHER_FILE_SYSTEM(other)                                     \
  do {                                                                        \
    if ((other).Path().empty()) KRO_PEER_MISSING((other).Why());              \
  } while (0)
