/*
 * Drives the registry calls against a hive store in a fresh temporary folder, so each test starts
 * from an empty store. The fixture points the user and machine store variables at that folder
 * before a test and removes the folder afterwards. The tests cover transactions and file modes,
 * then key and value operations with their error codes, then change notification. They mostly go
 * through the registry calls themselves, but some look at, damage or replace the hive file
 * directly, which is named after its root key.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Mutex.h"
#include "platform/Wait.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kro-regp-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The folders u and m are only named here, not made. The registry creates them on the first
    // change, which is why a test below can check the mode of u.
    setenv("KRO_REGISTRY_USER_DIR", (dir_ + "/u").c_str(), 1);
    setenv("KRO_REGISTRY_MACHINE_DIR", (dir_ + "/m").c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  // A transaction handle selects the transacted call, a null one the plain call. Both open the key
  // if it already exists. A failure is recorded but does not stop the test, and the caller closes
  // the returned key.
  static HKEY Create(HKEY parent, const char16_t* sub, HANDLE tx = nullptr) {
    HKEY k = nullptr;
    LSTATUS st = tx ? RegCreateKeyTransactedW(parent, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr, tx,
                                              nullptr)
                    : RegCreateKeyExW(parent, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    EXPECT_EQ(0, st);
    return k;
  }
  // Reads through a newly opened key outside any transaction, so it sees committed state only. If
  // the open fails, its code is returned and v keeps its former value.
  static LSTATUS ReadDword(const char16_t* sub, const char16_t* name, DWORD& v) {
    HKEY k;
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, sub, 0, KEY_READ, &k);
    if (st) return st;
    // The size goes in as the room in bytes and comes back as the length of the data, so it has to
    // be set before the query.
    DWORD size = 4;
    st = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return st;
  }
  std::string dir_;
};

// Two transactions create the same key: the first is dropped by closing its handle, the second is
// committed. The parent holds v = 1 and the new key v = 2, so the number read back tells which key
// was reached.
TEST_F(Registry, TransactionIsInvisibleUntilCommitAndRollsBackOnClose) {
  HKEY base = Create(HKEY_CURRENT_USER, u"Software\\T");
  DWORD one = 1;
  ASSERT_EQ(0, RegSetValueExW(base, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
  RegCloseKey(base);

  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, tx);
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\T\\New", tx);
  DWORD two = 2;
  ASSERT_EQ(0, RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4));
  // A key opened below a transacted key belongs to the transaction.
  HKEY child;
  // A null subkey name opens the same key again, here with the right to set values only.
  ASSERT_EQ(0, RegOpenKeyExW(k, nullptr, 0, KEY_SET_VALUE, &child));
  ASSERT_EQ(0, RegSetValueExW(child, u"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4));
  RegCloseKey(child);
  DWORD v = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadDword(u"Software\\T\\New", u"v", v));  // readers see the last commit
  ASSERT_TRUE(CloseHandle(tx));  // rolled back
  DWORD size = 4;
  // The key handle outlives its transaction. It must still be closed, but a query through it fails
  // with a code of its own instead of reporting a missing value.
  EXPECT_EQ(ERROR_TRANSACTION_NOT_ACTIVE, RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
  RegCloseKey(k);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadDword(u"Software\\T\\New", u"v", v));

  tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  // The rollback removed the key as well as its values, so it is created again from nothing.
  k = Create(HKEY_CURRENT_USER, u"Software\\T\\New", tx);
  ASSERT_EQ(0, RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4));
  // The thread holding the transaction cannot change the hive outside it.
  HKEY plain = Create(HKEY_CURRENT_USER, u"Software\\T");
  // Opening the existing key outside the transaction is allowed; the conflict is reported when the
  // write is tried.
  EXPECT_EQ(ERROR_TRANSACTIONAL_CONFLICT, RegSetValueExW(plain, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4));
  RegCloseKey(plain);
  ASSERT_TRUE(CommitTransaction(tx));
  EXPECT_FALSE(CommitTransaction(tx));
  EXPECT_EQ(DWORD(ERROR_TRANSACTION_ALREADY_COMMITTED), GetLastError());
  // Closing the handle after a commit undoes nothing: the read below still finds 2.
  CloseHandle(tx);
  RegCloseKey(k);
  EXPECT_EQ(0, ReadDword(u"Software\\T\\New", u"v", v));
  EXPECT_EQ(2u, v);
  // v held 2 from the read before, so the 1 expected next must come from the parent key.
  EXPECT_EQ(0, ReadDword(u"software\\t", u"V", v));  // names compare without case
  EXPECT_EQ(1u, v);

  // The hive is a private file.
  struct stat st;
  ASSERT_EQ(0, stat((dir_ + "/u/HKEY_CURRENT_USER.hive").c_str(), &st));
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir_ + "/u").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(Registry, KeysValuesAndErrors) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\K\\b");
  RegCloseKey(k);
  // Created after b but expected at index 0 below, so enumeration does not follow the order of
  // creation.
  k = Create(HKEY_LOCAL_MACHINE, u"Software\\K\\A");
  RegCloseKey(k);
  HKEY parent;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\K", 0, KEY_READ, &parent));
  WCHAR name[16];
  // On entry len is the room in characters, on return the length of the name without its
  // terminator. It is therefore set back to 16 before each call.
  DWORD len = 16;
  ASSERT_EQ(0, RegEnumKeyExW(parent, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"A"), std::u16string(name, len));
  len = 16;
  ASSERT_EQ(0, RegEnumKeyExW(parent, 1, name, &len, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"b"), std::u16string(name, len));
  len = 16;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(parent, 2, name, &len, nullptr, nullptr, nullptr, nullptr));
  DWORD one = 1;
  // The key was opened with KEY_READ, so the handle lacks the right to set values.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(parent, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\K"));  // has subkeys
  EXPECT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\K\\A"));
  DWORD subkeys = 0;
  // The parent was opened before the deletion, yet it counts only the one subkey left: an open key
  // shows the current state.
  ASSERT_EQ(0, RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, subkeys);
  RegCloseKey(parent);
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(parent));
  HKEY bad;
  // The literal holds two backslashes in a row, which leaves an empty component in the path.
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\\\K", 0, KEY_READ, &bad));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(nullptr, u"x", 0, KEY_READ, &bad));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(HKEY_DYN_DATA, u"x", 0, KEY_READ, &bad));
  DWORD size = 0;
  HKEY sk = Create(HKEY_LOCAL_MACHINE, u"Software\\K\\b");
  const char big[10] = "123456789";
  ASSERT_EQ(0, RegSetValueExW(sk, nullptr, 0, REG_BINARY, reinterpret_cast<const BYTE*>(big), 10));
  BYTE small[4];
  size = 4;
  // Four bytes of room for ten bytes of data: the call fails and size reports the full 10, so a
  // caller can retry with a large enough buffer.
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(sk, u"", nullptr, nullptr, small, &size));
  EXPECT_EQ(10u, size);
  RegCloseKey(sk);

  // A damaged hive is reported, not read as empty.
  std::ofstream(dir_ + "/m/HKEY_LOCAL_MACHINE.hive", std::ios::binary | std::ios::trunc) << "KROREG1";
  // The stream above is a temporary and closes at the end of its statement, so the short file is
  // in place before this open. The error also shows that the open reads the file again although
  // the hive was in use just before.
  EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &bad));
}

// --- change notification -------------------------------------------------------------

bool SetDword(HKEY parent, const char16_t* sub, const char16_t* name, DWORD v) {
  // True only if the key could be opened or created and the value written. The key is closed after
  // a failed write too.
  HKEY k;
  if (RegCreateKeyExW(parent, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return false;
  LSTATUS st = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  RegCloseKey(k);
  return st == 0;
}

TEST_F(Registry, NotificationFiresOnceForAChangeOfTheHive) {
  HKEY watched = Create(HKEY_CURRENT_USER, u"Software\\Watched");
  // An auto-reset event: a successful wait clears it, so a later timeout means that no new signal
  // came.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(0, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE));
  // Waits that should time out are short, since they always run to their end. Waits for a signal
  // may take a minute, which is spent only on failure.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 100));
  // A change of another key of the same hive signals too.
  ASSERT_TRUE(SetDword(HKEY_CURRENT_USER, u"Software\\Other", u"v", 1));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 60000));
  // The registration is spent: the next change signals nothing.
  ASSERT_TRUE(SetDword(HKEY_CURRENT_USER, u"Software\\Watched", u"v", 2));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 200));
  // A change of another hive signals nothing either.
  ASSERT_EQ(0, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE));
  ASSERT_TRUE(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Elsewhere", u"v", 3));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 200));
  // A transaction signals when it commits.
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Watched", tx);
  DWORD v = 4;
  ASSERT_EQ(0, RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
  // The second registration is still armed here: the other hive did not spend it, and the
  // transacted write is not yet visible.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 100));
  ASSERT_TRUE(CommitTransaction(tx));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 60000));
  RegCloseKey(k);
  CloseHandle(tx);
  RegCloseKey(watched);
  CloseHandle(ev);
}

TEST_F(Registry, NotificationSeesAnotherProcessRewriteTheHive) {
  HKEY watched = Create(HKEY_CURRENT_USER, u"Software\\Watched");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(0, RegNotifyChangeKeyValue(watched, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE));
  // Another writer replaces the file by rename, as every change does.
  const std::string hive = dir_ + "/u/HKEY_CURRENT_USER.hive";
  // The copy has the same bytes as the hive, so the signal comes from the replacement of the file
  // and not from different content. A child shell does the work, so no registry call of this
  // process is involved.
  ASSERT_EQ(0, system(("cp '" + hive + "' '" + hive + ".new' && mv '" + hive + ".new' '" + hive + "'").c_str()));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 60000));
  RegCloseKey(watched);
  CloseHandle(ev);
}

TEST_F(Registry, NotificationEndsWithItsKeyAndChecksItsArguments) {
  HKEY watched = Create(HKEY_CURRENT_USER, u"Software\\Watched");
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(0, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE));
  RegCloseKey(watched);
  ASSERT_TRUE(SetDword(HKEY_CURRENT_USER, u"Software\\Watched", u"v", 1));
  // Closing the key ended its registration, so the change just made leaves the event unset.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 200));

  HKEY noNotify = nullptr;
  // Opened without the right to be notified, for the first row of the table.
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Watched", 0, KEY_QUERY_VALUE, &noNotify));
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Watched");
  HANDLE notAnEvent = CreateMutexW(nullptr, FALSE, nullptr);
  // Each row spoils one argument and keeps the others valid, so the expected code belongs to that
  // argument. The mutex is a live handle of the wrong kind.
  struct {
    HKEY key;
    HANDLE event;
    BOOL async;
    LSTATUS expected;
  } cases[] = {
      {noNotify, ev, TRUE, ERROR_ACCESS_DENIED},
      {k, ev, FALSE, ERROR_NOT_SUPPORTED},
      {k, nullptr, TRUE, ERROR_INVALID_HANDLE},
      {k, notAnEvent, TRUE, ERROR_INVALID_HANDLE},
      {reinterpret_cast<HKEY>(uintptr_t(12345)), ev, TRUE, ERROR_INVALID_HANDLE},
  };
  for (auto& c : cases) EXPECT_EQ(c.expected, RegNotifyChangeKeyValue(c.key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, c.event, c.async));
  RegCloseKey(noNotify);
  RegCloseKey(k);
  CloseHandle(notAnEvent);
  CloseHandle(ev);
}

}  // namespace
