/*
 * Holds one proxy choice (SOCKS, HTTP or SSH jump) with its bypass list, decides for a destination
 * whether the proxy applies, and converts the record to and from its stored bytes. LoadSettings
 * fetches the bytes from the registry and hands them to DecodeT, which creates the bypass entries
 * by their type byte; UseProxyFor later asks the entries one by one until one matches. The order
 * of the fields is the format, so EncodeT and DecodeT have to change together. The static key for
 * the password is state shared by the whole process.
 */
#include "ssh/client/ProxySettings.h"

#include <cstring>

#include "base/CryptBlock.h"
#include "base/WException.h"
#include "crypto/ByteBuffers.h"
#include "crypto/TextEncodings.h"
#include "framework/CodecPrimitives.h"
#include "platform/CaseMap.h"
#include "platform/Registry.h"
#include "ssh/client/KeySetting.h"

namespace SshClient {

namespace {

// The text is added to the context first, because the exception is built from that context.
[[noreturn]] void Fail(OpCx& cx, const char16_t* text, const CallStack* cs) {
  AddCodecMsg(cx, {SeqPtr<WCHAR>(text)});
  throw DecodeErr(cx, cs);
}

// Our own 32 bytes; see ProxyPasswordStaticKey.
unsigned char g_proxyStaticKey[32] = {0x6b, 0x72, 0x6f, 0x2d, 0x70, 0x72, 0x6f, 0x78, 0x79, 0x2d, 0x73,
                                      0x74, 0x61, 0x74, 0x69, 0x63, 0x2d, 0x6b, 0x65, 0x79, 0x2e, 0x31,
                                      0x9e, 0x41, 0x07, 0xd3, 0x5c, 0x28, 0xb6, 0x13, 0xf0, 0x8a};

// The flags of the name check: a leading "*" allowed (entries) or not
// (destinations); non-ASCII and "_" as letters; any end state.
constexpr uint32_t kEntryNameFlags = 0x17;
// Differs from the entry flags in the lowest bit alone, the one that admits the leading "*".
constexpr uint32_t kDestinationNameFlags = 0x16;

// The top `bits` bits of `count` bytes set.
void MaskBytes(unsigned char* mask, unsigned count, unsigned bits) {
  // With count 4 and bits 20 the bytes become FF, FF, F0, 00: the third has 4 bits left, and
  // 0xFF00 >> 4 is 0x0FF0, whose low byte is F0. The comparison before the subtraction keeps the
  // unsigned value from wrapping once the bits are used up.
  for (unsigned i = 0; i < count; ++i) {
    const unsigned have = bits > 8 * i ? bits - 8 * i : 0;
    mask[i] = have >= 8 ? 0xFF : static_cast<unsigned char>(0xFF00u >> have);
  }
}

basic_ncstring<WCHAR> Lower(SeqPtr<WCHAR> s) {
  basic_ncstring<WCHAR> r(s);
  if (!r.empty()) CharLowerBuffW(r.buffer(), static_cast<DWORD>(r.size()));
  return r;
}

}  // namespace

// The initializer of a local static runs once, even when several threads arrive together. Both key
// functions below call this before they touch the key, so the environment is looked at on first
// use and not again.
static void ReadProxyKeySetting() {
  static const bool once = [] {
    // The accepted range is printable ASCII without the space, so a fitting value is exactly 32
    // such characters.
    ReadKeySetting(u"KRO_PROXY_PASSWORD_KEY", g_proxyStaticKey, 32, [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
    return true;
  }();
  (void)once;
}

// Returns a view of the global array, not a copy: a later SetProxyPasswordStaticKey changes the
// bytes seen through it.
SeqPtr<unsigned char> ProxyPasswordStaticKey() {
  ReadProxyKeySetting();
  return SeqPtr<unsigned char>(g_proxyStaticKey, 32);
}

void SetProxyPasswordStaticKey(SeqPtr<unsigned char> key32) {
  // The setting is read first so that it is used up; otherwise the first later call of
  // ProxyPasswordStaticKey could overwrite the key given here.
  ReadProxyKeySetting();
  KRO_ENSURE(key32.size() == 32, "SshClient::SetProxyPasswordStaticKey");
  std::memcpy(g_proxyStaticKey, key32.data(), 32);
}

// --- bypass entries ------------------------------------------------------------------

void Ip4Bypass::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  {
    CallStack f(u"SshClient::Ip4Bypass::EncodeT: at object size", cs);
    // The size covers what follows it: 4 bytes of address and 1 of prefix length. DecodeT accepts
    // no other value.
    EncodeWord32T(ctx, 5, &f);
  }
  {
    CallStack f(u"SshClient::Ip4Bypass::EncodeT: at m_ip", cs);
    EncodeWord32T(ctx, m_ip, &f);
  }
  CallStack f(u"SshClient::Ip4Bypass::EncodeT: at m_sigBits", cs);
  EncodeByteT(ctx, m_sigBits, &f);
}

void Ip4Bypass::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  uint32_t size = 0;
  {
    CallStack f(u"SshClient::Ip4Bypass::DecodeT: at object size", cs);
    DecodeWord32T(ctx, size, &f);
    if (size != 5) Fail(ctx, u"SshClient::Ip4Bypass::DecodeT: invalid object size", &f);
  }
  // The fields are read through a context limited to the 5 bytes announced, not through the outer
  // one.
  NestedDecodeContext body(ctx, 5);
  {
    CallStack f(u"SshClient::Ip4Bypass::DecodeT: at m_ip", cs);
    DecodeWord32T(body, m_ip, &f);
  }
  CallStack f(u"SshClient::Ip4Bypass::DecodeT: at m_sigBits", cs);
  DecodeByteT(body, m_sigBits, &f);
}

basic_ncstring<WCHAR> Ip4Bypass::ToString() const {
  unsigned char mask[4];
  MaskBytes(mask, 4, m_sigBits);
  // The first mask byte goes to the top, since m_ip holds the first octet in its highest byte.
  const uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
  NetAddress a;
  a.FromIpv4(m_ip & m);
  basic_ncstring<WCHAR> r = a.IpToText();
  if (m_sigBits != 32) {
    r.append(u"/");
    r.append(basic_ncstring<WCHAR>::FromNumber(m_sigBits));
  }
  return r;
}

bool Ip4Bypass::Matches(const NetAddress& address) const {
  if (address.m_kind != NetAddress::kIpv4) return false;
  // Prefix lengths above 32 mask nothing more than 32 does.
  const unsigned bits = m_sigBits > 32 ? 32 : m_sigBits;
  // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. For 8 bits
  // the shift is 24 and the mask 0xFF000000; for zero bits the mask is 0 and every IPv4 address
  // matches.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (address.GetIpv4() & mask) == (m_ip & mask);
}

void Ip6Bypass::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  {
    CallStack f(u"SshClient::Ip6Bypass::EncodeT: at object size", cs);
    // 16 address bytes, 4 for the scope id and 1 for the prefix length.
    EncodeWord32T(ctx, 21, &f);
  }
  {
    CallStack f(u"SshClient::Ip6Bypass::EncodeT: at ip.m_addr", cs);
    EncodeBytesT(ctx, m_ip.m_addr, 16, &f);
  }
  {
    CallStack f(u"SshClient::Ip6Bypass::EncodeT: at m_ip.m_scopeId", cs);
    EncodeWord32T(ctx, m_ip.m_scopeId, &f);
  }
  CallStack f(u"SshClient::Ip6Bypass::EncodeT: at m_sigBits", cs);
  EncodeByteT(ctx, m_sigBits, &f);
}

void Ip6Bypass::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  uint32_t size = 0;
  {
    CallStack f(u"SshClient::Ip6Bypass::DecodeT: at object size", cs);
    DecodeWord32T(ctx, size, &f);
    if (size != 21) Fail(ctx, u"SshClient::Ip6Bypass::DecodeT: invalid object size", &f);
  }
  NestedDecodeContext body(ctx, 21);
  {
    CallStack f(u"SshClient::Ip6Bypass::DecodeT: at m_ip.m_addr", cs);
    DecodeBytesT(body, m_ip.m_addr, 16, &f);
  }
  {
    CallStack f(u"SshClient::Ip6Bypass::DecodeT: at m_ip.m_scopeId", cs);
    DecodeWord32T(body, m_ip.m_scopeId, &f);
  }
  CallStack f(u"SshClient::Ip6Bypass::DecodeT: at m_sigBits", cs);
  DecodeByteT(body, m_sigBits, &f);
}

basic_ncstring<WCHAR> Ip6Bypass::ToString() const {
  unsigned char mask[16];
  MaskBytes(mask, 16, m_sigBits);
  Ipv6Address x;
  for (int i = 0; i < 16; ++i) x.bytes[i] = m_ip.m_addr[i] & mask[i];
  // The prefix masks the address bytes only; the scope id is carried over whole.
  x.scopeId = m_ip.m_scopeId;
  NetAddress a;
  a.FromIpv6(x);
  basic_ncstring<WCHAR> r = a.IpToText();
  if (m_sigBits != 128) {
    r.append(u"/");
    r.append(basic_ncstring<WCHAR>::FromNumber(m_sigBits));
  }
  return r;
}

bool Ip6Bypass::Matches(const NetAddress& address) const {
  if (address.m_kind != NetAddress::kIpv6) return false;
  unsigned char mask[16];
  MaskBytes(mask, 16, m_sigBits > 128 ? 128 : m_sigBits);
  const Ipv6Address a = address.GetIpv6();
  for (int i = 0; i < 16; ++i)
    if ((a.bytes[i] & mask[i]) != (m_ip.m_addr[i] & mask[i])) return false;
  // The scope id has to be equal whatever the prefix length, so even an entry with 0 bits matches
  // only addresses of its own scope.
  return a.scopeId == m_ip.m_scopeId;
}

void DnsNameBypass::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  CallStack f(u"SshClient::DnsNameBypass::EncodeT: at m_dnsName", cs);
  EncodeWStrAsUtf8T(ctx, m_dnsName.AsSeq(), &f);
}

void DnsNameBypass::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  CallStack f(u"SshClient::DnsNameBypass::DecodeT: at m_dnsName", cs);
  DecodeWStrAsUtf8T(ctx, m_dnsName, &f);
  // An empty name is let through here and stays in the list, but Matches returns false for it.
  if (!m_dnsName.empty() && !IsValidDnsName(kEntryNameFlags, m_dnsName.AsSeq()))
    Fail(ctx, u"SshClient::DnsNameBypass::DecodeT: invalid DNS name", &f);
}

// Compares without regard to case by lowering both sides. An entry "*.example.com" covers
// example.com itself and every name below it, while an entry without "*" needs the whole name to
// be equal.
bool DnsNameBypass::Matches(const NetAddress& address) const {
  if (address.m_kind != NetAddress::kName || m_dnsName.empty()) return false;
  const basic_ncstring<WCHAR> name = Lower(address.NameToText().AsSeq());
  // A destination that is no valid name matches no entry, not even "*", which is tested after
  // this.
  if (!IsValidDnsName(kDestinationNameFlags, name.AsSeq())) return false;
  if (m_dnsName.size() == 1 && m_dnsName[0] == u'*') return true;
  basic_ncstring<WCHAR> pattern = Lower(m_dnsName.AsSeq());
  const bool wildcard = pattern[0] == u'*';
  // Drops "*" and the character after it, leaving "example.com" of "*.example.com".
  if (wildcard) pattern.erase(0, pattern.size() >= 2 ? 2 : 1);
  if (name == pattern) return true;
  if (!wildcard || name.size() <= pattern.size()) return false;
  // The name is longer than the pattern here, so at is at least 1 and the look at the character
  // before it stays in range. For a.example.com, at is 13 - 11 = 2 and the character before it is
  // the dot; badexample.com has a "d" there and does not match.
  const uint64_t at = name.size() - pattern.size();
  return name[at - 1] == u'.' && name.substr(at) == pattern;
}

// --- the settings ----------------------------------------------------------------------

ProxySettingsData::ProxySettingsData() : m_password(PersistableSecret::CryptProtData, ProxyPasswordStaticKey()) {}

// The views point at literals and stay valid for the life of the program; an unknown type gives an
// empty one.
SeqPtr<WCHAR> ProxySettings::TypeName(uint32_t type) {
  switch (type) {
    case Socks4: return u"Socks4";
    case Socks5: return u"Socks5";
    case HttpConnect: return u"HttpConnect";
    case SshJump: return u"SshJump";
    default: return SeqPtr<WCHAR>();
  }
}

::ProxyType ProxySettings::ConnectProxyType() const {
  if (!m_usingProxy) return ::ProxyType::None;
  switch (m_proxyType) {
    case Socks4: return ::ProxyType::Socks4;
    case Socks5: return ::ProxyType::Socks5;
    case HttpConnect: return ::ProxyType::HttpConnect;
    // SshJump ends here as well. A None result therefore does not mean that no proxy is in use;
    // m_usingProxy and m_proxyType tell the two cases apart.
    default: return ::ProxyType::None;
  }
}

int32_t ProxySettings::EventProxyKind(::ProxyType type) {
  switch (type) {
    case ::ProxyType::Socks4: return Socks4;
    case ::ProxyType::Socks5: return Socks5;
    case ::ProxyType::HttpConnect: return HttpConnect;
    // ::ProxyType::None has no counterpart among the event kinds and throws too, so callers ask
    // only for a connection that has a proxy.
    default: throw WLitException(u"SshClient::ProxySettings::EventProxyKind: unrecognized proxy type");
  }
}

void ProxySettings::SetProxyPort(uint32_t port) {
  // The same range that DecodeT demands, so a port set here can be loaded again after saving.
  if (port < 1 || port > 65535) throw LitInvalidArgument(u"SshClient::ProxySettings::SetProxyPort: invalid port");
  m_port = port;
}

void ProxySettings::SetPassword(SeqPtr<unsigned char> utf8) {
  // An empty password is stored as no ciphertext at all, not as an encrypted empty text.
  if (utf8.empty()) {
    m_password.m_secret.m_crypt.clear();
    return;
  }
  OpCx cx;
  if (!m_password.m_secret.CBB_SetCryptFromPlain(utf8.data(), utf8.size(), cx))
    throw CryptBlockError(u"SshClient::ProxySettings::SetPassword: error encrypting password", cx);
}

// A password may be stored and still not count: with SOCKS4 or a jump proxy, or with the proxy
// switched off, the answer is false.
bool ProxySettings::HasProxyPassword() const {
  return m_usingProxy && !m_password.m_secret.Empty() && (m_proxyType == Socks5 || m_proxyType == HttpConnect);
}

// One matching entry is enough to go direct; with an empty list each destination uses the proxy.
// The proxy type plays no part, so the list holds for a jump proxy too.
bool ProxySettings::UseProxyFor(const NetAddress& destination) const {
  if (!m_usingProxy) return false;
  for (const ProxyBypass& b : m_proxyBypassList)
    if (b.Matches(destination)) return false;
  return true;
}

bool ProxySettings::UseProxyFor(SeqPtr<WCHAR> host) const {
  NetAddress a;
  // The port is given as 0 because no entry looks at it. Entries match only addresses of their own
  // kind, so a host given by name is not compared with the IP entries.
  a.FromText(host, 0);
  return UseProxyFor(a);
}

void ProxySettings::EncodeT(EncodeContext& ctx, PersistableSecret::Context& secrets, const CallStack* cs) const {
  // A jump proxy is not written in the older fields: they say "no proxy, type 0", and the status
  // byte near the end carries the truth. A jump proxy in use gives false, 0 and status 1; one that
  // is switched off gives false, 0 and status 2; any other type has status 0.
  const bool jump = m_proxyType == SshJump;
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at msc_version", cs);
    EncodeByteT(ctx, msc_version, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_extendedVersion", cs);
    EncodeByteT(ctx, m_extendedVersion, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_usingProxy", cs);
    EncodeBooleanT(ctx, m_usingProxy && !jump, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_server", cs);
    EncodeWStrAsUtf8T(ctx, m_server.AsSeq(), &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_port", cs);
    EncodeWord32T(ctx, m_port, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_proxyType", cs);
    EncodeByteT(ctx, jump ? 0 : static_cast<unsigned char>(m_proxyType), &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_userName", cs);
    EncodeWStrAsUtf8T(ctx, m_userName.AsSeq(), &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_password", cs);
    CodecResult r;
    // The export reports failure in two ways, by a WException or by a result that is not ok; both
    // leave here as EncodeErr, the first with its description added to the messages.
    try {
      r = m_password.ExportAndEncode(ctx, secrets);
    } catch (const WException& e) {
      AddCodecMsg(ctx, {e.GetDescription()});
      throw EncodeErr(ctx, &f);
    }
    if (!r.ok) throw EncodeErr(ctx, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_resolveLocally", cs);
    EncodeBooleanT(ctx, m_resolveLocally, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_proxyBypassList size", cs);
    EncodeWord32T(ctx, static_cast<uint32_t>(m_proxyBypassList.size()), &f);
  }
  for (uint64_t i = 0; i < m_proxyBypassList.size(); ++i) {
    {
      CallStackWithNr f(u"SshClient::ProxySettings::EncodeT: at m_proxyBypassList type", cs, i);
      // The type byte stands outside the entry's own encoding, because DecodeT needs it to choose
      // the class before the entry can read itself.
      EncodeByteT(ctx, m_proxyBypassList[i].GetType(), &f);
    }
    CallStackWithNr f(u"SshClient::ProxySettings::EncodeT: at m_proxyBypassList", cs, i);
    m_proxyBypassList[i].EncodeT(ctx, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at proxySshStatus", cs);
    EncodeByteT(ctx, !jump ? 0 : m_usingProxy ? 1 : 2, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at m_sshProfilePath", cs);
    EncodeWStrAsUtf8T(ctx, m_sshProfilePath.AsSeq(), &f);
  }
  // Bytes that DecodeT did not understand go back unchanged at the end, so a record with a higher
  // extended version keeps them through a load and a save.
  if (!m_remaining.empty()) {
    CallStack f(u"SshClient::ProxySettings::EncodeT: at remaining", cs);
    EncodeBytesT(ctx, m_remaining.data(), m_remaining.size(), &f);
  }
}

// Reads the fields in the order EncodeT writes them and stores each one as it comes. After an
// exception the object therefore holds a mix of new and earlier values.
void ProxySettings::DecodeT(DecodeContext& ctx, PersistableSecret::Context& secrets, const CallStack* cs) {
  unsigned char lastSaveVersion = 0;
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at nLastSaveVersion", cs);
    DecodeByteT(ctx, lastSaveVersion, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_extendedVersion", cs);
    DecodeByteT(ctx, m_extendedVersion, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_usingProxy", cs);
    DecodeBooleanT(ctx, m_usingProxy, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_server", cs);
    DecodeWStrAsUtf8T(ctx, m_server, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_port", cs);
    DecodeWord32T(ctx, m_port, &f);
    // Checked even when no proxy is in use, so a record always needs a usable port.
    if (m_port < 1 || m_port > 65535) Fail(ctx, u"SshClient::ProxySettings::DecodeT: invalid proxy port", &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at nProxyType", cs);
    unsigned char type = 0;
    DecodeByteT(ctx, type, &f);
    // A jump proxy is not announced in this byte; it is recognized by the status byte further
    // down.
    if (type > 2) Fail(ctx, u"SshClient::ProxySettings::DecodeT: invalid proxy type", &f);
    m_proxyType = static_cast<ProxyType>(type);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_userName", cs);
    DecodeWStrAsUtf8T(ctx, m_userName, &f);
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_password", cs);
    bool imported = false;
    if (!m_password.DecodeAndImport(ctx, secrets, imported).ok) throw DecodeErr(ctx, &f);
    // Set when a non-empty password was imported and the encryption type in force is the static
    // key. The type in force is the override of the context if there is one, else the default of
    // the password itself.
    m_passwordOnlyObfuscated =
        imported && !m_password.m_secret.Empty() && (secrets.m_encTypeOverride != PersistableSecret::NoOverride ? secrets.m_encTypeOverride
                                                                    : m_password.m_defEncType) ==
            PersistableSecret::StaticKey;
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at m_resolveLocally", cs);
    DecodeBooleanT(ctx, m_resolveLocally, &f);
  }
  uint32_t count = 0;
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at proxyBypassCount", cs);
    DecodeWord32T(ctx, count, &f);
  }
  m_proxyBypassList.clear();
  // Every entry takes at least five bytes: room is reserved for no more
  // than the input can hold.
  const uint64_t fit = ctx.BytesLeft() / 5;
  // A count of 1000000 with 50 bytes left reserves room for 10 entries.
  m_proxyBypassList.reserve(count < fit ? count : fit);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char type = 0;
    {
      CallStackWithNr f(u"SshClient::ProxySettings::DecodeT: at type", cs, i);
      DecodeByteT(ctx, type, &f);
      ProxyBypass* entry = type == 0   ? static_cast<ProxyBypass*>(new Ip4Bypass())
                           : type == 1 ? static_cast<ProxyBypass*>(new Ip6Bypass())
                           : type == 2 ? static_cast<ProxyBypass*>(new DnsNameBypass())
                                       : nullptr;
      if (!entry) Fail(ctx, u"SshClient::ProxySettings::DecodeT: invalid proxy bypass address type", &f);
      // The entry joins the list before its own fields are decoded, so no loose pointer is left if
      // that decoding throws.
      m_proxyBypassList.attach_back(entry);
    }
    CallStackWithNr f(u"SshClient::ProxySettings::DecodeT: at proxy bypass item", cs, i);
    m_proxyBypassList.back().DecodeT(ctx, &f);
  }
  // The higher of the two version bytes counts: 1 and 0 give 1, and the jump fields are then read.
  // With both at 0 the record ends after the bypass list.
  if (lastSaveVersion > m_extendedVersion) m_extendedVersion = lastSaveVersion;
  if (m_extendedVersion != 0) {
    unsigned char status = 0;
    {
      CallStack f(u"SshClient::ProxySettings::DecodeT: at proxySshStatus", cs);
      DecodeByteT(ctx, status, &f);
      if (status > 2) Fail(ctx, u"SshClient::ProxySettings::DecodeT: invalid proxy SSH status", &f);
    }
    {
      CallStack f(u"SshClient::ProxySettings::DecodeT: at m_sshProfilePath", cs);
      DecodeWStrAsUtf8T(ctx, m_sshProfilePath, &f);
    }
    // A SOCKS or HTTP proxy in use wins over a jump proxy.
    if (status != 0 && !m_usingProxy) {
      // Status 2 selects the jump proxy but leaves it off, so the choice survives while it is
      // disabled.
      m_proxyType = SshJump;
      m_usingProxy = status == 1;
    }
  }
  {
    CallStack f(u"SshClient::ProxySettings::DecodeT: at remaining", cs);
    DecodeRemainingT(ctx, m_remaining, &f);
  }
  // Version 0 is raised to 1 because EncodeT always writes the jump fields, and a record saved as
  // 0 would not have them read back. Up to version 1 the format is fully known, so leftover bytes
  // are an error; above that they are kept.
  if (m_extendedVersion <= 1) {
    m_extendedVersion = 1;
    if (!m_remaining.empty()) Fail(ctx, u"SshClient::ProxySettings::DecodeT: unexpected data", cs);
  }
}

void ProxySettings::ResetToDefaults() {
  m_extendedVersion = 1;
  m_usingProxy = false;
  m_server.clear();
  // The port has to lie within 1 to 65535 even with the proxy off, or the saved defaults would
  // fail in DecodeT.
  m_port = 1080;
  m_proxyType = Socks4;
  m_userName.clear();
  m_password.m_secret.m_crypt.clear();
  m_resolveLocally = false;
  m_proxyBypassList.clear();
  m_sshProfilePath.clear();
  m_remaining.clear();
}

void ProxySettings::LoadSettings() {
  HKEY key = nullptr;
  // KEY_WOW64_32KEY selects the 32-bit registry view, so 32-bit and 64-bit processes read the same
  // key.
  LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\Proxy", 0, KEY_READ | KEY_WOW64_32KEY, &key);
  WipedBytes value;
  if (st == ERROR_SUCCESS) {
    DWORD type = 0, size = 0;
    // Asks for the size only; the second query fetches the data.
    st = RegQueryValueExW(key, u"ProxySettings", nullptr, &type, nullptr, &size);
    if (st == ERROR_SUCCESS) {
      value.v.resize(size);
      st = RegQueryValueExW(key, u"ProxySettings", nullptr, &type, value.v.data(), &size);
      // The value may have changed between the two queries, and size now tells what the second one
      // found. If it has grown, the status is ERROR_MORE_DATA and the throw below reports it.
      value.v.resize(size);
    }
    RegCloseKey(key);
  }
  // A missing key and a missing value give the same status, and both mean that nothing was saved
  // yet. Any other failure throws and leaves the current settings as they are.
  if (st == ERROR_FILE_NOT_FOUND) {
    ResetToDefaults();
    return;
  }
  if (st != ERROR_SUCCESS) throw WinApiError(u"RegQueryValueExW()", static_cast<DWORD>(st));
  StaticDecodeContext ctx(value.View());
  PersistableSecret::Context secrets;
  CallStack root(u"SshClient::ProxySettings::LoadSettings", nullptr);
  DecodeT(ctx, secrets, &root);
}

}  // namespace SshClient
