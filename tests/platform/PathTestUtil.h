// Helpers for tests that work with real files and paths.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <grp.h>

#include "platform/ModuleText.h"
#include "platform/PathMap.h"

// A fresh folder for one test, removed with everything in it when the
// object goes. It lives under $TMPDIR (else /tmp), or in the folder given,
// and its name is unique.

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "kro-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
    EXPECT_FALSE(m_path.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's POSIX path, or that of a name in it.
  const std::string& Posix() const { return m_path; }
  std::string Posix(const std::string& name) const { return m_path + "/" + name; }
  // The same in Windows form under the process's drive table.
  std::u16string Windows(const std::string& name = "") const {
    return plat::Utf8ToUtf16(plat::WindowsPathOf(name.empty() ? m_path : Posix(name)));
  }

 private:
  std::string m_path;
};

// Makes a folder the current directory while the object lives.
class InDir {
 public:
  explicit InDir(const std::string& dir) : m_old(std::filesystem::current_path()) {
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~InDir() { std::filesystem::current_path(m_old); }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::filesystem::path m_old;
};

// Sets the drive table (KRO_DRIVES) while the object lives; afterwards the
// process has the default table again.
class DrivesSetting {
 public:
  explicit DrivesSetting(const std::string& value) {
    setenv("KRO_DRIVES", value.c_str(), 1);
    plat::ReloadDrives();
  }
  ~DrivesSetting() {
    unsetenv("KRO_DRIVES");
    plat::ReloadDrives();
  }
  DrivesSetting(const DrivesSetting&) = delete;
  DrivesSetting& operator=(const DrivesSetting&) = delete;
};

// The exit code of `body` run in a child process as the user and group
// 65534 (nobody) with only the supplementary groups given: what a user
// without special rights gets. 100 when the ids could not be dropped, -1
// when the child did not end normally.
template <class Body>
int AsNobody(const Body& body, std::initializer_list<gid_t> groups = {}) {
  const std::vector<gid_t> list(groups);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(list.size(), list.data()) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
