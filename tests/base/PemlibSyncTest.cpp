#include "base/PemlibSync.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

TEST(PemlibSync, EventsAndWaits) {
  Pemlib::CWait<1> none(0, nullptr, 0, 0);
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), none.m_result);

  Pemlib::CEventCreate<1> ev(false, true, nullptr);
  bool on = true;
  Pemlib::CEventGet<0> g1(ev, on);
  EXPECT_FALSE(on);
  { Pemlib::CEventSet<1> set(ev, true); }
  Pemlib::CEventGet<0> g2(ev, on);
  EXPECT_TRUE(on);
  Pemlib::CEventGet<0> g3(ev, on);  // a manual-reset event stays set
  EXPECT_TRUE(on);

  Pemlib::CEventCreate<1> other(false, false, nullptr);
  HANDLE hs[2] = {other.Get(), ev.Get()};
  Pemlib::CWait<1> w(2, hs, 1000, 0);
  EXPECT_EQ(DWORD(WAIT_OBJECT_0 + 1), w.m_result);
  Pemlib::CWait<1> one(1, hs, 0, 0);
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), one.m_result);

  { Pemlib::CEventSet<1> reset(ev, false); }
  Pemlib::CEventGet<0> g4(ev, on);
  EXPECT_FALSE(on);

  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7777000000000040ull));
  try {
    Pemlib::CWait<1> bad(1, &bogus, 0, 0);
    FAIL();
  } catch (const Pemlib::WaitException& e) {
    EXPECT_EQ("WaitForSingleObjectEx()", N(e.GetOperation()));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), e.GetError());
  }
}

// Flag bit 0 waits for all handles: a time-out while one is unset (the
// other's signal left in place), then all taken at once, an abandoned mutex
// among them reported as a success with its index.
TEST(PemlibSync, WaitForAll) {
  Pemlib::CEventCreate<1> autoEv(true, false, nullptr);
  Pemlib::CEventCreate<1> manual(false, true, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, m);
  HANDLE hs[3] = {autoEv.Get(), manual.Get(), m};
  Pemlib::CWait<1> early(3, hs, 40, 1);
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), early.m_result);
  { Pemlib::CEventSet<1> set(manual, true); }
  std::thread([m] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0)); }).join();  // abandons it
  Pemlib::CWait<1> all(3, hs, 1000, 1);
  EXPECT_EQ(DWORD(WAIT_ABANDONED_0 + 2), all.m_result);
  bool on = true;
  Pemlib::CEventGet<0> g(autoEv, on);
  EXPECT_FALSE(on);  // taken by the wait
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(PemlibSync, SystemNames) {
  char host[256] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  std::string expect(host);
  expect = expect.substr(0, expect.find('.')).substr(0, 15);
  for (char& c : expect) c = static_cast<char>(toupper(c));
  basic_ncstring<WCHAR> name;
  Pemlib::CSysGetComputerName<0> cn(name);
  EXPECT_TRUE(cn.Succeeded());
  EXPECT_EQ(expect, N(name.AsSeq()));
  basic_ncstring<WCHAR> user;
  Pemlib::CSysGetUserName<0> un(user);
  EXPECT_TRUE(un.Succeeded());
  EXPECT_EQ(getpwuid(geteuid())->pw_name, N(user.AsSeq()));
}

// A mutex that another process created and owns: it exists (disposition 2),
// the caller does not own it, and it becomes free when that process ends.
TEST(PemlibSync, NamedMutexAcrossProcesses) {
  char tmpl[] = "/tmp/kro-mutex-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("KRO_MUTEX_DIR", dir.c_str(), 1);
  int ready[2], quit[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(quit));
  pid_t pid = fork();
  if (pid == 0) {
    HANDLE m = CreateMutexW(nullptr, TRUE, u"Local\\KroTestMutex");
    char c = m && GetLastError() == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(quit[0], &c, 1) < 0) _exit(3);
    _exit(0);  // ends while owning it
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  {
    Pemlib::CMutexCreate<1> m(u"Local\\KroTestMutex", true, nullptr);
    EXPECT_EQ(2u, m.m_disposition);
    DWORD err = 0;
    EXPECT_FALSE(plat::TryAcquireMutex(m.Get(), &err));
    EXPECT_FALSE(ReleaseMutex(m.Get()));
    EXPECT_EQ(DWORD(ERROR_NOT_OWNER), GetLastError());
    // Another name is another mutex.
    Pemlib::CMutexCreate<1> other(u"Global\\KroTestMutex", true, nullptr);
    EXPECT_EQ(1u, other.m_disposition);
    EXPECT_TRUE(ReleaseMutex(other.Get()));
    ASSERT_EQ(1, write(quit[1], "q", 1));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(plat::TryAcquireMutex(m.Get(), &err));
    EXPECT_TRUE(plat::TryAcquireMutex(m.Get(), &err));  // the owner may take it again
    EXPECT_TRUE(ReleaseMutex(m.Get()));
    EXPECT_TRUE(ReleaseMutex(m.Get()));
    EXPECT_FALSE(ReleaseMutex(m.Get()));
  }
  // With every handle closed the mutex is gone: the next one is new.
  Pemlib::CMutexCreate<1> again(u"KroTestMutex", false, nullptr);
  EXPECT_EQ(1u, again.m_disposition);
  try {
    Pemlib::CMutexCreate<1> bad(u"Local\\a\\b", false, nullptr);
    FAIL();
  } catch (const Pemlib::MutexException& e) {
    EXPECT_EQ("CreateMutexW()", N(e.GetOperation()));
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
  unsetenv("KRO_MUTEX_DIR");
}

}  // namespace
