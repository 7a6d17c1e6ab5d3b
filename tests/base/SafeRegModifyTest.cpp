#include "base/SafeRegModify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Handle.h"
#include "platform/Wait.h"
#include "tests/base/RegTestUtil.h"

namespace {

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

using Bytes = datavect<unsigned char>;

Bytes B(const std::string& s) { return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

std::string S(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.p_), b.s_); }

// A fresh registry, and named mutexes of the test's own: the guard mutex
// is named after the value alone, and another copy of the test running at
// the same time would otherwise hold the same one.
class SafeRegModify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = regtest::UseFreshRegistry();
    mkdir((dir_ + "/mutex").c_str(), 0700);
    setenv("KRO_MUTEX_DIR", (dir_ + "/mutex").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KRO_MUTEX_DIR");
    regtest::RemoveTree(dir_);
  }
  std::string dir_;
};

// The values of a key, by name.
std::vector<std::string> ValueNames(const char16_t* subKey) {
  std::vector<std::string> out;
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &k)) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[400];
    DWORD len = 400;
    if (RegEnumValueW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr)) break;
    out.push_back(N(SeqPtr<WCHAR>(name, len)));
  }
  RegCloseKey(k);
  return out;
}

TEST_F(SafeRegModify, GuardNameIsStableAndCaseSensitive) {
  basic_ncstring<WCHAR> a, b, c;
  Pemlib::MakeRegGuardName(u"HKLM\\Software\\X", u"Foo", a);
  Pemlib::MakeRegGuardName(u"HKLM\\Software\\X", u"Foo", b);
  Pemlib::MakeRegGuardName(u"HKLM\\Software\\X", u"FOO", c);
  std::string t = N(a.AsSeq());
  const std::string prefix = "Tarvane-Pemlib-CRegSafeModify-Guard-";
  ASSERT_EQ(prefix.size() + 40, t.size());
  EXPECT_EQ(prefix, t.substr(0, prefix.size()));
  for (char ch : t.substr(prefix.size())) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << t;
  EXPECT_EQ(t, N(b.AsSeq()));
  EXPECT_NE(t, N(c.AsSeq()));
  // The digest is SHA-1 over the UTF-16LE units of the path, then the name.
  FILE* f = popen("printf 'H\\0K\\0L\\0M\\0\\\\\\0S\\0o\\0f\\0t\\0w\\0a\\0r\\0e\\0\\\\\\0X\\0F\\0o\\0o\\0' | sha1sum", "r");
  ASSERT_NE(nullptr, f);
  char out[64] = {};
  ASSERT_NE(nullptr, fgets(out, sizeof out, f));
  pclose(f);
  std::string hex(out, 40);
  for (char& ch : hex) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(prefix + hex, t);
}

TEST_F(SafeRegModify, WriteNewCreatesThenRefuses) {
  Pemlib::CRegWriteNew<Bytes> w;
  w.WriteNew(0, u"HKCU\\Software\\Kro\\Keys", u"host1", B("first"));
  EXPECT_TRUE(w.GetKeyPath().empty());
  Bytes got;
  Pemlib::CRegRead<1> r(0, u"HKCU\\Software\\Kro\\Keys", u"host1", got, DWORD(-1));
  EXPECT_EQ("first", S(got));
  EXPECT_EQ(uint32_t(REG_BINARY), r.m_info);
  try {
    w.WriteNew(0, u"HKCU\\Software\\Kro\\Keys", u"HOST1", B("second"));
    FAIL();
  } catch (const Pemlib::RegException& e) {
    EXPECT_EQ(183u, e.GetError());
    EXPECT_EQ(0u, N(e.GetDescription()).find("RegSetValueEx() failed: Windows error 183: ")) << N(e.GetDescription());
  }
  Pemlib::CRegRead<1> r2(0, u"HKCU\\Software\\Kro\\Keys", u"host1", got, DWORD(-1));
  EXPECT_EQ("first", S(got));
  // No lock value is left behind.
  EXPECT_EQ(std::vector<std::string>{"host1"}, ValueNames(u"Software\\Kro\\Keys"));
}

// A modification that declines leaves neither the value nor a lock value.
TEST_F(SafeRegModify, DeclinedModificationLeavesNothing) {
  struct Decline : Pemlib::CRegSafeModify<Bytes> {
    SeqPtr<WCHAR> GetKeyPath() override { return u"HKCU\\Software\\Kro"; }
    SeqPtr<WCHAR> GetValueName() override { return u"v"; }
    bool HandleModify(Bytes& d) override {
      d = B("never");
      return false;
    }
    void Read(HKEY, SeqPtr<WCHAR>, Bytes&, DWORD&) override {}
  } m;
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  RegCloseKey(k);
  EXPECT_FALSE(m.Modify(0));
  EXPECT_TRUE(ValueNames(u"Software\\Kro").empty());
}

// The stored value keeps the type it was read with: a string stays a string.
TEST_F(SafeRegModify, StoreKeepsTheValueType) {
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  const char16_t text[] = u"abc";
  ASSERT_EQ(0, RegSetValueExW(k, u"name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text));
  RegCloseKey(k);
  struct Upper : Pemlib::CRegSafeModify<Bytes> {
    SeqPtr<WCHAR> GetKeyPath() override { return u"HKCU\\Software\\Kro"; }
    SeqPtr<WCHAR> GetValueName() override { return u"name"; }
    bool HandleModify(Bytes& d) override {
      for (uint64_t i = 0; i < d.size(); i += 2)
        if (d[i] >= 'a' && d[i] <= 'z') d[i] = static_cast<unsigned char>(d[i] - 32);
      return true;
    }
  } m;
  EXPECT_TRUE(m.Modify(0));
  basic_ncstring<WCHAR> s;
  Pemlib::CRegRead<0> r(0, u"HKCU\\Software\\Kro", u"name", s, false);
  ASSERT_TRUE(r.Succeeded()) << N(r.GetFailureText());
  EXPECT_EQ("ABC", N(s.AsSeq()));
  EXPECT_EQ(uint32_t(REG_SZ), r.m_info);
}

TEST_F(SafeRegModify, RetryRules) {
  struct Plain : Pemlib::CRegSafeModify<Bytes> {
    SeqPtr<WCHAR> GetKeyPath() override { return u"HKCU\\Software\\Kro"; }
    SeqPtr<WCHAR> GetValueName() override { return u"v"; }
    bool HandleModify(Bytes&) override { return true; }
  } p;
  EXPECT_NO_THROW(p.CheckRetry(9, 999999));   // fewer than the minimum attempts
  EXPECT_NO_THROW(p.CheckRetry(10, 4999));    // within the time
  EXPECT_THROW(p.CheckRetry(10, 5000), Pemlib::TransactionAborted);
  EXPECT_EQ(4000u, p.GetMutexWait(1000));
  EXPECT_THROW(p.GetMutexWait(5000), Pemlib::MutexAcquireTimeout);
  try {
    p.CheckRetry(11, 6000);
    ADD_FAILURE() << "no throw";
  } catch (const Pemlib::TransactionAborted& e) {
    EXPECT_EQ("Unable to complete the transaction.", N(e.GetDescription()));
  }

  // A store that reports the transaction gone (another writer won) makes
  // Modify try again; the attempts are counted into CheckRetry.
  struct Conflicting : Pemlib::CRegSafeModify<Bytes> {
    int conflicts = 11;
    std::vector<uint32_t> seen;
    SeqPtr<WCHAR> GetKeyPath() override { return u"HKCU\\Software\\Kro"; }
    SeqPtr<WCHAR> GetValueName() override { return u"v"; }
    bool HandleModify(Bytes& d) override {
      d = B("x");
      return true;
    }
    void Read(HKEY, SeqPtr<WCHAR>, Bytes&, DWORD&) override {}
    void Store(HKEY key, SeqPtr<WCHAR> name, const Bytes& data, DWORD type) override {
      if (conflicts-- > 0) {
        struct Gone : Pemlib::CWinApiBase<1> {
          Gone() { SetFailure(ERROR_TRANSACTION_NOT_ACTIVE, u"RegSetValueExW()"); }
        };
        throw Pemlib::RegException(Gone());
      }
      Pemlib::CRegSafeModify<Bytes>::Store(key, name, data, type);
    }
    void CheckRetry(uint32_t failed, DWORD elapsed) override {
      seen.push_back(failed);
      Pemlib::CRegSafeModify<Bytes>::CheckRetry(failed, elapsed);
    }
  } c;
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  RegCloseKey(k);
  EXPECT_TRUE(c.Modify(0));  // the twelfth attempt succeeds
  ASSERT_EQ(11u, c.seen.size());
  EXPECT_EQ(10u, c.seen.back());
  EXPECT_EQ(std::vector<std::string>{"v"}, ValueNames(u"Software\\Kro"));
}

// What another thread finds the named mutex: WAIT_OBJECT_0 (free; taken
// and given back), WAIT_ABANDONED_0 (its last owner never released it) or
// WAIT_TIMEOUT (held).
DWORD NamedMutexOnAnotherThread(const std::u16string& name) {
  DWORD r = WAIT_FAILED;
  std::thread([&] {
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!m) return;
    r = WaitForSingleObject(m, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) ReleaseMutex(m);
    CloseHandle(m);
  }).join();
  return r;
}

// Under the mutex guard an attempt holds "Local\" and the guard name while
// it modifies, and gives the mutex up at its end; a writer that finds it
// held waits while GetMutexWait allows and gives up with
// MutexAcquireTimeout once GetTimeoutMs has passed.
TEST_F(SafeRegModify, MutexGuardIsHeldForTheAttemptAndWaitedFor) {
  struct Writer : Pemlib::CRegSafeModify<Bytes> {
    std::u16string mutexName;
    uint32_t timeoutMs = 5000;
    DWORD seenDuringModify = 0;
    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by the first mutex wait
    ~Writer() override { CloseHandle(waiting); }
    SeqPtr<WCHAR> GetKeyPath() override { return u"HKCU\\Software\\KroGuard"; }
    SeqPtr<WCHAR> GetValueName() override { return u"v"; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    DWORD GetMutexWait(DWORD elapsed) override {
      SetEvent(waiting);
      return Pemlib::CRegSafeModify<Bytes>::GetMutexWait(elapsed);
    }
    void Read(HKEY, SeqPtr<WCHAR>, Bytes&, DWORD&) override {}
    bool HandleModify(Bytes& d) override {
      seenDuringModify = NamedMutexOnAnotherThread(mutexName);
      d = B("x");
      return true;
    }
  } w;
  basic_ncstring<WCHAR> guard;
  w.GetGuardName(guard);
  w.mutexName = u"Local\\" + std::u16string(guard.AsSeq().data(), guard.AsSeq().size());
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\KroGuard", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                               nullptr));
  RegCloseKey(k);
  using Guard = Pemlib::CRegSafeModify<Bytes>::Guard;

  // A handle kept open here keeps the mutex in being across the attempt, so
  // that one left owned would be found abandoned.
  HANDLE keep = CreateMutexW(nullptr, FALSE, w.mutexName.c_str());
  ASSERT_NE(nullptr, keep);
  EXPECT_TRUE(w.ModifyUnder(0, Guard::Mutex));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), w.seenDuringModify);                       // held while modifying
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), NamedMutexOnAnotherThread(w.mutexName));  // released after
  CloseHandle(keep);
  EXPECT_EQ(std::vector<std::string>{"v"}, ValueNames(u"Software\\KroGuard"));  // no lock value

  // Another writer holds the mutex: a short time-out gives up, the value
  // untouched; a release while the attempt waits lets it through.
  std::atomic<int> step{0};
  std::thread holder([&] {
    HANDLE m = CreateMutexW(nullptr, TRUE, w.mutexName.c_str());
    step = 1;
    while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WaitForSingleObject(w.waiting, 10000);
    ReleaseMutex(m);
    CloseHandle(m);
  });
  while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w.timeoutMs = 50;
  EXPECT_THROW(w.ModifyUnder(0, Guard::Mutex), Pemlib::MutexAcquireTimeout);
  ResetEvent(w.waiting);
  w.timeoutMs = 10000;
  step = 2;
  EXPECT_TRUE(w.ModifyUnder(0, Guard::Mutex));
  holder.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), NamedMutexOnAnotherThread(w.mutexName));
}

// Two processes race one new value: exactly one stores it, the other is
// refused with 183.
TEST_F(SafeRegModify, TwoProcessesRaceOneWriteNew) {
  for (int round = 0; round < 4; ++round) {
    std::string role = "race" + std::to_string(round);
    pid_t a = regtest::StartChild("SafeRegModifyChild.WriteNew", role + ":A");
    pid_t b = regtest::StartChild("SafeRegModifyChild.WriteNew", role + ":B");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int ra = regtest::WaitChild(a), rb = regtest::WaitChild(b);
    ASSERT_TRUE((ra == 0 && rb == 3) || (ra == 3 && rb == 0)) << ra << " " << rb;
    Bytes got;
    std::u16string name(role.begin(), role.end());
    Pemlib::CRegRead<1> r(0, u"HKCU\\Software\\Kro\\Race", SeqPtr<WCHAR>(name.data(), name.size()), got, DWORD(-1));
    EXPECT_EQ(ra == 0 ? "A" : "B", S(got));
  }
  EXPECT_EQ(4u, ValueNames(u"Software\\Kro\\Race").size());  // no lock value left
}

// Three processes increment one counter many times: no update is lost.
TEST_F(SafeRegModify, ConcurrentIncrementsLoseNothing) {
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; ++i) kids.push_back(regtest::StartChild("SafeRegModifyChild.Increment", "inc"));
  for (pid_t p : kids) EXPECT_EQ(0, regtest::WaitChild(p));
  Bytes got;
  Pemlib::CRegRead<1> r(0, u"HKCU\\Software\\Kro", u"Counter", got, DWORD(-1));
  ASSERT_EQ(4u, got.size());
  uint32_t v;
  std::memcpy(&v, got.data(), 4);
  EXPECT_EQ(3u * 15u, v);
}

TEST(SafeRegModifyChild, WriteNew) {
  const char* role = regtest::ChildRole();
  if (!role) GTEST_SKIP() << "runs as a child process only";
  std::string r(role);
  std::string value = r.substr(0, r.find(':')), data = r.substr(r.find(':') + 1);
  std::u16string name(value.begin(), value.end());
  try {
    Pemlib::CRegWriteNew<Bytes> w;
    w.WriteNew(0, u"HKCU\\Software\\Kro\\Race", SeqPtr<WCHAR>(name.data(), name.size()), B(data));
    _exit(0);
  } catch (const Pemlib::RegException& e) {
    _exit(e.GetError() == 183 ? 3 : 4);
  } catch (...) {
    _exit(5);
  }
}

TEST(SafeRegModifyChild, Increment) {
  if (!regtest::ChildRole()) GTEST_SKIP() << "runs as a child process only";
  struct Inc : Pemlib::CRegSafeModify<Bytes> {
    SeqPtr<WCHAR> GetKeyPath() override { return u"HKCU\\Software\\Kro"; }
    SeqPtr<WCHAR> GetValueName() override { return u"Counter"; }
    HKEY OpenKey(int view, SeqPtr<WCHAR> path, HANDLE tx) override {
      Pemlib::CRegCreate<1> k(path);
      k.Create(view, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, 0, tx);
      return k.Detach();
    }
    void Read(HKEY key, SeqPtr<WCHAR> name, Bytes& d, DWORD& type) override {
      try {
        Pemlib::CRegSafeModify<Bytes>::Read(key, name, d, type);
      } catch (const Pemlib::RegException& e) {
        if (e.GetError() != 2) throw;
        d = B(std::string(4, '\0'));
      }
    }
    bool HandleModify(Bytes& d) override {
      uint32_t v;
      std::memcpy(&v, d.data(), 4);
      ++v;
      std::memcpy(d.data(), &v, 4);
      return true;
    }
  } inc;
  try {
    for (int i = 0; i < 15; ++i)
      if (!inc.Modify(0)) _exit(6);
  } catch (...) {
    _exit(7);
  }
  _exit(0);
}

}  // namespace

namespace {

// Whether another thread finds the mutex free (it takes and gives it back).
bool FreeForAnotherThread(HANDLE m) {
  bool free = false;
  std::thread t([&] {
    free = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
    if (free) ReleaseMutex(m);
  });
  t.join();
  return free;
}

TEST(AutoMutexRelease, EndingTwiceReleasesOnceAndKeepsTheLastError) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_FALSE(FreeForAnotherThread(m));
  {
    Pemlib::AutoMutexRelease g(true, m);
    SetLastError(1234);
    g.End();
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(g.m_mutex, nullptr);
    EXPECT_TRUE(g.m_owned);
    EXPECT_TRUE(FreeForAnotherThread(m));
    // Owned again by this thread: the second end (and the destructor's)
    // must not give it up.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    g.End();
  }
  EXPECT_FALSE(FreeForAnotherThread(m));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(AutoMutexRelease, AFailedReleaseKeepsTheHandleAndTheLastError) {
  // Not owned by this thread: ReleaseMutex fails with ERROR_NOT_OWNER,
  // which the guard must not leave behind.
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  Pemlib::AutoMutexRelease g(true, m);
  SetLastError(77);
  g.End();
  EXPECT_EQ(GetLastError(), 77u);
  EXPECT_EQ(g.m_mutex, m);
  g.m_owned = false;
  CloseHandle(m);
}

TEST(AutoMutexRelease, NothingHappensWithoutAMutexOrWhenNotOwned) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  struct {
    bool owned;
    HANDLE h;
  } cases[] = {{true, INVALID_HANDLE_VALUE}, {true, nullptr}, {false, m}};
  for (auto& c : cases) {
    SetLastError(5);
    {
      Pemlib::AutoMutexRelease g(c.owned, c.h);
      g.End();
      EXPECT_EQ(g.m_mutex, c.h);
    }
    EXPECT_EQ(GetLastError(), 5u);
  }
  EXPECT_FALSE(FreeForAnotherThread(m));  // the unowned guard left it held
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(AutoMutexRelease, ReleasesOnTheWayOutOfAnException) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  try {
    Pemlib::AutoMutexRelease g(true, m);
    SetLastError(9);
    throw std::runtime_error("attempt failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(GetLastError(), 9u);
  EXPECT_TRUE(FreeForAnotherThread(m));
  CloseHandle(m);
}

}  // namespace
