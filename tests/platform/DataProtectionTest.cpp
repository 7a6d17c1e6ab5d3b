// Secrets sealed for a Unix user or for the machine: round trips, tampering,
// key files with wrong modes or links, and another user's secrets.
#include "platform/DataProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "platform/WinError.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/dataprot.XXXXXX";
    path = mkdtemp(t);
    // mkdtemp creates the folder with mode 0700. Others need search permission here so that the
    // second user can reach its own key folder below.
    chmod(path.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Returns an empty vector on failure, with the reason in *error if the caller passed one. The
// output block belongs to the caller, so it is copied and then released with LocalFree.
std::vector<BYTE> Protect(const std::string& text, DWORD flags = 0, DWORD* error = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flags | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (error) *error = GetLastError();
    return {};
  }
  std::vector<BYTE> v(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return v;
}

// {ok, text or the error number}
std::pair<bool, std::string> Unprotect(std::vector<BYTE> blob) {
  // The blob is taken by value because DATA_BLOB wants a pointer to mutable bytes.
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {false, std::to_string(GetLastError())};
  // Built from cbData and not from a terminator, so an empty text comes back as an empty string.
  std::string s(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return {true, s};
}

// The first Protect creates both the folder and the key file, whose modes are then checked. The
// blob from that call serves all the refusals that follow, and the key file is tampered with last
// because the earlier steps need it intact.
TEST(DataProtection, UserScopeRoundTripAndKeyFile) {
  TempDir t;
  const std::string keys = t.path + "/keys";
  setenv("KRO_USER_KEY_DIR", keys.c_str(), 1);
  const std::vector<BYTE> a = Protect("proxy password");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(Unprotect(a), std::make_pair(true, std::string("proxy password")));
  EXPECT_EQ(Unprotect(Protect("")), std::make_pair(true, std::string()));
  EXPECT_NE(Protect("proxy password"), a);  // a fresh nonce every time
  struct stat st;
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((keys + "/user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Any changed byte, a cut blob or a machine-scope header: refused.
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<BYTE> bad = a;
    // Flipping one bit guarantees a changed byte at every position, header included. The ASSERT
    // stops at the first position that fails.
    bad[i] ^= 0x40;
    ASSERT_EQ(Unprotect(bad), std::make_pair(false, std::to_string(ERROR_INVALID_DATA))) << i;
  }
  EXPECT_FALSE(Unprotect(std::vector<BYTE>(a.begin(), a.end() - 1)).first);
  // A key file others can read, or a link in its place, is not used.
  chmod((keys + "/user.key").c_str(), 0644);
  EXPECT_EQ(Unprotect(a), std::make_pair(false, std::to_string(ERROR_ACCESS_DENIED)));
  // The mode is put right again so that the link is the only reason left for the next refusal; the
  // rename keeps the key's content and mode.
  chmod((keys + "/user.key").c_str(), 0600);
  fs::rename(keys + "/user.key", t.path + "/elsewhere.key");
  fs::create_symlink(t.path + "/elsewhere.key", keys + "/user.key");
  EXPECT_EQ(Unprotect(a), std::make_pair(false, std::to_string(ERROR_ACCESS_DENIED)));
  unsetenv("KRO_USER_KEY_DIR");
}

TEST(DataProtection, AnotherUserCannotOpenIt) {
  // Only root can hand a folder to another user and then take on that user's ids.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  TempDir t;
  const std::string rootKeys = t.path + "/root", otherKeys = t.path + "/other";
  // Made in advance, since user 65534 may not create anything in the root-owned parent folder.
  fs::create_directory(otherKeys);
  ASSERT_EQ(chown(otherKeys.c_str(), 65534, 65534), 0);
  chmod(otherKeys.c_str(), 0700);
  setenv("KRO_USER_KEY_DIR", rootKeys.c_str(), 1);
  setenv("KRO_MACHINE_KEY_DIR", (t.path + "/machine").c_str(), 1);
  // Both secrets are sealed before the fork, so the child already holds the blobs in memory.
  const std::vector<BYTE> mine = Protect("root's secret");
  const std::vector<BYTE> machine = Protect("machine secret", CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(Unprotect(machine), std::make_pair(true, std::string("machine secret")));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A failed EXPECT in the child would not reach the parent, so failures are counted and
    // returned as the exit status. At most five can add up, which keeps 100 distinct for a failed
    // change of user.
    int failures = 0;
    // The group goes first, because the right to change it is lost with user id 0. Setting the
    // real, effective and saved ids leaves no way back to root.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    // Its own key folder, or even root's: root's secret does not open.
    setenv("KRO_USER_KEY_DIR", otherKeys.c_str(), 1);
    if (Unprotect(mine).first) ++failures;
    setenv("KRO_USER_KEY_DIR", rootKeys.c_str(), 1);
    if (Unprotect(mine).first) ++failures;
    if (Unprotect(machine).first) ++failures;  // the machine key is root's
    setenv("KRO_USER_KEY_DIR", otherKeys.c_str(), 1);
    std::vector<BYTE> theirs = Protect("nobody's secret");
    if (theirs.empty() || !Unprotect(theirs).first) ++failures;
    if (write(fds[1], theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size())) ++failures;
    // _exit skips destructors; otherwise the child's copy of t would try to delete the folder the
    // parent still uses.
    _exit(failures);
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the child ends
  // without writing.
  close(fds[1]);
  std::vector<BYTE> theirs(4096);
  ssize_t n = read(fds[0], theirs.data(), theirs.size());
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Guards the resize: a -1 from read would convert to a huge size.
  ASSERT_GT(n, 0);
  theirs.resize(n);
  // Root with its own key does not open nobody's secret either.
  EXPECT_EQ(Unprotect(theirs), std::make_pair(false, std::to_string(ERROR_INVALID_DATA)));
  unsetenv("KRO_USER_KEY_DIR");
  unsetenv("KRO_MACHINE_KEY_DIR");
}

}  // namespace
