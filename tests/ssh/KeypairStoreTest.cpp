// The keypair store in a registry folder of the test's own: slots plain and
// protected, values that cannot be used, and updates after changes.
#include "ssh/client/keys/KeypairManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/WException.h"
#include "crypto/PersistableSecret.h"
#include "crypto/StrInvalidArgument.h"
#include "crypto/Xe.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Wait.h"
#include "tests/base/RegTestUtil.h"

namespace {

using SshKeys::KeypairData;

// FindResult compares the whole text, so any change of wording shows up as "other: ".
const std::string kInvalidSlot =
    "invalid keypair slot. If this client is being run under a different Windows account than the one that "
    "generated the keypair, export the keypair into a file and use the -keypairFile parameter";

// Keeps the low byte of each character, which is right for ASCII only: U+0141 would come out as
// "A" (0x41).
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (WCHAR c : w) s.push_back(static_cast<char>(c));
  return s;
}

void UseTestBuiltinKey() {
  // Static because only its address is handed over, and the key has to stay valid after this
  // function returns. The length 50 leaves out the terminating zero.
  static CryptLiteralB key("TestBuiltinKeyOfFiftyLettersAndDigits0123456789abc", 50);
  SshKeys::SetBuiltinKeypairKey(&key);
}

// A keypair record of a fresh key, its private key under the built-in key.
std::string Record(const char16_t* alg, const std::u16string& comment) {
  // Each call generates a new key, so two records with the same comment still differ. A test that
  // needs the same bytes twice must keep the string.
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, alg, 0));
  RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
  datavect<unsigned char> stored, blob;
  priv->Store(stored);
  // The public blob is derived from the private key just made, so the two halves of the record
  // belong together.
  xe.CreatePkPubFromPriv(priv.GetRef())->Store(blob);
  KeypairData d;
  d.m_comment = SeqPtr<WCHAR>(comment.data(), comment.size());
  d.m_publicKey = blob;
  // Uses the built-in key in force now, so UseTestBuiltinKey must have run before.
  d.m_privateKey = SshKeys::EncryptDecrypt::Encrypt(SeqPtr<unsigned char>(stored.data(), stored.size()),
                                                    SshKeys::BuiltinKeypairKey(), false);
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  d.EncodeT(ctx, nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// The protected form: byte 2, a word with its top bit set, the record
// sealed for this user.
std::string Protect(const std::string& record) {
  PersistableSecret s(PersistableSecret::CryptProtData, SeqPtr<unsigned char>());
  s.SetSecret(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(record.data()), record.size()));
  PersistableSecret::Context cx;
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  // The last four bytes form the big-endian word 0x80000001, whose top bit marks the protected
  // form.
  const unsigned char head[5] = {2, 0x80, 0, 0, 1};
  EncodeBytesT(ctx, head, 5, nullptr);
  // A failure here is recorded but does not stop the caller, who gets whatever was encoded up to
  // then.
  EXPECT_TRUE(s.ExportAndEncode(ctx, cx).ok);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Creates the store's key if it is missing and otherwise opens it, and replaces a value of the
// same name. A failed ASSERT leaves only this helper, not the test that called it.
void Put(const std::u16string& name, const std::string& data) {
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\Keypairs", 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &k, nullptr));
  ASSERT_EQ(0, RegSetValueExW(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size())));
  RegCloseKey(k);
}

// Opens the store without creating it, so a missing store or a missing value fails the test.
void Delete(const std::u16string& name) {
  HKEY k;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\Keypairs", 0, KEY_ALL_ACCESS, &k));
  ASSERT_EQ(0, RegDeleteValueW(k, name.c_str()));
  RegCloseKey(k);
}

// What Find makes of a slot: the comment of its keypair, or the failure.
std::string FindResult(SshClient::KeypairManager& m, uint32_t slot) {
  // Each outcome gets its own prefix, so one table of strings can tell them apart. The specific
  // exceptions are caught first, as a handler for a base class placed above them would take them
  // too.
  try {
    RefPtr<SshKeys::KeypairToken> t = m.Find(slot);
    return "found " + N(t->GetComment().AsSeq());
  } catch (const StrInvalidArgument& e) {
    return N(e.GetDescription()) == kInvalidSlot ? "invalid slot" : "other: " + N(e.GetDescription());
  } catch (const DecodeErr& e) {
    return "decode error: " + N(e.GetDescription());
  } catch (const WException& e) {
    return "exception: " + N(e.GetDescription());
  }
}

// Follows the order of the map and ends each entry with a space, as in "1=one 3=three ", so the
// expected strings need that last space.
std::string Slots(const SshClient::KeypairManager& m) {
  std::string s;
  for (const auto& [slot, token] : m.GetKeypairs()) s += std::to_string(slot) + "=" + N(token->GetComment().AsSeq()) + " ";
  return s;
}

// A change notification of the test's own on the store, armed after the
// manager's: the watcher sets the events of one change in the order they
// were armed, so once this one is set the manager's is too, and its next
// Update looks at the store.
class StoreWatch {
 public:
  // The event resets itself when a wait succeeds and starts out unset.
  StoreWatch() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    // Only opens the key, so something must have been Put before a watch is built.
    EXPECT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\Keypairs", 0, KEY_NOTIFY, &m_key));
    // Asynchronous, for the values of this key and not its subkeys. One call reports one change,
    // which is why each step needs a new watch.
    EXPECT_EQ(0, RegNotifyChangeKeyValue(m_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE));
  }
  ~StoreWatch() {
    // The key is closed before the event, because closing a key with a pending notification sets
    // its event, which must still exist then.
    RegCloseKey(m_key);
    CloseHandle(m_event);
  }
  // Waits for the notification (the minute is a guard against a hang).
  bool Notified() { return WaitForSingleObject(m_event, 60000) == WAIT_OBJECT_0; }

 private:
  HANDLE m_event;
  HKEY m_key = nullptr;
};

class KeypairStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any record is made, since Record encrypts under this key.
    UseTestBuiltinKey();
    dir_ = regtest::UseFreshRegistry();
    // The folder of the user key that Protect seals under. It lies inside the test's own folder,
    // so TearDown removes it with the rest.
    setenv("KRO_USER_KEY_DIR", (dir_ + "/keys").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KRO_USER_KEY_DIR");
    regtest::RemoveTree(dir_);
  }
  std::string dir_;
};

TEST_F(KeypairStore, SlotsThatCanAndCannotBeRead) {
  const std::string ed = Record(u"ssh-ed25519", u"one");
  Put(u"Keypair_1", ed);
  Put(u"Keypair_7", Record(u"ecdsa-sha2-nistp256", u"seven"));
  // A valid record under a name without a slot number. Like "Key" below, it must not turn up in
  // the map after Update.
  Put(u"Keypair_x", ed);
  Put(u"Key", ed);
  Put(u"Keypair_3", Protect(Record(u"ssh-ed25519", u"three")));
  // Sealed in another account (here: under another user key).
  setenv("KRO_USER_KEY_DIR", (dir_ + "/other-keys").c_str(), 1);
  Put(u"Keypair_4", Protect(Record(u"ssh-ed25519", u"four")));
  // Set back before the manager reads anything, so slot 3 can be opened and slot 4 cannot.
  setenv("KRO_USER_KEY_DIR", (dir_ + "/keys").c_str(), 1);
  std::string cut = Protect(ed);
  // The header stays whole and the sealed part loses its end, which must give a decode error and
  // not "invalid slot".
  cut.resize(cut.size() - 10);
  Put(u"Keypair_5", cut);
  Put(u"Keypair_6", "not a keypair record");
  // The length is given because the literal holds zero bytes: without it the string would end
  // after two bytes and equal slot 9's.
  Put(u"Keypair_8", std::string("\x02\x80\x00\x00\x00\x00\x00\x00\x00", 9));  // an empty secret
  Put(u"Keypair_9", std::string("\x02\x80", 2));

  RefPtr<SshClient::KeypairManager> m(new SshClient::KeypairManager());
  struct {
    uint32_t slot;
    std::string result;
  } finds[] = {
      {1, "found one"},
      {7, "found seven"},
      {3, "found three"},
      {4, "invalid slot"},
      {5, "decode error: "},
      {8, "invalid slot"},
      {9, "decode error: "},
      {2, "invalid slot"},
  };
  for (auto& f : finds) {
    const std::string got = FindResult(m.GetRef(), f.slot);
    // Compares only the beginning, so "decode error: " matches whatever description follows. Slot
    // 2 was never written and must read the same as slots 4 and 8.
    EXPECT_EQ(got.substr(0, f.result.size()), f.result) << "slot " << f.slot << ": " << got;
  }
  EXPECT_NE(FindResult(m.GetRef(), 5).find("SshClient::KeypairManager::Find at PersistableSecret"), std::string::npos)
      << FindResult(m.GetRef(), 5);
  EXPECT_NE(FindResult(m.GetRef(), 6).find("SshClient::KeypairManager::Find"), std::string::npos) << FindResult(m.GetRef(), 6);
  EXPECT_TRUE(m->GetKeypairs().empty());  // Find leaves the map alone

  // The first Update takes in the three usable slots and passes over the unusable ones without
  // throwing.
  EXPECT_TRUE(m->Update(false));
  EXPECT_EQ(Slots(m.GetRef()), "1=one 3=three 7=seven ");
  EXPECT_TRUE(m->GetKeypairs().at(3)->GetVerifiedKeypairPtr()->m_validated);
  EXPECT_FALSE(m->Update(false));
  EXPECT_FALSE(m->Update(true));
  EXPECT_EQ(Slots(m.GetRef()), "1=one 3=three 7=seven ");
}

TEST_F(KeypairStore, UpdatesAfterChanges) {
  const std::string one = Record(u"ssh-ed25519", u"one");
  Put(u"Keypair_1", one);
  Put(u"Keypair_2", Record(u"ssh-ed25519", u"two"));
  RefPtr<SshClient::KeypairManager> m(new SshClient::KeypairManager());
  ASSERT_TRUE(m->Update(false));
  // Nothing is left over from the setup, so what the steps see comes from their own change.
  ASSERT_FALSE(m->Update(false));
  struct {
    const char* what;
    std::function<void()> change;
    // What Update must return for this step. The steps build on each other, so slots gives the
    // whole map after this step and all before it.
    bool changed;
    std::string slots;
  } steps[] = {
      {"delete a slot", [] { Delete(u"Keypair_2"); }, true, "1=one "},
      {"the same bytes again", [&] { Put(u"Keypair_1", one); }, false, "1=one "},
      {"only the comment",
       [&] {
         std::string c = one;
         const size_t at = c.find("one");
         // Both words have three bytes, so the record keeps its size and its key, and only the
         // comment can make Update report a change.
         c.replace(at, 3, "uno");
         Put(u"Keypair_1", c);
       },
       true, "1=uno "},
      {"a new slot", [] { Put(u"Keypair_10", Record(u"ssh-ed25519", u"ten")); }, true, "1=uno 10=ten "},
      {"a value that is no keypair", [] { Put(u"Keypair_11", "junk"); }, false, "1=uno 10=ten "},
      {"the same key protected", [&] { Put(u"Keypair_1", Protect(one)); }, true, "1=one 10=ten "},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Armed before the change, as a notification does not report what happened earlier.
    StoreWatch watch;
    s.change();
    ASSERT_TRUE(watch.Notified());
    EXPECT_EQ(m->Update(false), s.changed);
    EXPECT_EQ(Slots(m.GetRef()), s.slots);
    // One change is reported once: with nothing new in the store the next call returns false.
    EXPECT_FALSE(m->Update(false));
  }
}

}  // namespace
