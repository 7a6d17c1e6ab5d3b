/*
 * Sorts a peer's SSH version line into an implementation kind and a product kind and reads a
 * version for each. IdentifyPeerSoftware walks kImplRows first and kProductRows second, each up to
 * its first match; the second walk depends on the first, because some product rows are gated on
 * the implementation found. The parsing helpers advance the view they are given, so callers pass a
 * copy when the whole line is needed again. The predicates then work on the stored kinds and
 * versions, and IsWindowsSftpServer also searches the line. An unset version fails both >= and <=,
 * which the predicates have to allow for.
 */
#include "ssh/transport/StrellSshPeer.h"

#include "base/Ensure.h"
#include "base/WException.h"
#include "framework/quanta/QtStr.h"

namespace StrellSsh {
namespace {

WCHAR FoldAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; }

// Position of the first occurrence of the ASCII pattern in the text, or
// npos; with noCase, 'A' to 'Z' match 'a' to 'z'.
uint64_t Find(SeqPtr<WCHAR> text, SeqPtr<char> pattern, bool noCase = false) {
  // An empty pattern is found at 0, even in an empty text.
  const uint64_t n = pattern.size();
  if (n > text.size()) return SeqPtr<WCHAR>::npos;
  for (uint64_t i = 0; i + n <= text.size(); ++i) {
    uint64_t k = 0;
    for (; k < n; ++k) {
      WCHAR a = text[i + k];
      // Widened through unsigned char so that a pattern byte of 0x80 or more is not sign-extended
      // into a different WCHAR.
      WCHAR b = static_cast<WCHAR>(static_cast<unsigned char>(pattern[k]));
      if (noCase ? FoldAscii(a) != FoldAscii(b) : a != b) break;
    }
    if (k == n) return i;
  }
  return SeqPtr<WCHAR>::npos;
}

bool Contains(SeqPtr<WCHAR> text, SeqPtr<char> pattern, bool noCase = false) {
  return Find(text, pattern, noCase) != SeqPtr<WCHAR>::npos;
}

// The result shares the memory of the text. from must not exceed the size, or the unsigned
// subtraction wraps.
SeqPtr<WCHAR> Tail(SeqPtr<WCHAR> text, uint64_t from) { return SeqPtr<WCHAR>(text.data() + from, text.size() - from); }

// A decimal number at the front of the text, below 65535; false (text
// unchanged) when there is no digit or the value is too large.
bool ReadComponent(SeqPtr<WCHAR>& text, uint16_t& value) {
  uint64_t i = 0;
  uint32_t v = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    v = v * 10 + static_cast<uint32_t>(text[i] - u'0');
    // Tested at each digit, so 32 bits suffice: v is at most 65534 * 10 + 9 = 655349. Refusing
    // 65535 also keeps a parsed number from being taken for kUnset.
    if (v >= Ver::kUnset) return false;
    ++i;
  }
  if (i == 0) return false;
  value = static_cast<uint16_t>(v);
  text = Tail(text, i);
  return true;
}

// How the version of a matching implementation row is found.
enum class VerRule : uint8_t { None, Own, After, AfterNoCase };

// test picks the row and after only locates the version, so a line can get a kind and still have
// an unset version. Row order matters where one test contains another: "libssh" also occurs in
// every "libssh2" line, so the libssh2 row has to come first.
struct ImplRow {
  const char* test;
  bool testNoCase;
  uint16_t kind;
  VerRule rule;
  const char* after;  // the pattern the version follows
};

// Tested in this order; the first match sets the implementation.
constexpr ImplRow kImplRows[] = {
    {"wirelib", false, kImplWirelib, VerRule::Own, nullptr},
    {"StrellSsh", false, kImplStrellSsh, VerRule::Own, nullptr},
    {"OpenSSH", false, kImplOpenSsh, VerRule::After, "-OpenSSH_"},
    {"JSCH", true, kImplJsch, VerRule::AfterNoCase, "-JSCH-"},
    {"libssh2", false, kImplLibssh2, VerRule::AfterNoCase, "-libssh2_"},
    {"libssh", false, kImplLibssh, VerRule::AfterNoCase, "-libssh_"},
    {"WeOnlyDo", false, kImplWeOnlyDo, VerRule::None, nullptr},
    {"dropbear", true, kImplDropbear, VerRule::AfterNoCase, "-dropbear_"},
    {"moussh", false, kImplMoussh, VerRule::After, "-moussh-"},
    {"cryptlib", false, kImplCryptlib, VerRule::None, nullptr},
    {"J2SSH_Maverick", false, kImplMaverick, VerRule::After, "J2SSH_Maverick_"},
    {"Maverick_SSHD", false, kImplMaverick, VerRule::None, nullptr},
    {"Pragma FortressSSH", false, kImplPragmaFortress, VerRule::After, "Pragma FortressSSH "},
};

// How the version of a matching product row is found.
enum class ProdRule : uint8_t {
  None,
  After,           // ParseVerAfterText, exact, with the row's mode
  Digit,           // ParseVerAfterDigit with the row's mode
  DigitNeedMinor,  // Digit, unset again when the second component is unset
  Proto,           // ParseVerAfterProto
};

// Which implementations a product row is tested for.
enum class ImplGate : uint8_t { Any, OwnLibraries, Wirelib };

// after is null exactly in the rows whose rule is None or Proto, which do not read it; a new row
// with another rule needs a pattern. mode is handed to Ver::Parse and picks the separators.
struct ProductRow {
  const char* test;
  uint16_t product;
  ImplGate gate;
  ProdRule rule;
  const char* after;
  int mode;
  uint16_t setImpl;  // 0: the implementation stays
};

// Tested after the implementation rows, in this order; the first match
// decides (Server-VIII and mod_sftp have extra steps, below).
constexpr ProductRow kProductRows[] = {
    {"Server-VIII", kProductServerViii, ImplGate::Any, ProdRule::Digit, "SSH-2.0-Server-VIII-hpn14v", 0, 0},
    {"Tarvane SSH Server", kProductTarvaneServer, ImplGate::Any, ProdRule::DigitNeedMinor, "Tarvane SSH Server", 0, 0},
    {"Drosmel", kProductTarvaneServer, ImplGate::OwnLibraries, ProdRule::DigitNeedMinor, "Drosmel", 0, 0},
    {"SSH Tectia Server", kProductTectiaServer, ImplGate::Any, ProdRule::Proto, nullptr, 0, kImplTectia},
    {"VShell", kProductVShell, ImplGate::Any, ProdRule::After, "-VShell_", 2, kImplVShell},
    {"CerberusFTPServer", kProductCerberus, ImplGate::Any, ProdRule::After, "-CerberusFTPServer_", 0, 0},
    {"Sun_SSH", kProductSunSsh, ImplGate::Any, ProdRule::After, "-Sun_SSH_", 0, 0},
    {"WingFTPserver", kProductWingFtp, ImplGate::Any, ProdRule::None, nullptr, 0, 0},
    {"mod_sftp", kProductModSftp, ImplGate::Any, ProdRule::After, "-mod_sftp/", 0, 0},
    {"GXSSSHD", kProductGxSshd, ImplGate::Any, ProdRule::None, nullptr, 0, 0},
    {nullptr, kProductSftpServer, ImplGate::Any, ProdRule::None, nullptr, 0, 0},  // whole-line test
    {"CrushFTPSSHD", kProductCrushFtp, ImplGate::Any, ProdRule::None, nullptr, 0, 0},
    {"GoAnywhere", kProductGoAnywhere, ImplGate::Any, ProdRule::Digit, "GoAnywhere", 0, 0},
    {"MFT", kProductGoAnywhere, ImplGate::Any, ProdRule::After, "MFT_v", 0, 0},
    {"Tarvane SSH Client", kProductTarvaneClient, ImplGate::Any, ProdRule::DigitNeedMinor, "Tarvane SSH Client", 0, 0},
    {"Pontivare", kProductTarvaneClient, ImplGate::Wirelib, ProdRule::DigitNeedMinor, "Pontivare", 0, 0},
    {"SSH Secure Shell", kProductSshSecureShell, ImplGate::Any, ProdRule::Proto, nullptr, 0, kImplTectia},
    {"SecureFX", kProductSecureFx, ImplGate::Any, ProdRule::After, "-SecureFX_", 2, kImplVShell},
    {"SecureCRT", kProductSecureCrt, ImplGate::Any, ProdRule::After, "-SecureCRT_", 2, kImplVShell},
    {"PuTTY", kProductPutty, ImplGate::Any, ProdRule::Digit, "-PuTTY_", 0, 0},
    {"FileZilla", kProductFileZilla, ImplGate::Any, ProdRule::Digit, "-FileZilla_", 0, 0},
    {"WinSCP", kProductWinScp, ImplGate::Any, ProdRule::Digit, "-WinSCP_", 0, 0},
    {"Cyberduck", kProductCyberduck, ImplGate::Any, ProdRule::Digit, "-Cyberduck", 0, 0},
    {"WS_FTP", kProductWsFtp, ImplGate::Any, ProdRule::Digit, "-WS_FTP-", 3, 0},
    {"Cisco", kProductCisco, ImplGate::Any, ProdRule::Digit, "-Cisco-", 0, 0},
    {"IP*Works! SSH Client", kProductIpWorks, ImplGate::Any, ProdRule::Digit, "IP*Works! SSH Client", 0, 0},
    {"Beyond", kProductBeyond, ImplGate::Any, ProdRule::None, nullptr, 0, 0},
    {"AutoMate", kProductAutoMate, ImplGate::Any, ProdRule::None, nullptr, 0, 0},
    {"wirelib: ClientSftp", kProductWirelibClientSftp, ImplGate::Wirelib, ProdRule::None, nullptr, 0, 0},
    {"wirelib: SftpXfer", kProductWirelibSftpXfer, ImplGate::Wirelib, ProdRule::None, nullptr, 0, 0},
};

// impl is the kind found by the implementation rows, so "Drosmel", for example, is looked for only
// in lines that already matched wirelib or StrellSsh.
bool GateOpen(ImplGate g, uint16_t impl) {
  switch (g) {
    case ImplGate::Any:
      return true;
    case ImplGate::OwnLibraries:
      return impl == kImplWirelib || impl == kImplStrellSsh;
    case ImplGate::Wirelib:
      return impl == kImplWirelib;
  }
  return false;
}

// line is taken by value: the helpers advance this copy, and the caller keeps the whole line.
Ver ProductVersion(const ProductRow& r, SeqPtr<WCHAR> line) {
  switch (r.rule) {
    case ProdRule::None:
      return Ver();
    case ProdRule::After:
      return ParseVerAfterText(line, r.after, false, r.mode);
    case ProdRule::Digit:
      return ParseVerAfterDigit(line, r.after, r.mode);
    case ProdRule::DigitNeedMinor: {
      Ver v = ParseVerAfterDigit(line, r.after, r.mode);
      // A lone number is not accepted as a version here: "Drosmel 8" gives an unset version,
      // "Drosmel 8.12" gives 8.12.
      return v.IsSetAt(1) ? v : Ver();
    }
    case ProdRule::Proto:
      return ParseVerAfterProto(line);
  }
  return Ver();
}

// Not the same as !(v >= bound), which is also true for an unset version. Here a peer whose
// version could not be read does not count as old.
bool IsSetAndBelow(const Ver& v, std::initializer_list<uint16_t> bound) {
  return v.IsSet() && !(v >= Ver::FromList(bound));
}

}  // namespace

// --- Ver ---------------------------------------------------------------------

Ver Ver::FromList(const uint16_t* list, uint64_t n) {
  Ver v;
  for (uint64_t i = 0; i < n && i < 4; ++i) v.m_c[i] = list[i];
  return v;
}

uint16_t Ver::operator[](uint64_t idx) const {
  KRO_ENSURE(idx < 4, "StrellSsh::Ver::operator []");
  return m_c[idx];
}

uint16_t& Ver::operator[](uint64_t idx) {
  KRO_ENSURE(idx < 4, "StrellSsh::Ver::operator []");
  return m_c[idx];
}

int Ver::Compare(const Ver& o) const {
  for (int i = 0; i < 4; ++i) {
    // With unset taken as 0, 7.5 equals 7.5.0 and is below 7.5.1. Without this, kUnset (0xFFFF)
    // would make the shorter version the larger one.
    uint16_t a = m_c[i] == kUnset ? 0 : m_c[i];
    uint16_t b = o.m_c[i] == kUnset ? 0 : o.m_c[i];
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// When either side is unset both operators give false, so !(a >= b) does not imply a <= b.
bool Ver::operator>=(const Ver& o) const { return IsSet() && o.IsSet() && Compare(o) >= 0; }
bool Ver::operator<=(const Ver& o) const { return IsSet() && o.IsSet() && Compare(o) <= 0; }

Ver Ver::Parse(SeqPtr<WCHAR>& text, int mode) {
  Ver v;
  // Without a leading number the version stays unset and the text does not move.
  if (!ReadComponent(text, v.m_c[0])) return v;
  WCHAR sep = mode == 1 ? u'_' : u'.';
  for (int i = 1; i < 4; ++i) {
    if (text.empty()) break;
    // Mode 2 settles its separator once, after the first number: "4_0_1" gives 4.0.1, but "4_0.1"
    // stops at 4.0.
    if (mode == 2 && i == 1 && text[0] == u'_') sep = u'_';
    WCHAR s = mode == 3 && i == 3 ? u'-' : sep;
    if (text[0] != s) break;
    // The separator is skipped on a copy and taken over only when a number follows. "7.x" thus
    // gives 7 and leaves ".x" in the text.
    SeqPtr<WCHAR> rest = Tail(text, 1);
    if (!ReadComponent(rest, v.m_c[i])) break;
    text = rest;
  }
  return v;
}

// --- version helpers -------------------------------------------------------

SeqPtr<WCHAR> SplitProtoVersion(SeqPtr<WCHAR>& text) {
  if (text.size() < 4 || Find(SeqPtr<WCHAR>(text.data(), 4), "SSH-") != 0) return SeqPtr<WCHAR>();
  // The search starts behind the '-' of "SSH-", so the next '-' ends the protocol number:
  // "SSH-2.0-OpenSSH_9.2" splits into "SSH-2.0-" and "OpenSSH_9.2". A prefix found this way has at
  // least five characters, so an empty result can only mean failure.
  for (uint64_t i = 4; i < text.size(); ++i) {
    if (text[i] == u'-') {
      SeqPtr<WCHAR> prefix(text.data(), i + 1);
      text = Tail(text, i + 1);
      return prefix;
    }
  }
  return SeqPtr<WCHAR>();
}

Ver ParseVerAfterProto(SeqPtr<WCHAR>& text) {
  if (SplitProtoVersion(text).empty()) return Ver();
  return Ver::Parse(text, 0);
}

Ver ParseOwnVerAfterProto(SeqPtr<WCHAR>& text) {
  Ver v = ParseVerAfterProto(text);
  // 9.99 is what builds without a version number announce.
  if (v[0] == 9 && v[1] == 99 && !v.IsSetAt(2)) return Ver();
  return v;
}

Ver ParseVerAfterText(SeqPtr<WCHAR>& text, SeqPtr<char> pattern, bool noCase, int mode) {
  uint64_t at = Find(text, pattern, noCase);
  if (at == SeqPtr<WCHAR>::npos) return Ver();
  // The text moves past the pattern even if no number follows it.
  text = Tail(text, at + pattern.size());
  return Ver::Parse(text, mode);
}

Ver ParseVerAfterDigit(SeqPtr<WCHAR>& text, SeqPtr<char> pattern, int mode) {
  uint64_t at = Find(text, pattern);
  if (at == SeqPtr<WCHAR>::npos) return Ver();
  // Anything between the pattern and the first digit is skipped: with "-PuTTY_" the line
  // "SSH-2.0-PuTTY_Release_0.78" gives 0.78.
  uint64_t i = at + pattern.size();
  while (i < text.size() && !(text[i] >= u'0' && text[i] <= u'9')) ++i;
  if (i == text.size()) return Ver();
  text = Tail(text, i);
  return Ver::Parse(text, mode);
}

// --- classification ----------------------------------------------------------

PeerSoftware IdentifyPeer(const RefPtr<QtStr>& version) {
  if (!version) return PeerSoftware();
  return IdentifyPeerSoftware(version->AsSeq());
}

// For "SSH-2.0-OpenSSH_9.2p1 Debian-2" the OpenSSH row matches, the text after "-OpenSSH_" is
// "9.2p1 Debian-2", and parsing stops at the 'p' with 9.2. No product row matches, so the product
// stays 0.
PeerSoftware IdentifyPeerSoftware(SeqPtr<WCHAR> line) {
  PeerSoftware p;
  for (const ImplRow& r : kImplRows) {
    if (!Contains(line, r.test, r.testNoCase)) continue;
    p.m_impl = r.kind;
    // The helpers advance t, while the product rows below still need the whole line.
    SeqPtr<WCHAR> t = line;
    switch (r.rule) {
      case VerRule::None:
        break;
      case VerRule::Own:
        p.m_implVer = ParseOwnVerAfterProto(t);
        break;
      case VerRule::After:
        p.m_implVer = ParseVerAfterText(t, r.after, false, 0);
        break;
      case VerRule::AfterNoCase:
        p.m_implVer = ParseVerAfterText(t, r.after, true, 0);
        break;
    }
    break;
  }
  for (const ProductRow& r : kProductRows) {
    if (!GateOpen(r.gate, p.m_impl)) continue;
    // The row with a null test stands for one complete version line and is compared instead of
    // searched.
    if (r.test ? !Contains(line, r.test) : CompareSeq(line, SeqPtr<WCHAR>(u"SSH-2.0-SFTP Server"), 0) != 0) continue;
    p.m_product = r.product;
    p.m_productVer = ProductVersion(r, line);
    // This replaces the kind only. m_implVer stays as the first loop left it; the version read for
    // this row is in m_productVer.
    if (r.setImpl) p.m_impl = r.setImpl;
    if (r.product == kProductServerViii && p.m_impl == 0) {
      // An OpenSSH build under another name; its build number tells the
      // OpenSSH release.
      p.m_impl = kImplOpenSsh;
      // "SSH-2.0-Server-VIII-hpn14v11" has build number 11 and so counts as OpenSSH 7.2. Other
      // build numbers leave m_implVer unset.
      if (p.m_productVer[0] == 2) p.m_implVer = Ver::FromList({6, 6, 1});
      else if (p.m_productVer[0] == 11) p.m_implVer = Ver::FromList({7, 2});
    }
    // A mod_sftp line without a readable version counts as 1.0.0, which keeps IsOldModSftp false
    // for it.
    if (r.product == kProductModSftp && !p.m_productVer.IsSet()) p.m_productVer = Ver::FromList({1, 0, 0});
    break;
  }
  return p;
}

// --- predicates ----------------------------------------------------------------

bool IsWindowsSftpServer(const PeerSoftware& p, SeqPtr<WCHAR> line) {
  if (p.m_product == kProductTarvaneServer || p.m_product == kProductCerberus) return true;
  // Has to come before the plain search, because both spellings contain "windows".
  if (Contains(line, "x-windows", true) || Contains(line, "xwindows", true)) return false;
  return Contains(line, "windows", true);
}

// Exceptions apply only while the peer is a server; for side 2 the answer is always true.
bool PeerAcceptsDefaultExtInfo(int side, const PeerSoftware& p) {
  return !(side == 1 && (p.m_impl == kImplMaverick || p.m_product == kProductCrushFtp ||
                         p.m_product == kProductGoAnywhere));
}

bool NotOpenSsh70To75(const PeerSoftware& p) {
  if (p.m_impl != kImplOpenSsh) return true;
  const Ver& v = p.m_implVer;
  if (!v.IsSet()) return false;
  if (v[0] < 7) return true;
  if (!v.IsSetAt(1)) return false;
  return !(v <= Ver::FromList({7, 5}));
}

// The two sides have opposite defaults: an unknown server is taken as capable, an unknown client
// is not. Dropbear differs by side as well, refused as a server and accepted as a client.
bool RemoteGlobalRequestCapable(int side, const PeerSoftware& p) {
  if (side == 1) {
    if (p.m_impl == kImplOpenSsh && IsSetAndBelow(p.m_implVer, {2, 5})) return false;
    if (p.m_product == kProductCerberus && IsSetAndBelow(p.m_productVer, {9})) return false;
    return p.m_impl != kImplDropbear;
  }
  if (side == 2) {
    // An unset version fails <= and goes on to the switch, so an OpenSSH client without a version
    // counts as capable.
    if (p.m_impl == kImplOpenSsh && p.m_implVer <= Ver::FromList({3, 5})) return false;
    if (p.m_product == kProductPutty && IsSetAndBelow(p.m_productVer, {0, 58})) return false;
    if (p.m_product == kProductWsFtp || p.m_impl == kImplWeOnlyDo || p.m_product == kProductCisco ||
        p.m_impl == kImplTectia || p.m_product == kProductAutoMate)
      return false;
    switch (p.m_impl) {
      case kImplWirelib: case kImplStrellSsh: case kImplOpenSsh: case kImplVShell: case kImplJsch:
      case kImplLibssh: case kImplLibssh2: case kImplDropbear: case kImplMoussh: case kImplCryptlib:
        return true;
    }
    // The range relies on the order of the product enumerators: PuTTY, FileZilla, WinSCP and
    // Cyberduck must stay consecutive.
    return (p.m_product >= kProductPutty && p.m_product <= kProductCyberduck) || p.m_product == kProductIpWorks ||
           p.m_product == kProductBeyond;
  }
  throw WLitException(u"StrellSsh::RemoteGlobalRequestCapable: invalid protocol side");
}

// 0.9.9 is old, 1.0.0 is not, and an unset version is not old either.
bool IsOldModSftp(const PeerSoftware& p) {
  return p.m_product == kProductModSftp && IsSetAndBelow(p.m_productVer, {1});
}

// The Tectia and VShell kinds also cover products whose rows set them, such as SSH Secure Shell,
// SecureFX and SecureCRT. An unknown client gives false.
bool ClientSftpCompat(const PeerSoftware& p) {
  if (p.m_product == kProductTarvaneClient || p.m_product == kProductFileZilla || p.m_product == kProductWinScp)
    return true;
  if (p.m_product == kProductWirelibClientSftp) return false;
  return p.m_impl == kImplStrellSsh || p.m_impl == kImplTectia || p.m_impl == kImplVShell;
}

}  // namespace StrellSsh
