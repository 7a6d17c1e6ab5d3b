// StrellKroSftp: the mount settings. "Connect" says how the TCP connection
// is made (directly, through a SOCKS or HTTP proxy, or through another SSH
// server), "Ssh" which server, how to log in and which SSH options to use,
// "Sftp" how the provider itself behaves. A value that does not fit is
// reported with a warning and keeps its default; a missing required value
// stops the mount.
#include <string>

#include "base/NumCast.h"
#include "base/TextConv.h"
#include "base/Oid.h"
#include "crypto/Keypair.h"
#include "crypto/TextEncodings.h"
#include "framework/DecodeContext.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshOptions.h"
#include "vfs/KroLog.h"
#include "vfs/KroStartFailure.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpSettingWords.h"

// GCC's bounds analysis follows the casts to the reference-counted virtual
// base of the settings objects into unrelated allocations of this file and
// reports accesses that cannot happen.
#pragma GCC diagnostic ignored "-Warray-bounds"

namespace {

using ncwstring = basic_ncstring<WCHAR>;

// A missing string reads as an empty text, so callers can compare or decode a tree value without a
// null check first. The result only points into the string and must not outlive it.
SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

using namespace SftpSettingWords;

// Only the case of ASCII letters is ignored, and the whole text has to match: a word with a space
// before or after it is a different word.
bool WordIs(SeqPtr<WCHAR> text, const WCHAR* word) { return text.Equals(SeqPtr<WCHAR>(word), SeqCmpAsciiNoCase); }

// A negative result means that no word fits. Callers test for that first and then store or cast
// the number as it is, so the numbers a word list yields have to agree with the values of the enum
// or member they end up in.
int WordIndex(SeqPtr<WCHAR> text, SettingWordList words) { return SettingWordIndex(text, words); }

// 1 for a true word, 0 for a false word, -1 for anything else.
int BoolWord(SeqPtr<WCHAR> text) {
  if (IsTrueSettingWord(text)) return 1;
  if (IsFalseSettingWord(text)) return 0;
  return -1;
}

// The UTF-8 form of a setting's text (an unpaired surrogate gives an
// empty text, as a value that cannot be sent).
std::string Utf8(SeqPtr<WCHAR> text) {
  // The converted text may be a password or keyword, so the working buffer is wiped once its
  // content has been copied out. The returned string is a second copy, which the caller has to
  // wipe after use.
  basic_ncstring<char> n;
  if (!Utf16ToUtf8(text, n)) return std::string();
  std::string out(n.data(), n.size());
  WipeMemory(n.buffer(), n.size());
  return out;
}

// This is a view and not a copy: the string has to stay alive and unchanged for as long as the
// bytes are in use. Callers therefore wipe the string only after the call that takes the bytes.
SeqPtr<unsigned char> Bytes(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A whole text of digits in the base, at most max; false otherwise.
bool WholeNumber(SeqPtr<WCHAR> text, unsigned base, uint64_t max, uint64_t& out) {
  // An empty text is no number. Without this test it would pass the check below, because nothing
  // would be left over after reading.
  if (text.empty()) return false;
  SeqPtr<WCHAR> rest = text;
  const uint64_t v = rest.ReadNrWord64(base, 0x100000000ull);
  // Characters left over after the digits make the whole text invalid, so "30s" is refused and not
  // read as 30. On failure out is not touched, and the caller's default survives.
  if (!rest.empty() || v > max) return false;
  out = v;
  return true;
}

// Both arguments are clamped, so no position or length can reach past the end; leaving out n means
// "up to the end". Clamping pos first keeps size - pos from wrapping below zero, and comparing n
// with that difference avoids the overflow that pos + n could have.
SeqPtr<WCHAR> Sub(SeqPtr<WCHAR> s, uint64_t pos, uint64_t n = ~uint64_t(0)) {
  if (pos > s.size()) pos = s.size();
  if (n > s.size() - pos) n = s.size() - pos;
  return SeqPtr<WCHAR>(s.data() + pos, n);
}

void AddAuth(SshClient::Settings& settings, const RefPtr<SshClient::Auth>& method) {
  settings.m_authMethods.push_back(method.Get());
}

}  // namespace

// Pairs of hex digits become bytes that are appended to out, which is not cleared first. Blanks,
// tabs and line ends are skipped in both modes, so "0D 0A" gives the bytes 13 and 10. On a false
// result, out may still hold the bytes decoded up to then.
bool HexDecode(SeqPtr<WCHAR> text, bool strict, datavect<unsigned char>& out) {
  bool ok = true;
  int high = -1;
  for (uint64_t i = 0; i < text.size(); ++i) {
    const WCHAR c = text[i];
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') continue;
    if (d < 0) {
      // Strict mode stops at the first foreign character. Otherwise the character is dropped and
      // decoding goes on with any half-read pair intact: "0g1" yields the byte 1, but the result
      // is still false.
      ok = false;
      if (strict) return false;
      continue;
    }
    // The first digit of a pair waits in high, where -1 means that none is waiting. For "0D", high
    // becomes 0 and the D then completes the byte 0 * 16 + 13 = 13.
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + d));
      high = -1;
    }
  }
  // A digit still waiting here means an odd number of digits, which is a failure in both modes.
  return ok && high < 0;
}

// This only writes the log entry. Stopping the mount is up to the caller, which has to return
// false after the call.
void StrellKroSftp::LogSettingsFatal(const LogTarget& target, SeqPtr<WCHAR> text) {
  KroLog log(*this, 11201, SeqPtr<WCHAR>(u"Module settings contain an issue such that the module cannot initialize."),
             0, 4);
  log.AddFlagItem(kKroLogNotStarted, 0);
  log.AddException(u"result", text);
  SendLog(target, false, log);
}

// Used for a value that is skipped: the caller leaves the member as it was and carries on reading.
void StrellKroSftp::LogSettingsIssue(const LogTarget& target, SeqPtr<WCHAR> text) {
  KroLog log(*this, 11601, SeqPtr<WCHAR>(u"Module settings contain an issue. Module initialization can continue."), 0,
             3);
  log.AddException(u"result", text);
  SendLog(target, false, log);
}

// --- Connect -------------------------------------------------------------------------------

bool StrellKroSftp::ReadConnectSettings(const QtNameValueTree& tree, SshClient::Settings& settings,
                                        const LogTarget& target) {
  RefPtr<QtConnect> connect(new QtConnect);
  connect->m_socketProvider = SocketProvider::Any;
  connect->m_tcpNoDelay = true;
  connect->m_preferredIPversion = 1;
  RefPtr<SshClient::ProxySettings> proxy(new SshClient::ProxySettings);
  proxy->m_usingProxy = false;
  // Both objects go into the settings before the group is looked up, so a mount without a Connect
  // group still gets a direct connection with these defaults. The lines below change the same
  // objects through the local pointers. Since m_connect is replaced by an object without a host,
  // this method has to run before ReadSshSettings, or the host and port read there would be lost.
  settings.m_connect = connect;
  settings.m_proxySettings = proxy;
  const QtNameValueTree* group = SettingsTree::FindChild(tree, u"Connect");
  if (!group) return true;

  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*group, u"SocketProvider")) {
    const int i = WordIndex(v->AsSeq(), kSocketProvider);
    if (i < 0)
      LogSettingsIssue(target, u"The Connect\\SocketProvider setting is invalid.");
    else
      connect->m_socketProvider = static_cast<SocketProvider>(i);
  }
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*group, u"PreferredIpVersion")) {
    const int i = WordIndex(v->AsSeq(), kPreferredIpVersion);
    if (i < 0)
      LogSettingsIssue(target, u"The Connect\\PreferredIpVersion setting is invalid.");
    else
      connect->m_preferredIPversion = static_cast<uint8_t>(i + 1);
  }
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*group, u"TcpNoDelay")) {
    const int b = BoolWord(v->AsSeq());
    if (b < 0)
      LogSettingsIssue(target, u"The Connect\\TcpNoDelay setting is invalid.");
    else
      connect->m_tcpNoDelay = b == 1;
  }
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*group, u"ConnectIntf")) connect->m_intfList = v;
  // Seconds that each step of making a connection may take.
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*group, u"PhaseTimeout")) {
    uint64_t seconds = 0;
    // Zero is refused here, although RequestTimeout in the Sftp group accepts it. A value of 30 is
    // stored as 30000 milliseconds.
    if (WholeNumber(v->AsSeq(), 10, kMaxPhaseTimeoutSeconds, seconds) && seconds != 0)
      m_phaseTimeoutMs = seconds * 1000;
    else
      LogSettingsIssue(target, u"The Connect\\PhaseTimeout setting is invalid.");
  }

  if (const QtNameValueTree* p = SettingsTree::FindChild(*group, u"Proxy")) {
    const SeqPtr<WCHAR> kind = View(p->m_value);
    // The jump server is tested before the kProxy words because it needs a complete set of SSH
    // settings, while the other proxy types need just an address and a login.
    if (WordIs(kind, kSshProxy)) {
      // Another SSH server carries the connection: its keys read like the
      // Ssh group into settings of their own.
      RefPtr<SshClient::Settings> jump(new SshClient::Settings(settings));
      // The copy brings along the connection options read above, such as the IP version and the
      // interface list. It must not carry a jump server of its own. Host keys and login methods
      // are appended by ReadSshGroup, so the copy has to be made before the Ssh group is read, or
      // the jump server would start out with those of the final server.
      jump->m_jumpProxySettings.Reset();
      // A jump server without a host fails the whole mount; m_jumpProxySettings is set only after
      // its group has been read successfully.
      if (!ReadSshGroup(*p, u"Connect\\Proxy", jump.GetRef(), target)) return false;
      settings.m_jumpProxySettings = jump;
      proxy->m_usingProxy = true;
      proxy->m_proxyType = SshClient::ProxySettings::SshJump;
      return true;
    }
    const int type = WordIndex(kind, kProxy);
    if (type < 0) {
      LogSettingsIssue(target, u"The Connect\\Proxy setting is invalid.");
      return false;
    }
    proxy->m_proxyType = static_cast<SshClient::ProxySettings::ProxyType>(type);
    proxy->m_usingProxy = true;
    const RefPtrConst<QtStr> host = SettingsTree::GetValue(*p, u"Host");
    if (!host) {
      LogSettingsFatal(target, u"The Connect\\Proxy\\Host setting is missing.");
      return false;
    }
    proxy->m_server = ncwstring(host->AsSeq());
    // 1080 is the usual SOCKS port, but it serves as the default for each of the proxy types
    // handled here, so an HTTP proxy listening elsewhere needs a Port entry.
    uint32_t port = 1080;
    if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*p, u"Port")) {
      SeqPtr<WCHAR> digits = v->AsSeq();
      port = static_cast<uint32_t>(digits.ReadNrWord64(10, 0xFFFFFFFFull));
    }
    proxy->SetProxyPort(port);
    if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*p, u"ResolveLocally")) {
      const int b = BoolWord(v->AsSeq());
      if (b < 0)
        LogSettingsIssue(target, u"The Connect\\Proxy\\ResolveLocally setting is invalid.");
      else
        proxy->m_resolveLocally = b == 1;
    }
    if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*p, u"UserName")) proxy->m_userName = ncwstring(v->AsSeq());
    if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(*p, u"Password")) {
      std::string utf8 = Utf8(v->AsSeq());
      proxy->SetPassword(Bytes(utf8));
      WipeMemory(utf8.data(), utf8.size());
    }
  }
  return true;
}

// --- Ssh -------------------------------------------------------------------------------------

bool StrellKroSftp::ReadSshSettings(const QtNameValueTree& tree, SshClient::Settings& settings,
                                    const LogTarget& target) {
  const QtNameValueTree* group = SettingsTree::FindChild(tree, u"Ssh");
  // Unlike Connect and Sftp, which may be left out, this group is required, because it names the
  // server.
  if (!group) {
    LogSettingsFatal(target, u"The required SSH settings are missing.");
    return false;
  }
  return ReadSshGroup(*group, u"Ssh", settings, target);
}

// Reads one SSH server, either the final one or the jump server. The name is the group's path and
// serves as the prefix of the messages, for example "Ssh" or "Connect\Proxy". A missing or empty
// Host is the one case that returns false; a word that does not fit in a later key brings a
// warning and reading goes on.
bool StrellKroSftp::ReadSshGroup(const QtNameValueTree& group, SeqPtr<WCHAR> name, SshClient::Settings& settings,
                                 const LogTarget& target) {
  auto text = [&](SeqPtr<WCHAR> prefix, SeqPtr<WCHAR> rest) {
    ncwstring t(u"The ");
    t.append(name);
    t.append(prefix);
    t.append(rest);
    return t;
  };
  // The argument is the key together with the rest of the sentence: "GssKex setting is invalid."
  // becomes "The Ssh\GssKex setting is invalid." The text is a temporary that lives until the end
  // of the call, so its view must not be kept.
  auto warn = [&](const WCHAR* key) { LogSettingsIssue(target, text(u"\\", SeqPtr<WCHAR>(key)).AsSeq()); };

  // A new object takes over the options, and the existing one is left alone. Jump settings start
  // as a copy of the outer settings, and writing this group's host and port into an object held by
  // both would send them to the same server.
  RefPtr<QtConnect> connect(new QtConnect);
  if (settings.m_connect) {
    const QtConnect& c = settings.m_connect.GetRef();
    connect->m_socketProvider = c.m_socketProvider;
    connect->m_tcpNoDelay = c.m_tcpNoDelay;
    connect->m_preferredIPversion = c.m_preferredIPversion;
    connect->m_intfList = c.m_intfList;
  }
  const RefPtrConst<QtStr> host = SettingsTree::GetValue(group, u"Host");
  if (!host || host->empty()) {
    // The Ssh group is the required one; a jump proxy's host is missing
    // like any proxy's.
    LogSettingsFatal(target, name.Equals(SeqPtr<WCHAR>(u"Ssh"))
                                 ? SeqPtr<WCHAR>(u"The required Ssh\\Host setting is missing.")
                                 : text(u"\\", u"Host setting is missing.").AsSeq());
    return false;
  }
  connect->m_host = host;
  uint64_t port = 22;
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"Port")) {
    SeqPtr<WCHAR> digits = v->AsSeq();
    port = digits.ReadNrWord64(10, 0xFFFFFFFFull);
  }
  connect->m_port = NumCast<uint16_t>(port);
  settings.m_connect = connect;

  // The member is written only for a valid word. A missing or invalid one leaves the value that
  // the settings came with, which for a jump server is the value copied from the outer settings.
  auto boolKey = [&](const WCHAR* key, bool& member, const WCHAR* warning) {
    if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, SeqPtr<WCHAR>(key))) {
      const int b = BoolWord(v->AsSeq());
      if (b < 0)
        warn(warning);
      else
        member = b == 1;
    }
  };
  boolKey(u"Obfuscation", settings.m_obfuscation, u"Obfuscation setting is invalid.");
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"ObfsKeyword")) {
    std::string utf8 = Utf8(v->AsSeq());
    // A text that is empty, or that Utf8 could not convert, stores no keyword, and the one already
    // in the settings stays.
    if (!utf8.empty()) {
      RefPtr<QtCrypt> keyword(new QtCrypt);
      keyword->SetPlainOrThrow(Bytes(utf8), u"ObfsKeyword");
      settings.m_obfuscationKeyword = keyword;
    }
    WipeMemory(utf8.data(), utf8.size());
  }
  if (RefPtr<QtVectS<QtNameValueTree>> blobs = SettingsTree::FindChildren(group, u"HostKeyBlob")) {
    for (uint64_t i = 0; i < blobs->Size(); ++i) {
      RefPtr<QtBytes> blob(new QtBytes);
      Base64Decode(View(blobs->At(i)->m_value), blob->GetWritable(), false);
      settings.m_hostKeys.push_back(blob.Get());
    }
  }
  // The key may be repeated. Each fingerprint is appended as plain text, without a check of its
  // format here.
  if (RefPtr<QtVectS<QtNameValueTree>> prints = SettingsTree::FindChildren(group, u"HostKeyPrint")) {
    for (uint64_t i = 0; i < prints->Size(); ++i)
      settings.m_hostKeyFingerprints.push_back(new QtStr(View(prints->At(i)->m_value)));
  }
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"UserName"))
    settings.m_userName = RefPtr<QtStr>(new QtStr(v->AsSeq()));
  ReadAuthMethods(group, name, settings, target);
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"Spn"))
    settings.m_servicePrincipalName = RefPtr<QtStr>(new QtStr(v->AsSeq()));
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"GssKex")) {
    // The list is tried first and the false words only after it, so a word found in both gets its
    // number from the list. Any other false word selects mode 2.
    const int i = WordIndex(v->AsSeq(), kGssKex);
    if (i >= 0)
      settings.m_gssKexMode = static_cast<uint32_t>(i);
    else if (IsFalseSettingWord(v->AsSeq()))
      settings.m_gssKexMode = 2;
    else
      warn(u"GssKex setting is invalid.");
  }
  boolKey(u"Delegation", settings.m_gssKexDelegation, u"Delegation setting is invalid.");
  // Pairs each key with the member it fills, so one loop can handle all five lists. The texts are
  // copied unchecked; no warning is given here for an algorithm name that nobody knows. To support
  // another list, add a row.
  const struct {
    const WCHAR* key;
    RefPtr<QtStr> SshClient::Settings::*member;
  } kAlgs[] = {{u"KexAlgs", &SshClient::Settings::m_kexAlgs},
               {u"HostKeyAlgs", &SshClient::Settings::m_hostKeyAlgs},
               {u"CipherAlgs", &SshClient::Settings::m_encrAlgs},
               {u"MacAlgs", &SshClient::Settings::m_macAlgs},
               {u"ComprAlgs", &SshClient::Settings::m_comprAlgs}};
  for (const auto& a : kAlgs)
    if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, SeqPtr<WCHAR>(a.key)))
      settings.*a.member = RefPtr<QtStr>(new QtStr(v->AsSeq()));

  RefPtr<QtSshOptions> options(new QtSshOptions);
  // "Default", a true word or a false word: 'd', 'y', 'n'.
  auto triState = [&](const WCHAR* key, const WCHAR* warning, auto set) {
    const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, SeqPtr<WCHAR>(key));
    if (!v) return;
    if (WordIs(v->AsSeq(), kDefault))
      set(100u);
    else if (IsTrueSettingWord(v->AsSeq()))
      set(121u);
    else if (IsFalseSettingWord(v->AsSeq()))
      set(110u);
    else
      warn(warning);
  };
  // The lambda passes a plain number and each caller casts it to its own enum. This works only
  // while both enums use the character codes 100, 121 and 110 as their values.
  triState(u"Elevation", u"Elevation setting is invalid.",
           [&](uint32_t x) { options->m_elevation = static_cast<SshElevation>(x); });
  triState(u"SendExtInfo", u"SendExtInfo setting is invalid.",
           [&](uint32_t x) { options->m_sendExtInfo = static_cast<SshSendExtInfo>(x); });
  // Set before the lookup, so a missing or invalid entry ends up with the same value as a false
  // word.
  options->m_noFlowControl = static_cast<SshNoFlowControl>(1);
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"NoFlowControl")) {
    const SeqPtr<WCHAR> t = v->AsSeq();
    if (IsFalseSettingWord(t))
      options->m_noFlowControl = static_cast<SshNoFlowControl>(1);
    else if (WordIndex(t, kNoFlowControlSupported) >= 0)
      options->m_noFlowControl = SshNoFlowControl::Supported;
    else if (WordIndex(t, kNoFlowControlPreferred) >= 0)
      options->m_noFlowControl = SshNoFlowControl::Preferred;
    else
      warn(u"NoFlowControl setting is invalid.");
  }
  if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(group, u"GlobalRequests")) {
    const SeqPtr<WCHAR> t = v->AsSeq();
    if (WordIs(t, kAutoDetect))
      options->m_globalRequests = SshGlobalRequests::AutoDetect;
    else if (IsTrueSettingWord(t))
      options->m_globalRequests = SshGlobalRequests::Supported;
    else if (IsFalseSettingWord(t))
      options->m_globalRequests = SshGlobalRequests::Unsupported;
    else
      warn(u"GlobalRequests setting is invalid.");
  }
  bool startReexchange = true;
  boolKey(u"StartReexchange", startReexchange, u"StartReexchange setting is invalid.");
  options->m_enableStartReexchange = startReexchange;
  bool keepAlive = true;
  // One switch controls four timers. With it on, which is also the case for a missing or invalid
  // entry, they get 30, 20, 90 and 20 seconds in the order below; a false word sets all four to 0.
  boolKey(u"KeepAlive", keepAlive, u"KeepAlive setting is invalid.");
  options->m_sendBasedKeepAliveTimeoutMs = keepAlive ? 30000 : 0;
  options->m_recvBasedKeepAliveTimeoutMs = keepAlive ? 20000 : 0;
  options->m_recvBasedKeepAliveRelaxedTimeoutMs = keepAlive ? 90000 : 0;
  options->m_recvBasedUnresponsivenessTimeoutMs = keepAlive ? 20000 : 0;
  settings.m_options = options;
  return true;
}

// Turns each AuthMethod entry into a login method, in the order of the tree. An entry that cannot
// be used is skipped with a warning and does not stop the mount, so the list may come out shorter
// than the tree, or even empty.
void StrellKroSftp::ReadAuthMethods(const QtNameValueTree& group, SeqPtr<WCHAR> name, SshClient::Settings& settings,
                                    const LogTarget& target) {
  RefPtr<QtVectS<QtNameValueTree>> methods = SettingsTree::FindChildren(group, u"AuthMethod");
  if (!methods) return;
  // Counts only the keys that could be read, starting at 1, whereas the number in the warnings
  // counts all entries from 0. With a password, a broken key and a good key, the good key gets
  // index 1 although it is AuthMethod[2].
  uint32_t keyIndex = 0;
  for (uint64_t i = 0; i < methods->Size(); ++i) {
    const QtNameValueTree& m = *methods->At(i);
    // The bracket is left open here, so each ending has to begin with "]". The second entry of the
    // Ssh group gives, for example, "The Ssh\AuthMethod[1]\KeyBlob setting is invalid."
    auto warn = [&](const WCHAR* ending) {
      ncwstring t(u"The ");
      t.append(name);
      t.append(u"\\AuthMethod[");
      t.append(ncwstring::FromNumber(i).AsSeq());
      t.append(SeqPtr<WCHAR>(ending));
      LogSettingsIssue(target, t.AsSeq());
    };
    // A missing or invalid entry counts as 0, the same as the first word of the list. An invalid
    // one does not discard the login method, it only brings a warning.
    auto sendUserName = [&]() {
      const RefPtrConst<QtStr> v = SettingsTree::GetValue(m, u"SendUserName");
      if (!v) return 0;
      const int mode = WordIndex(v->AsSeq(), kSendUserName);
      if (mode >= 0) return mode;
      warn(u"]\\SendUserName setting is invalid.");
      return 0;
    };
    const SeqPtr<WCHAR> kind = View(m.m_value);
    if (WordIs(kind, kNone)) {
      AddAuth(settings, RefPtr<SshClient::Auth>(new SshClient::NoneAuth));
    } else if (WordIs(kind, kPassword) || WordIs(kind, kPwdOverKbdi)) {
      const RefPtrConst<QtStr> password = SettingsTree::GetValue(m, u"Password");
      if (!password) {
        warn(u"] setting is missing a Password entry.");
        continue;
      }
      // Both kinds need the Password entry checked above, but KbdiFallback is read only for the
      // plain password method.
      if (WordIs(kind, kPassword)) {
        RefPtr<SshClient::PwdAuth> pwd(new SshClient::PwdAuth);
        pwd->SetPassword(password->AsSeq());
        pwd->m_kbdiFallback = false;
        if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(m, u"KbdiFallback")) {
          const int b = BoolWord(v->AsSeq());
          if (b < 0)
            warn(u"]\\KbdiFallback setting is invalid.");
          else
            pwd->m_kbdiFallback = b == 1;
        }
        AddAuth(settings, RefPtr<SshClient::Auth>(pwd));
      } else {
        RefPtr<SshClient::KbdiPwdAuth> kbdi(new SshClient::KbdiPwdAuth);
        kbdi->SetPassword(password->AsSeq());
        AddAuth(settings, RefPtr<SshClient::Auth>(kbdi));
      }
    } else if (WordIs(kind, kPublicKey)) {
      const RefPtrConst<QtStr> blob = SettingsTree::GetValue(m, u"KeyBlob");
      if (!blob) {
        warn(u"] setting is missing a KeyBlob entry.");
        continue;
      }
      const RefPtr<SshKeys::Keypair> keypair = SshKeys::KeypairFromBase64(blob->AsSeq());
      if (!keypair) {
        warn(u"]\\KeyBlob setting is invalid.");
        continue;
      }
      // Counted only after the key has been parsed, so a skipped entry leaves no gap in the
      // numbering.
      ++keyIndex;
      AddAuth(settings, RefPtr<SshClient::Auth>(
          new SshClient::PkKeypairAuth(SshClient::PkKeypairAuth::Source{2, keyIndex}, keypair, false)));
    } else if (WordIs(kind, kGssApiKeyEx)) {
      RefPtr<SshClient::GkexAuth> gkex(new SshClient::GkexAuth);
      gkex->m_sendUserName = sendUserName();
      AddAuth(settings, RefPtr<SshClient::Auth>(gkex));
    } else if (WordIs(kind, kGssApiWithMic)) {
      const int send = sendUserName();
      bool delegate = false;
      if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(m, u"Delegation")) {
        const int b = BoolWord(v->AsSeq());
        if (b < 0)
          warn(u"]\\Delegation setting is invalid.");
        else
          delegate = b == 1;
      }
      RefPtr<SshClient::GmicAuth> gmic(new SshClient::GmicAuth(send, delegate ? 1 : 0));
      if (const RefPtrConst<QtStr> v = SettingsTree::GetValue(m, u"Mechanisms")) {
        // An empty text keeps the mechanisms that the new object came with. Any other text
        // replaces them, which is why the list is cleared before the first piece is added.
        if (!v->empty()) {
          gmic->m_mechanisms.clear();
          SeqPtr<WCHAR> rest = v->AsSeq();
          // Cuts the text at the commas and skips empty pieces. "1.2.3,,1.2.4" gives "1.2.3", then
          // an empty piece, then "1.2.4". Pieces are not trimmed, so a blank after a comma becomes
          // part of the next piece.
          while (true) {
            uint64_t comma = 0;
            while (comma < rest.size() && rest[comma] != u',') ++comma;
            const SeqPtr<WCHAR> piece = Sub(rest, 0, comma);
            if (!piece.empty()) {
              Oid oid;
              // GSS-API identifies its mechanisms by OID. The words for Kerberos and NTLM are
              // short forms for their well-known OIDs; any other piece is taken as the text of an
              // OID.
              if (WordIndex(piece, kKerberos) >= 0)
                oid.FromStr(u"1.2.840.113554.1.2.2");
              else if (WordIndex(piece, kNtlm) >= 0)
                oid.FromStr(u"1.3.6.1.4.1.311.2.2.10");
              else
                oid.FromStr(piece);
              gmic->m_mechanisms.push_back(oid);
            }
            // No comma was found, so this was the last piece. The test has to come after the piece
            // is handled, or the last mechanism would be lost.
            if (comma >= rest.size()) break;
            rest = Sub(rest, comma + 1);
          }
        }
      }
      AddAuth(settings, RefPtr<SshClient::Auth>(gmic));
    } else {
      warn(u"] setting is invalid.");
    }
  }
}

// --- Sftp ------------------------------------------------------------------------------------

bool StrellKroSftp::ReadSftpSettings(const QtNameValueTree& tree, const LogTarget& target) {
  const QtNameValueTree* group = SettingsTree::FindChild(tree, u"Sftp");
  // Every Sftp setting is optional, so without the group the members keep their values. This
  // method has no failing result; each problem is just a warning.
  if (!group) return true;
  auto value = [&](const WCHAR* key) { return SettingsTree::GetValue(*group, SeqPtr<WCHAR>(key)); };
  auto boolKey = [&](const WCHAR* key, bool& member, const WCHAR* warning) {
    if (const RefPtrConst<QtStr> v = value(key)) {
      const int b = BoolWord(v->AsSeq());
      if (b < 0)
        LogSettingsIssue(target, SeqPtr<WCHAR>(warning));
      else
        member = b == 1;
    }
  };
  // The member receives the word's number in the list, so changing the order of a list also
  // changes what the stored value means.
  auto wordKey = [&](const WCHAR* key, uint8_t& member, SettingWordList words,
                     const WCHAR* warning) {
    if (const RefPtrConst<QtStr> v = value(key)) {
      const int i = WordIndex(v->AsSeq(), words);
      if (i < 0)
        LogSettingsIssue(target, SeqPtr<WCHAR>(warning));
      else
        member = static_cast<uint8_t>(i);
    }
  };
  // The warnings keep the names these settings had before ("StartOnInit",
  // "DirHandleOp"): readers of old logs look for them.
  boolKey(u"LogInOnInit", m_logInOnInit, u"The Sftp\\StartOnInit setting is invalid.");
  wordKey(u"EmulateCheckFile", m_emulateCheckFileMode, kEmulateCheckFile,
          u"The Sftp\\EmulateCheckFile setting is invalid.");
  wordKey(u"EmulateTextMode", m_emulateTextMode, kEmulateTextMode,
          u"The Sftp\\EmulateTextMode setting is invalid.");
  if (const RefPtrConst<QtStr> v = value(u"EmulateTextNewline")) {
    // The automatic word leaves m_emulateTextNewline as it is. Anything else has to be the
    // newline's bytes in hex: "0D0A" stands for CR LF.
    if (!WordIs(v->AsSeq(), kAutoNewline)) {
      datavect<unsigned char> bytes;
      // Decoding goes into a local buffer, so a text that turns out bad halfway cannot damage the
      // current newline. A text of nothing but blanks decodes without error but gives no bytes,
      // hence the separate test for empty.
      if (!HexDecode(v->AsSeq(), true, bytes) || bytes.empty()) {
        LogSettingsIssue(target, u"The Sftp\\EmulateTextNewline setting is invalid.");
      } else {
        m_emulateTextNewline.clear();
        for (unsigned char b : bytes) m_emulateTextNewline.push_back(static_cast<char>(b));
      }
    }
  }
  boolKey(u"EmulateTextSeek", m_emulateTextSeek, u"The Sftp\\EmulateTextSeek setting is invalid.");
  boolKey(u"NativeTextSeek", m_nativeTextSeek, u"The Sftp\\NativeTextSeek setting is invalid.");
  wordKey(u"DirHandleMisuse", m_dirHandleMisuse, kDirHandleMisuse,
          u"The Sftp\\DirHandleOp setting is invalid.");
  auto levelKey = [&](const WCHAR* key, uint32_t& member, const WCHAR* warning) {
    if (const RefPtrConst<QtStr> v = value(key)) {
      uint64_t n = 0;
      // Levels from 0 to 1000 are accepted; 1001 brings the warning and the member keeps its
      // value.
      if (WholeNumber(v->AsSeq(), 10, 1000, n))
        member = static_cast<uint32_t>(n);
      else
        LogSettingsIssue(target, SeqPtr<WCHAR>(warning));
    }
  };
  levelKey(u"ReadPipelineLevel", m_readPipelineLevel, u"The Sftp\\ReadPipelineLevel setting is invalid.");
  levelKey(u"ListPipelineLevel", m_listPipelineLevel, u"The Sftp\\ListPipelineLevel setting is invalid.");
  if (const RefPtrConst<QtStr> v = value(u"RealPathStatFlags")) {
    SeqPtr<WCHAR> t = v->AsSeq();
    // Only a lower-case "0x" marks a hex number, so "0x1F" is read as 31, while "0X1F" is tried as
    // decimal and refused at the X. A bare "0x" leaves an empty text, which WholeNumber refuses
    // too.
    const bool hex = t.size() >= 2 && t[0] == u'0' && t[1] == u'x';
    uint64_t n = 0;
    if (WholeNumber(hex ? Sub(t, 2) : t, hex ? 16 : 10, 0xFFFFFFFFull, n))
      m_realPathStatFlags = static_cast<uint32_t>(n);
    else
      LogSettingsIssue(target, u"The Sftp\\RealPathStatFlags setting is invalid.");
  }
  // Seconds the server may leave a request without a byte of its reply
  // (0: no limit).
  if (const RefPtrConst<QtStr> v = value(u"RequestTimeout")) {
    uint64_t seconds = 0;
    // Zero passes here on purpose, since it is the way to switch the limit off; PhaseTimeout has
    // no such value.
    if (WholeNumber(v->AsSeq(), 10, kMaxRequestTimeoutSeconds, seconds))
      m_requestTimeoutMs = seconds * 1000;
    else
      LogSettingsIssue(target, u"The Sftp\\RequestTimeout setting is invalid.");
  }
  return true;
}
