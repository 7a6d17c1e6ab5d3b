/*
 * Reads the user's keypairs from numbered registry values and keeps them in a map from slot to
 * token. Find does the real work: it reads one value, unwraps it if its header marks it as
 * protected, and decodes the record. Update lists the value names, turns each into a slot number,
 * calls Find for it, and compares the new map with the previous one to report whether anything
 * changed. A change notification lets an unforced Update return early while the store is
 * untouched.
 */
#include "ssh/client/keys/KeypairManager.h"

#include "crypto/ByteBuffers.h"
#include "crypto/PersistableSecret.h"
#include "crypto/StrInvalidArgument.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "ssh/client/keys/HostKeyManager.h"

namespace SshClient {

namespace {

constexpr const char16_t* kValuePrefix = u"Keypair_";
// Must equal the length of the prefix above, because SlotOfName compares that many characters and
// starts reading digits right after them.
constexpr uint64_t kValuePrefixLength = 8;
constexpr const char16_t* kInvalidSlot =
    u"invalid keypair slot. If this client is being run under a different Windows account than the one that "
    u"generated the keypair, export the keypair into a file and use the -keypairFile parameter";

// Writes the slot in decimal without leading zeros, from digits collected lowest first: 42 is
// gathered as "2", "4" and becomes "Keypair_42". Slot 0 still gets one digit, and ten places hold
// the largest value, 4294967295.
basic_ncstring<WCHAR> SlotName(uint32_t slot) {
  basic_ncstring<WCHAR> name(kValuePrefix);
  WCHAR digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<WCHAR>(u'0' + slot % 10);
    slot /= 10;
  } while (slot);
  while (n) name.push_back(digits[--n]);
  return name;
}

// The slot number of a value name: "Keypair_" and an unsigned decimal
// number, read as swscanf's "%u" reads it (leading blanks and a sign are
// taken, the number wraps modulo 2^32, anything after it is ignored);
// false when no digit follows.
bool SlotOfName(SeqPtr<WCHAR> name, uint32_t& slot) {
  if (name.size() < kValuePrefixLength || !SeqPtr<WCHAR>(name.data(), kValuePrefixLength).Equals(kValuePrefix))
    return false;
  uint64_t i = kValuePrefixLength;
  while (i < name.size() && (name[i] == u' ' || (name[i] >= u'\t' && name[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == u'+' || name[i] == u'-')) negative = name[i++] == u'-';
  if (i >= name.size() || name[i] < u'0' || name[i] > u'9') return false;
  uint32_t v = 0;
  for (; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i) v = v * 10 + static_cast<uint32_t>(name[i] - u'0');
  // Unsigned arithmetic gives the wrap: "Keypair_-1" becomes slot 4294967295, and
  // "Keypair_4294967296" becomes slot 0.
  slot = negative ? 0u - v : v;
  return true;
}

datavect<unsigned char> Encoded(const SshKeys::KeypairToken& t) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  t.EncodeT(ctx, nullptr);
  return out;
}

bool SameKeypair(const SshKeys::Keypair& a, const SshKeys::Keypair& b) {
  return a.m_publicKey == b.m_publicKey && a.m_privateKey == b.m_privateKey &&
         a.m_bPassphraseProtected == b.m_bPassphraseProtected && a.m_dateTime == b.m_dateTime &&
         a.m_comment.AsSeq().Equals(b.m_comment.AsSeq());
}

// Tokens that both hold a loaded keypair are compared field by field. When neither does, their
// encoded records are compared instead. If only one has a keypair, that alone is a difference.
bool Differs(const SshKeys::KeypairToken& now, const SshKeys::KeypairToken& before) {
  const bool a = static_cast<bool>(now.m_keypair), b = static_cast<bool>(before.m_keypair);
  if (a != b) return true;
  if (!a) {
    WipedBytes x, y;
    x.v = Encoded(now);
    y.v = Encoded(before);
    return !(x.v == y.v);
  }
  return !SameKeypair(now.m_keypair.GetRef(), before.m_keypair.GetRef());
}

}  // namespace

KeypairManager::KeypairManager() : m_changeEvent(false, false, nullptr), m_storeKey(KeypairStorePath().AsSeq()) {
  m_storeKey.Create(2, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_NOTIFY, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

KeypairManager::~KeypairManager() = default;

// Reads the registry directly and not the map, so the result is current even if Update has not
// run. A slot without a value throws StrInvalidArgument, while other registry errors pass through
// unchanged.
RefPtr<SshKeys::KeypairToken> KeypairManager::Find(uint32_t slot) {
  WipedBytes value;
  try {
    const basic_ncstring<WCHAR> name = SlotName(slot);
    Pemlib::CRegRead<1> read(m_storeKey.m_key, name.AsSeq(), value.v, REG_BINARY);
  } catch (const Pemlib::RegException& e) {
    if (e.GetError() == ERROR_FILE_NOT_FOUND) throw StrInvalidArgument(kInvalidSlot);
    throw;
  }
  // This context only looks at the start of the value. An unprotected record is decoded again from
  // its first byte further down, since the byte and word read here belong to it.
  StaticDecodeContext header(SeqPtr<unsigned char>(value.v.data(), value.v.size()));
  unsigned char form = 0;
  uint32_t word = 0;
  {
    CallStack f(u"SshClient::KeypairManager::Find at header", nullptr);
    DecodeByteT(header, form, &f);
  }
  {
    CallStack f(u"SshClient::KeypairManager::Find at version", nullptr);
    DecodeWord32T(header, word, &f);
  }
  WipedBytes plain;
  SeqPtr<unsigned char> record(value.v.data(), value.v.size());
  // Both conditions must hold: with form 2, a word of 0x80000001 takes this branch and 0x00000001
  // does not.
  if (form == 2 && (word & 0x80000000u)) {
    // Protected for the current user (a store under another root than the
    // current user's would be protected for the machine).
    PersistableSecret secret(PersistableSecret::CryptProtData, SeqPtr<unsigned char>());
    PersistableSecret::Context cx;
    bool imported = false;
    // Import goes on from where the header context stands, just after the byte and the word.
    if (!secret.DecodeAndImport(header, cx, imported).ok) {
      CallStack f(u"SshClient::KeypairManager::Find at PersistableSecret", nullptr);
      throw DecodeErr(header, &f);
    }
    if (secret.Secret().Empty()) throw StrInvalidArgument(kInvalidSlot);
    secret.Secret().GetPlainFromCrypt(plain.v);
    // The view now points into the decrypted buffer, which therefore has to outlive the decoding
    // below.
    record = SeqPtr<unsigned char>(plain.v.data(), plain.v.size());
  }
  StaticDecodeContext ctx(record);
  CallStack f(u"SshClient::KeypairManager::Find", nullptr);
  return RefPtr<SshKeys::KeypairToken>(new SshKeys::KeypairToken(ctx, &f));
}

bool KeypairManager::Update(bool force) {
  // A signal always leads to a new listing and a new registration. With force and no signal the
  // store is listed as well, but the notification stays armed.
  if (m_loaded && m_notificationArmed) {
    bool signalled = false;
    Pemlib::CEventGet<0> probe(m_changeEvent, signalled);
    if (signalled)
      m_notificationArmed = false;
    else if (!force)
      return false;
  }
  ncvector<Pemlib::RegItem> names;
  Pemlib::CRegList<1> list(m_storeKey.m_key, names, 2);

  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> before;
  // Swapping empties the member map and keeps the old tokens for the comparison without copying
  // them.
  before.swap(m_keypairs);
  for (uint64_t i = 0; i < names.size(); ++i) {
    uint32_t slot = 0;
    if (!SlotOfName(names[i].m_name.AsSeq(), slot)) continue;
    // A slot that is missing, undecodable or protected for another user is
    // left out; so is anything else that fails, whatever the exception.
    try {
      // Find builds the name anew from the number, so "Keypair_07" loads what is stored under
      // "Keypair_7", and several names with one number share an entry. By C++17 rules the right
      // side is evaluated first, so a throwing Find leaves no null entry for the comparison to
      // dereference.
      m_keypairs[slot] = Find(slot);
    } catch (const WException&) {
    } catch (const std::exception&) {
    }
  }
  bool changed = false;
  // This finds added and altered slots only.
  for (auto it = m_keypairs.begin(); it != m_keypairs.end() && !changed; ++it) {
    auto old = before.find(it->first);
    changed = old == before.end() || Differs(it->second.GetRef(), old->second.GetRef());
  }
  m_loaded = true;
  // Armed after the listing: a change made while the store was read is
  // seen by the next forced Update.
  if (!m_notificationArmed &&
      RegNotifyChangeKeyValue(m_storeKey.m_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_changeEvent.Get(), TRUE) ==
          ERROR_SUCCESS)
    m_notificationArmed = true;
  // Comparing sizes catches removals: going from slots 1 and 2 to slot 1 alone passes the loop
  // without a difference, but one entry against two gives true.
  return changed || m_keypairs.size() != before.size();
}

}  // namespace SshClient
