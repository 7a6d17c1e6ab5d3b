// Peer software identification: the peer's SSH version line (for example
// "SSH-2.0-OpenSSH_9.2p1 Debian-2") is classified into an implementation
// kind and a product kind, each with a parsed version, by a fixed, ordered
// list of substring tests, and small predicates answer what other layers
// ask about the peer (may a global request be sent, does the peer need a
// workaround). Nothing here is configurable; the same functions serve the
// client side (the peer is a server) and the server side (the peer is a
// client).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

class QtStr;

namespace StrellSsh {

// A software version of up to four 16-bit components; 0xFFFF marks a
// component as not set. A version is set when its first component is.
class Ver {
 public:
  static constexpr uint16_t kUnset = 0xFFFF;

  Ver() : m_c{kUnset, kUnset, kUnset, kUnset} {}
  // The first min(4, n) numbers of the list; the rest stay unset.
  static Ver FromList(const uint16_t* list, uint64_t n);
  static Ver FromList(std::initializer_list<uint16_t> list) { return FromList(list.begin(), list.size()); }

  // Parses a version from the front of the text and advances the text past
  // what it consumed. Mode 0: '.' separators; mode 1: '_' separators; mode
  // 2: '.' or, decided after the first number, '_'; mode 3: '.', but '-'
  // before the fourth component.
  static Ver Parse(SeqPtr<WCHAR>& text, int mode);

  uint16_t operator[](uint64_t idx) const;
  uint16_t& operator[](uint64_t idx);
  bool IsSet() const { return m_c[0] != kUnset; }
  bool IsSetAt(uint64_t idx) const { return (*this)[idx] != kUnset; }

  // False when either version is unset; otherwise the components compared
  // in order, an unset one counting as 0.
  bool operator>=(const Ver& o) const;
  bool operator<=(const Ver& o) const;

 private:
  // -1, 0, 1; only for two set versions.
  int Compare(const Ver& o) const;
  uint16_t m_c[4];
};

struct PeerSoftware {
  uint16_t m_impl = 0;  // implementation kind; 0 unknown
  Ver m_implVer;
  uint16_t m_product = 0;  // product kind; 0 unknown
  Ver m_productVer;
};

// Implementation kinds.
enum : uint16_t {
  kImplWirelib = 1,
  kImplStrellSsh = 2,
  kImplOpenSsh = 3,
  kImplTectia = 4,
  kImplVShell = 5,
  kImplJsch = 6,
  kImplLibssh = 7,
  kImplLibssh2 = 8,
  kImplWeOnlyDo = 9,
  kImplDropbear = 10,
  kImplMoussh = 11,
  kImplCryptlib = 12,
  kImplMaverick = 13,
  kImplPragmaFortress = 14,
};

// Product kinds.
enum : uint16_t {
  kProductServerViii = 1,
  kProductTarvaneServer = 2,
  kProductTectiaServer = 3,
  kProductVShell = 4,
  kProductCerberus = 5,
  kProductSunSsh = 6,
  kProductWingFtp = 7,
  kProductModSftp = 8,
  kProductGxSshd = 9,
  kProductSftpServer = 10,
  kProductCrushFtp = 11,
  kProductGoAnywhere = 12,
  kProductTarvaneClient = 13,
  kProductSshSecureShell = 14,
  kProductSecureCrt = 15,
  kProductSecureFx = 16,
  kProductPutty = 17,
  kProductFileZilla = 18,
  kProductWinScp = 19,
  kProductCyberduck = 20,
  kProductWsFtp = 21,
  kProductCisco = 22,
  kProductIpWorks = 23,
  kProductBeyond = 24,
  kProductAutoMate = 25,
  kProductWirelibClientSftp = 26,
  kProductWirelibSftpXfer = 27,
};

// Classifies the version line held by the quantum; a null reference gives
// the all-unknown result.
PeerSoftware IdentifyPeer(const RefPtr<QtStr>& version);
PeerSoftware IdentifyPeerSoftware(SeqPtr<WCHAR> text);

// Version helpers; each takes the text by reference and advances it past
// what it consumed.
// "SSH-<proto>-" split off the front of the text (returned, text advanced),
// or an empty view with the text unchanged.
SeqPtr<WCHAR> SplitProtoVersion(SeqPtr<WCHAR>& text);
// The version right after the protocol prefix (mode 0); unset without one.
Ver ParseVerAfterProto(SeqPtr<WCHAR>& text);
// As ParseVerAfterProto, but 9.99 (two components) counts as unset.
Ver ParseOwnVerAfterProto(SeqPtr<WCHAR>& text);
// The version after the first occurrence of the pattern (ASCII
// case-insensitive with noCase); unset when it does not occur.
Ver ParseVerAfterText(SeqPtr<WCHAR>& text, SeqPtr<char> pattern, bool noCase = false, int mode = 2);
// The version at the first digit after the first exact occurrence of the
// pattern; unset when it does not occur or no digit follows.
Ver ParseVerAfterDigit(SeqPtr<WCHAR>& text, SeqPtr<char> pattern, int mode = 3);

// Predicates. The protocol side is 1 when this process is the client (the
// peer is a server) and 2 when it is the server.
bool IsWindowsSftpServer(const PeerSoftware& p, SeqPtr<WCHAR> versionLine);
bool PeerAcceptsDefaultExtInfo(int side, const PeerSoftware& p);
bool NotOpenSsh70To75(const PeerSoftware& p);
// Throws WLitException for a side other than 1 or 2.
bool RemoteGlobalRequestCapable(int side, const PeerSoftware& p);
inline bool IsPragmaFortress(const PeerSoftware& p) { return p.m_impl == kImplPragmaFortress; }
inline bool IsOpenSshLike(const PeerSoftware& p) {
  return p.m_impl == kImplOpenSsh || p.m_product == kProductSunSsh || p.m_product == kProductModSftp;
}
bool IsOldModSftp(const PeerSoftware& p);
inline bool IsGxsSshd(const PeerSoftware& p) { return p.m_product == kProductGxSshd; }
inline bool IsWingFtpServer(const PeerSoftware& p) { return p.m_product == kProductWingFtp; }
// Whether the client copes with NAME replies whose attributes lack the
// modification time.
bool ClientSftpCompat(const PeerSoftware& p);
inline bool IsOpenSsh(const PeerSoftware& p) { return p.m_impl == kImplOpenSsh; }
inline bool IsWirelibSftpXfer(const PeerSoftware& p) { return p.m_product == kProductWirelibSftpXfer; }

}  // namespace StrellSsh
