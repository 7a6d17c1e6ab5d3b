/*
 * Reads and writes remembered host keys and fingerprint records, and answers questions about
 * whichever kind a token holds. HostKeyData and KeyFingerprint turn their fields into bytes and
 * back in one fixed order; HostKey adds a check of the public key to the record. The HostKeyToken
 * constructor first tries a record as a checked host key and, if the module refuses the key, reads
 * the same bytes again as an unknown one. The getters go through Info and Data to find the held
 * object.
 */
#include "crypto/HostKeyToken.h"

#include "base/NumCast.h"
#include "base/RateText.h"
#include "base/WException.h"
#include "crypto/ByteBuffers.h"
#include "crypto/FingerprintEncoders.h"
#include "crypto/Xe.h"
#include "framework/CodecPrimitives.h"

namespace SshKeys {

namespace {

[[noreturn]] void Fail(DecodeContext& ctx, const char16_t* text, const CallStack* cs) {
  AddCodecMsg(ctx, {SeqPtr<WCHAR>(text)});
  throw DecodeErr(ctx, cs);
}

}  // namespace

// --- HostKeyData -------------------------------------------------------------------

HostKeyData::HostKeyData() : m_dateTime(GetLocalOrUtcTime(1)) {}

HostKeyData::HostKeyData(SeqPtr<WCHAR> host, uint32_t port, SeqPtr<unsigned char> publicKey)
    : m_host(host), m_nPort(port), m_dateTime(GetLocalOrUtcTime(1)), m_publicKey(publicKey.data(), publicKey.size()) {}

// Writes the fields in the order DecodeT reads them; a field moved on one side alone shifts
// everything after it. The kept bytes of a later version go last, since the reader takes all that
// remains.
void HostKeyData::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at msc_nVersion", cs);
    EncodeByteT(ctx, msc_nVersion, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_nExtendedVersion", cs);
    // A value of 0 goes out as 1, while a later version such as 3 keeps its number.
    EncodeByteT(ctx, m_nExtendedVersion > 1 ? m_nExtendedVersion : 1, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_host", cs);
    EncodeWStrAsUtf8T(ctx, m_host.AsSeq(), &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_nPort", cs);
    EncodeWord32T(ctx, m_nPort, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_dateTime", cs);
    EncodeWord64T(ctx, NumCast<uint64_t>(m_dateTime), &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_comment", cs);
    EncodeWStrAsUtf8T(ctx, m_comment.AsSeq(), &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_publicKey", cs);
    EncodeStringT(ctx, ViewOf(m_publicKey), &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_origin", cs);
    EncodeByteT(ctx, m_origin, &f);
  }
  if (!m_extended.empty()) {
    CallStack f(u"SshKeys::HostKeyData::EncodeT at m_extended", cs);
    EncodeBytesT(ctx, m_extended.data(), m_extended.size(), &f);
  }
}

// Decodes straight into the members, so a throw halfway leaves the object partly changed;
// HostKey::DecodeT therefore works on a copy.
void HostKeyData::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  unsigned char lastSaveVersion = 0;
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at nLastSaveVersion", cs);
    DecodeByteT(ctx, lastSaveVersion, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_nExtendedVersion", cs);
    DecodeByteT(ctx, m_nExtendedVersion, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_host", cs);
    DecodeWStrAsUtf8T(ctx, m_host, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_nPort", cs);
    DecodeWord32T(ctx, m_nPort, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at nTimeValue", cs);
    uint64_t t = 0;
    DecodeWord64T(ctx, t, &f);
    m_dateTime = static_cast<int64_t>(t);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_comment", cs);
    DecodeWStrAsUtf8T(ctx, m_comment, &f);
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_publicKey", cs);
    DecodeStringT(ctx, m_publicKey, &f);
  }
  // The higher of the two version bytes counts. Bytes 0 and 0 mean a record without an origin
  // byte, which gets origin 0; bytes 1 and 0 raise the extended version to 1, so the origin is
  // read. This has to come first, since it decides whether that byte is expected.
  if (lastSaveVersion > m_nExtendedVersion) m_nExtendedVersion = lastSaveVersion;
  if (m_nExtendedVersion != 0) {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_origin", cs);
    DecodeByteT(ctx, m_origin, &f);
    if (m_origin > 1) Fail(ctx, u"Invalid Origin value.", &f);
  } else {
    m_origin = 0;
  }
  {
    CallStack f(u"SshKeys::HostKeyData::DecodeT at m_extended", cs);
    DecodeRemainingT(ctx, m_extended, &f);
  }
  // Versions 0 and 1 have no fields after the origin, so leftover bytes fail; from 2 on they stay
  // in m_extended for EncodeT. Raising 0 to 1 has to wait until here, or a record without an
  // origin byte would be read as if it had one.
  if (m_nExtendedVersion <= 1) {
    m_nExtendedVersion = 1;
    if (!m_extended.empty()) Fail(ctx, u"SshKeys::HostKeyData::DecodeT: unexpected data", cs);
  }
}

unsigned char HostKeyData::DecodeOrigin(DecodeContext& ctx, const CallStack* cs) {
  HostKeyData d;
  d.DecodeT(ctx, cs);
  return d.m_origin;
}

// --- KeyFingerprint ----------------------------------------------------------------

KeyFingerprint::KeyFingerprint(const KeyFingerprint& x)
    : RefCountable(), m_type(x.m_type), m_fingerprint(x.m_fingerprint), m_comment(x.m_comment),
      m_insertTime(x.m_insertTime) {}

// m_text belongs to this object alone; the copy constructor leaves it null, otherwise both
// destructors would delete the same string.
KeyFingerprint::~KeyFingerprint() { delete m_text; }

void KeyFingerprint::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  {
    CallStack f(u"SshKeys::KeyFingerprint::EncodeT: at fingerprint type", cs);
    EncodeByteT(ctx, static_cast<unsigned char>(m_type), &f);
  }
  {
    CallStack f(u"SshKeys::KeyFingerprint::EncodeT: at fingerprint", cs);
    EncodeStringT(ctx, ViewOf(m_fingerprint), &f);
  }
  {
    CallStack f(u"SshKeys::KeyFingerprint::EncodeT: at comment", cs);
    EncodeWStrAsUtf8T(ctx, m_comment.AsSeq(), &f);
  }
  {
    CallStack f(u"SshKeys::KeyFingerprint::EncodeT: at insert time", cs);
    EncodeWord64T(ctx, NumCast<uint64_t>(m_insertTime), &f);
  }
}

void KeyFingerprint::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  unsigned char type = 0;
  {
    CallStack f(u"SshKeys::KeyFingerprint::DecodeT: at type", cs);
    DecodeByteT(ctx, type, &f);
  }
  // Checked before it is stored, so a record cannot bring in an unknown type, which GetText would
  // treat as SHA-256 in its default case.
  KRO_ENSURE(type == Md5 || type == BubbleBabble || type == Sha256, "SshKeys::KeyFingerprint::DecodeT");
  m_type = type;
  {
    CallStack f(u"SshKeys::KeyFingerprint::DecodeT: at fingerprint", cs);
    DecodeStringT(ctx, m_fingerprint, &f);
  }
  {
    CallStack f(u"SshKeys::KeyFingerprint::DecodeT: at comment", cs);
    DecodeWStrAsUtf8T(ctx, m_comment, &f);
  }
  {
    CallStack f(u"SshKeys::KeyFingerprint::DecodeT: at insert time", cs);
    uint64_t t = 0;
    DecodeWord64T(ctx, t, &f);
    m_insertTime = static_cast<int64_t>(t);
  }
  delete m_text;
  m_text = nullptr;
}

// Builds the text on the first call and keeps it in m_text; later calls return a view of the same
// string. DecodeT deletes that string, so a view must not be used beyond it.
SeqPtr<WCHAR> KeyFingerprint::GetText() const {
  if (!m_text) {
    auto* t = new basic_ncstring<WCHAR>();
    const SeqPtr<unsigned char> bytes(m_fingerprint.data(), m_fingerprint.size());
    switch (m_type) {
      case Md5:
        HexEncode(bytes, *t, true, 2, ":", false);
        break;
      case BubbleBabble:
        BubbleBabbleEncode(bytes, *t);
        break;
      default:
        Base64Encode(bytes, *t);
        // 32 bytes make 11 groups of 4 characters, 44 in all, the last being one "=" of padding;
        // cutting to 43 removes it.
        if (t->size() > 43) t->resize(43);
        break;
    }
    m_text = t;
  }
  return m_text->AsSeq();
}

// --- HostKey -----------------------------------------------------------------------

HostKey::HostKey() : PublicKeyInfo(SeqPtr<unsigned char>(), SeqPtr<WCHAR>()) {}

HostKey::HostKey(SeqPtr<WCHAR> host, uint32_t port, SeqPtr<unsigned char> publicKey, uint64_t& keyInfo)
    : PublicKeyInfo(SeqPtr<unsigned char>(), SeqPtr<WCHAR>()), m_data(host, port, publicKey) {
  // The base class was given an empty blob and gets the real one through GetPublicKeyBlob, so the
  // check must follow the filling of m_data.
  CheckPublicKey(keyInfo);
}

HostKey& HostKey::operator=(const HostKey& x) {
  PublicKeyInfo::operator=(x);
  m_data = x.m_data;
  return *this;
}

void HostKey::DecodeT(HostKey& target, DecodeContext& ctx, uint64_t& keyInfo, const CallStack* cs) {
  CallStack f(u"SshKeys::HostKey::DecodeT", cs);
  HostKey temp(target);
  temp.m_data.DecodeT(ctx, &f);
  // The copy may still carry information cached for target's old blob, so this comes before the
  // new key is checked.
  temp.ResetInfoCache();
  temp.CheckPublicKey(keyInfo);
  target.PublicKeyInfo::operator=(temp);
  target.m_data = temp.m_data;
}

// Makes no CheckPublicKey call, unlike HostKey::DecodeT, which is what lets a key refused there be
// kept.
void HostKeyToken::UnknownHostKey::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  m_data.DecodeT(ctx, cs);
  ResetInfoCache();
}

// --- HostKeyToken ------------------------------------------------------------------

HostKeyToken::HostKeyToken(DecodeContext& ctx, bool fingerprint, const CallStack* cs) {
  CallStack ctor(u"HostKeyToken constructor", cs);
  // The caller has to know the kind beforehand, since the records carry no tag that tells a
  // fingerprint from a host key.
  if (fingerprint) {
    CallStack f1(u"DecodeT() at host key fingerprint", &ctor);
    CallStack f2(u"KeyFingerprint() at constructor", &f1);
    RefPtr<KeyFingerprint> fp(new KeyFingerprint());
    fp->DecodeT(ctx, &f2);
    m_fingerprintNonConst = fp;
    m_fingerprint = fp;
    return;
  }
  UndoableDecodeContext undo(ctx);
  try {
    CallStack f1(u"DecodeT() at host key", &ctor);
    CallStack f2(u"HostKey constructor", &f1);
    RefPtr<HostKey> key(new HostKey());
    uint64_t info = 0;
    HostKey::DecodeT(key.GetRef(), undo, info, &f2);
    m_hostKeyNonConst = key;
    m_hostKey = key;
  } catch (const Xe::XeException&) {
    // Puts back what the first attempt read, so the second starts at the version byte again.
    // Exceptions other than XeException are not caught and leave the constructor.
    undo.UndoRead(undo.Read());
    CallStack f1(u"DecodeT() at unknown host key", &ctor);
    CallStack f2(u"UnknownHostKey at DecodeT()", &f1);
    RefPtr<UnknownHostKey> unknown(new UnknownHostKey());
    unknown->DecodeT(undo, &f2);
    m_unknownHostKey = unknown;
  }
}

HostKeyToken::HostKeyToken(RefPtr<HostKey>& key) {
  m_hostKeyNonConst = key;
  m_hostKey = key;
  key.Reset();
}

// The const and non-const pointers of the copy share one new object, so a change made through the
// non-const one is seen by the getters, which read the const one.
HostKeyToken::HostKeyToken(const HostKeyToken& x) : RefCountable(), PublicKeyInfoInterface() {
  if (x.m_hostKey) {
    m_hostKeyNonConst = new HostKey(x.m_hostKey.GetRef());
    m_hostKey = m_hostKeyNonConst;
  } else if (x.m_fingerprint) {
    m_fingerprintNonConst = new KeyFingerprint(x.m_fingerprint.GetRef());
    m_fingerprint = m_fingerprintNonConst;
  } else if (x.m_publicHostKey) {
    m_publicHostKey = new PublicHostKey(x.m_publicHostKey.GetRef());
  } else if (x.m_unknownHostKey) {
    m_unknownHostKey = new UnknownHostKey(x.m_unknownHostKey.GetRef());
  }
}

const HostKey& HostKeyToken::GetVerifiedKey() const {
  KRO_ENSURE_TEXT(m_hostKey.Get(), "m_hostKey.Get()", "SshKeys::HostKeyToken::GetVerifiedKey");
  return *m_hostKey.Get();
}

// Writes the bare record without a mark of its kind. An unknown key is written in the same form as
// a checked one, so a later read tries the full check again and may then yield a normal host key.
void HostKeyToken::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  if (m_fingerprint) {
    CallStack f(u"EncodeT(): at host key fingerprint", cs);
    m_fingerprint->EncodeT(ctx, &f);
  } else if (m_hostKey) {
    CallStack f(u"EncodeT(): at host key", cs);
    m_hostKey->m_data.EncodeT(ctx, &f);
  } else if (m_unknownHostKey) {
    CallStack f(u"EncodeT(): at unknown host key", cs);
    m_unknownHostKey->m_data.EncodeT(ctx, &f);
  }
}

const PublicKeyInfo* HostKeyToken::Info(bool withUnknown) const {
  if (m_hostKey) return m_hostKey.Get();
  if (m_publicHostKey) return m_publicHostKey.Get();
  if (withUnknown && m_unknownHostKey) return m_unknownHostKey.Get();
  return nullptr;
}

// Null when only a fingerprint or a bare public key is held, as neither has host data.
const HostKeyData* HostKeyToken::Data() const {
  if (m_hostKey) return &m_hostKey->m_data;
  if (m_unknownHostKey) return &m_unknownHostKey->m_data;
  return nullptr;
}

basic_ncstring<WCHAR> HostKeyToken::GetInfoString(uint32_t index) const {
  const PublicKeyInfo* i = Info(true);
  return i ? i->GetInfoString(index) : basic_ncstring<WCHAR>();
}

std::pair<uint32_t, uint32_t> HostKeyToken::GetKeyBits() const {
  const PublicKeyInfo* i = Info(false);
  return i ? i->GetKeyBits() : std::pair<uint32_t, uint32_t>{0, 0};
}

basic_ncstring<WCHAR> HostKeyToken::GetMd5Fingerprint() const {
  if (const PublicKeyInfo* i = Info(true)) return i->GetMd5Fingerprint();
  // One digest cannot be turned into another, so a stored SHA-256 fingerprint yields an empty
  // string here.
  if (m_fingerprint && m_fingerprint->m_type == KeyFingerprint::Md5) return m_fingerprint->GetText();
  return {};
}

basic_ncstring<WCHAR> HostKeyToken::GetBubbleBabble() const {
  if (const PublicKeyInfo* i = Info(true)) return i->GetBubbleBabble();
  if (m_fingerprint && m_fingerprint->m_type == KeyFingerprint::BubbleBabble) return m_fingerprint->GetText();
  return {};
}

basic_ncstring<WCHAR> HostKeyToken::GetSha256Fingerprint() const {
  if (const PublicKeyInfo* i = Info(true)) return i->GetSha256Fingerprint();
  if (m_fingerprint && m_fingerprint->m_type == KeyFingerprint::Sha256) return m_fingerprint->GetText();
  return {};
}

basic_ncstring<WCHAR> HostKeyToken::GetComment() const {
  if (m_fingerprint) return m_fingerprint->m_comment;
  if (m_hostKey) return m_hostKey->GetComment();
  if (m_unknownHostKey) return m_unknownHostKey->GetComment();
  return {};
}

basic_ncstring<WCHAR> HostKeyToken::GetHost() const {
  const HostKeyData* d = Data();
  return d ? d->m_host : basic_ncstring<WCHAR>();
}

uint32_t HostKeyToken::GetPort() const {
  const HostKeyData* d = Data();
  return d ? d->m_nPort : 0;
}

// A fingerprint has no host data, so its insert time stands in.
int64_t HostKeyToken::GetDateTime() const {
  if (const HostKeyData* d = Data()) return d->m_dateTime;
  if (m_fingerprint) return m_fingerprint->m_insertTime;
  return 0;
}

unsigned char HostKeyToken::GetOrigin() const {
  const HostKeyData* d = Data();
  return d ? d->m_origin : 0;
}

datavect<unsigned char> HostKeyToken::GetPublicKeyBlob() const {
  const PublicKeyInfo* i = Info(true);
  return i ? i->GetPublicKeyBlob() : datavect<unsigned char>();
}

}  // namespace SshKeys
