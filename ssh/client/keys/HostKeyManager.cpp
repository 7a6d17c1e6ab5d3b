/*
 * Keeps accepted host keys as registry values and offers filtered views of them. The value name is
 * computed from host, port and public key, so saving, removing and filtering all meet at the same
 * name without an index. A manager builds its prefix filter in the constructor, opens the store,
 * and fills its token list in Update, guarded by a change notification. Insert and
 * RemoveIfAutoSaved touch only the registry; the list follows at a later Update. The listing
 * functions at the end use a short-lived manager and return copies of the verified keys.
 */
#include "ssh/client/keys/HostKeyManager.h"

#include "base/PathSyntax.h"
#include "base/SafeRegModify.h"
#include "crypto/StrInvalidArgument.h"
#include "crypto/TextEncodings.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace SshClient {

namespace {

constexpr const char16_t* kBasePath = u"HKEY_CURRENT_USER\\SOFTWARE\\Tarvane";
constexpr const char16_t* kValuePrefix = u"HostKey3_";
constexpr const char16_t* kInvalidReference = u"invalid host key reference";
// The stores are always opened in the 32-bit view.
constexpr int kView32 = 2;

basic_ncstring<WCHAR> StorePath(const char16_t* subKey) { return JoinPath(kBasePath, subKey, u"\\"); }

// Collects the hexadecimal digits lowest first and then reverses them. Port 22 is 0x16: the buffer
// gets "6", "1" and the result is "16". The do-while makes port 0 give "0" rather than an empty
// part, and eight places hold any 32-bit value.
basic_ncstring<WCHAR> PortPart(uint32_t port) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  WCHAR buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[port & 0xF];
    port >>= 4;
  } while (port);
  basic_ncstring<WCHAR> out;
  while (n) out.push_back(buf[--n]);
  return out;
}

// The guarded write of an automatically saved host key: creates the value,
// never replaces one.
class RegWriteAsAutoSaved : public Pemlib::CRegWriteNew<datavect<unsigned char>> {
 public:
  uint32_t GetTimeoutMs() override { return 1000; }
  uint32_t GetMinAttempts() override { return 10; }
};

// The guarded removal: deletes the value when its record says it was saved
// automatically.
class RegDeleteIfAutoSaved : public Pemlib::CRegSafeModify<datavect<unsigned char>> {
 public:
  RegDeleteIfAutoSaved(SeqPtr<WCHAR> keyPath, SeqPtr<WCHAR> valueName) : m_keyPath(keyPath), m_valueName(valueName) {}

  SeqPtr<WCHAR> GetKeyPath() override { return m_keyPath.AsSeq(); }
  SeqPtr<WCHAR> GetValueName() override { return m_valueName.AsSeq(); }
  uint32_t GetTimeoutMs() override { return 1000; }
  uint32_t GetMinAttempts() override { return 10; }

  // Only the origin is needed for the decision, and 1 means saved automatically. A record that
  // cannot be decoded answers false, so it is kept rather than deleted on a guess.
  bool HandleModify(datavect<unsigned char>& data) override {
    try {
      StaticDecodeContext ctx(SeqPtr<unsigned char>(data.data(), data.size()));
      CallStack f(u"RemoveIfAutoSaved::HandleModify()", nullptr);
      return SshKeys::HostKeyData::DecodeOrigin(ctx, &f) == 1;
    } catch (const WException&) {
      return false;
    }
  }
  // The decision's "yes" deletes the value.
  void Store(HKEY key, SeqPtr<WCHAR> valueName, const datavect<unsigned char>&, DWORD) override {
    Pemlib::CRegDeleteValue<1> del(key, valueName);
  }

 private:
  basic_ncstring<WCHAR> m_keyPath;
  basic_ncstring<WCHAR> m_valueName;
};

// Date, origin and comment count as well as the key, so a key saved again with a new date is
// reported as a change although its value name stays the same.
bool SameRecord(const SshKeys::HostKeyToken& a, const SshKeys::HostKeyToken& b) {
  return a.GetHost().AsSeq().Equals(b.GetHost().AsSeq()) && a.GetPort() == b.GetPort() &&
         a.GetPublicKeyBlob() == b.GetPublicKeyBlob() && a.GetDateTime() == b.GetDateTime() &&
         a.GetOrigin() == b.GetOrigin() && a.GetComment().AsSeq().Equals(b.GetComment().AsSeq());
}

}  // namespace

basic_ncstring<WCHAR> HostKeyStorePath() { return StorePath(u"HostKeys"); }
basic_ncstring<WCHAR> KeypairStorePath() { return StorePath(u"Keypairs"); }
basic_ncstring<WCHAR> ProxyStorePath() { return StorePath(u"Proxy"); }

// For port 22 the name is "HostKey3_", the host part, "_16_" and the key part. The same host, port
// and key always give the same name, which is how Insert runs into an existing value and
// RemoveIfAutoSaved finds the one to delete. The constructors build their filters from the same
// pieces in the same order, so a change here must be made there too.
basic_ncstring<WCHAR> HostKeyValueName(SeqPtr<WCHAR> hostPart, uint32_t port, SeqPtr<unsigned char> publicKey) {
  basic_ncstring<WCHAR> name(kValuePrefix);
  name.append(hostPart);
  name.push_back(u'_');
  name.append(PortPart(port).AsSeq());
  name.push_back(u'_');
  name.append(Sha256ToBase32(publicKey).AsSeq());
  return name;
}

basic_ncstring<WCHAR> HostKeyValueName(const SshKeys::HostKey& key) {
  const SshKeys::HostKeyData& d = key.m_data;
  return HostKeyValueName(NameToSha256Base32(d.m_host.AsSeq()).AsSeq(), d.m_nPort,
                          SeqPtr<unsigned char>(d.m_publicKey.data(), d.m_publicKey.size()));
}

// --- the manager -------------------------------------------------------------------

HostKeyManager::HostKeyManager()
    : m_filter(kValuePrefix), m_changeEvent(false, false, nullptr), m_storeKey(HostKeyStorePath().AsSeq()) {
  Open();
}

HostKeyManager::HostKeyManager(SeqPtr<WCHAR> hostPart)
    : m_filter(kValuePrefix), m_changeEvent(false, false, nullptr), m_storeKey(HostKeyStorePath().AsSeq()) {
  m_filter.append(hostPart);
  m_filter.push_back(u'_');
  Open();
}

HostKeyManager::HostKeyManager(SeqPtr<WCHAR> hostPart, uint32_t port)
    : m_filter(kValuePrefix), m_changeEvent(false, false, nullptr), m_storeKey(HostKeyStorePath().AsSeq()) {
  m_filter.append(hostPart);
  m_filter.push_back(u'_');
  m_filter.append(PortPart(port).AsSeq());
  // The closing underscore ends the port part. Without it a filter for port 1 would also match
  // port 22, which is written "16".
  m_filter.push_back(u'_');
  Open();
}

HostKeyManager::~HostKeyManager() = default;

void HostKeyManager::Open() {
  // Listing and reading need the query right, Insert's direct write the set right, and
  // RegNotifyChangeKeyValue the notify right.
  m_storeKey.Create(kView32, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_NOTIFY, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

bool HostKeyManager::Update() {
  if (m_loaded && m_notificationArmed) {
    bool signalled = false;
    Pemlib::CEventGet<0> probe(m_changeEvent, signalled);
    if (!signalled) return false;
    // A registry notification fires once per registration, so after a signal it has to be
    // registered again before it can report another change.
    m_notificationArmed = false;
  }
  // Armed before the listing, so that a change made while the list is read
  // fires again. A failure only means the next Update lists again.
  if (!m_notificationArmed &&
      RegNotifyChangeKeyValue(m_storeKey.m_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_changeEvent.Get(), TRUE) ==
          ERROR_SUCCESS)
    m_notificationArmed = true;

  ncvector<Pemlib::RegItem> names;
  Pemlib::CRegList<1> list(m_storeKey.m_key, names, 2);

  // The old tokens are copied before the list is cleared, because the comparison at the end needs
  // both states.
  std::vector<RefPtr<SshKeys::HostKeyToken>> before;
  before.reserve(m_hostKeys.size());
  for (const auto& t : m_hostKeys) before.push_back(RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken(t.GetRef())));
  m_hostKeys.clear();

  const SeqPtr<WCHAR> filter = m_filter.AsSeq();
  for (uint64_t i = 0; i < names.size(); ++i) {
    const SeqPtr<WCHAR> name = names[i].m_name.AsSeq();
    // The length test comes first, since the view built for the comparison spans the filter's full
    // length.
    if (name.size() < filter.size() || !SeqPtr<WCHAR>(name.data(), filter.size()).Equals(filter)) continue;
    // Any process of the user can write here: whatever cannot be read or
    // decoded is passed over, and the listing goes on.
    try {
      // Reading and decoding sit inside the try for each value, so one bad value costs only its
      // own entry. A value deleted since the names were listed is dropped in the same way.
      datavect<unsigned char> bytes;
      Pemlib::CRegRead<1> read(m_storeKey.m_key, name, bytes, REG_BINARY);
      StaticDecodeContext ctx(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
      CallStack f(u"SshClient::HostKeyManager::Update at listing", nullptr);
      m_hostKeys.push_back(RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken(ctx, false, &f)));
    } catch (const WException&) {
    } catch (const std::exception&) {
    }
  }
  m_loaded = true;

  // On the first call the old list is empty, so the result is true exactly when at least one key
  // was loaded; an empty store gives false.
  if (before.size() != m_hostKeys.size()) return true;
  for (size_t i = 0; i < before.size(); ++i)
    if (!SameRecord(before[i].GetRef(), m_hostKeys[i].GetRef())) return true;
  return false;
}

void HostKeyManager::Insert(const SshKeys::HostKey& key) {
  datavect<unsigned char> bytes;
  struct Wipe {
    datavect<unsigned char>& v;
    ~Wipe() { v.clear(); }
  } wipe{bytes};
  {
    BvectEncodeContext ctx(&bytes);
    CallStack f(u"SshClient::HostKeyManager::Insert at host key encode", nullptr);
    key.m_data.EncodeT(ctx, &f);
  }
  const basic_ncstring<WCHAR> name = HostKeyValueName(key);
  // A user's decision overwrites through the key handle already open. Every other origin takes the
  // create-only path below, which opens the store by its path, so an automatic save cannot replace
  // a user's record.
  if (key.m_data.m_origin == 0) {
    Pemlib::CRegWrite<1> write(m_storeKey.m_key, name.AsSeq(), bytes, REG_BINARY);
    return;
  }
  try {
    RegWriteAsAutoSaved w;
    const basic_ncstring<WCHAR> path = HostKeyStorePath();
    w.WriteNew(kView32, path.AsSeq(), name.AsSeq(), bytes);
  } catch (const Pemlib::RegException& e) {
    // Only the "already exists" case becomes an invalid reference; other registry errors keep
    // their own type.
    if (e.GetError() == ERROR_ALREADY_EXISTS) throw StrInvalidArgument(kInvalidReference);
    throw;
  }
}

// The name is rebuilt from the token's host, port and blob, and the origin that decides is the
// stored record's, not the token's. A token listed as auto-saved is therefore refused if the user
// has since saved the same key.
void HostKeyManager::RemoveIfAutoSaved(const SshKeys::HostKeyToken& token) {
  const datavect<unsigned char> blob = token.GetPublicKeyBlob();
  const basic_ncstring<WCHAR> name =
      HostKeyValueName(NameToSha256Base32(token.GetHost().AsSeq()).AsSeq(), token.GetPort(),
                       SeqPtr<unsigned char>(blob.data(), blob.size()));
  const basic_ncstring<WCHAR> path = HostKeyStorePath();
  bool removed = false;
  try {
    RegDeleteIfAutoSaved d(path.AsSeq(), name.AsSeq());
    removed = d.Modify(kView32);
  } catch (const Pemlib::RegException& e) {
    // A missing value leaves the flag false and so ends in the same exception as a user-saved one.
    if (e.GetError() != ERROR_FILE_NOT_FOUND) throw;
  }
  if (!removed) throw StrInvalidArgument(kInvalidReference);
}

// --- listing -----------------------------------------------------------------------

namespace {

// The result of Update is not needed: the managers passed in are new, so this first call always
// reads the store. The keys are copied, so they do not depend on the manager's token list.
std::vector<RefPtr<SshKeys::HostKey>> ListVerified(HostKeyManager& m) {
  m.Update();
  std::vector<RefPtr<SshKeys::HostKey>> out;
  for (const auto& t : m.GetHostKeys())
    if (t->IsVerifiedKey()) out.push_back(RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(t->GetVerifiedKey())));
  return out;
}

}  // namespace

std::vector<RefPtr<SshKeys::HostKey>> ListStoredHostKeys(SeqPtr<WCHAR> hostPart, uint32_t port) {
  RefPtr<HostKeyManager> m(new HostKeyManager(hostPart, port));
  return ListVerified(m.GetRef());
}

std::vector<RefPtr<SshKeys::HostKey>> ListStoredHostKeys(SeqPtr<WCHAR> hostPart) {
  RefPtr<HostKeyManager> m(new HostKeyManager(hostPart));
  return ListVerified(m.GetRef());
}

// Hashes the record's host name into the host part first, so the lookup uses the same form as the
// stored value names.
std::vector<RefPtr<SshKeys::HostKey>> ListStoredHostKeys(const SshKeys::HostKey& key) {
  const basic_ncstring<WCHAR> hostPart = NameToSha256Base32(key.m_data.m_host.AsSeq());
  return ListStoredHostKeys(hostPart.AsSeq(), key.m_data.m_nPort);
}

}  // namespace SshClient
