#include "ssh/transport/StrellSshPeer.h"

#include "framework/quanta/QtStr.h"

namespace StrellSsh {
namespace {

// Whether text contains the ASCII pattern; with foldCase, 'A' to 'Z' match
// 'a' to 'z'.
bool Contains(SeqPtr<WCHAR> text, const char* pattern, bool foldCase = false) {
  uint64_t n = 0;
  while (pattern[n]) ++n;
  if (n > text.size()) return false;
  auto fold = [foldCase](WCHAR c) -> WCHAR { return foldCase && c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; };
  for (uint64_t i = 0; i + n <= text.size(); ++i) {
    uint64_t k = 0;
    while (k < n && fold(text[i + k]) == fold(static_cast<WCHAR>(static_cast<unsigned char>(pattern[k])))) ++k;
    if (k == n) return true;
  }
  return false;
}

struct ImplRow {
  const char* pattern;
  bool foldCase;
  uint16_t kind;
};

// Tested in this order; the first match decides.
constexpr ImplRow kImplRows[] = {
    {"wirelib", false, kImplWirelib},
    {"StrellSsh", false, kImplStrellSsh},
    {"OpenSSH", false, kImplOpenSsh},
};

struct ProductRow {
  const char* pattern;
  uint16_t product;
  uint16_t onlyWithImpl;  // 0: any implementation
};

// Tested after the implementation, in this order; the first match decides.
constexpr ProductRow kProductRows[] = {
    {"Tarvane SSH Server", kProductTarvaneServer, 0},
    {"Drosmel", kProductTarvaneServer, kImplWirelib},  // also for kImplStrellSsh, below
    {"mod_sftp", kProductModSftp, 0},
    {"Tarvane SSH Client", kProductTarvaneClient, 0},
    {"Pontivare", kProductTarvaneClient, kImplWirelib},
    {"PuTTY", kProductPutty, 0},
    {"FileZilla", kProductFileZilla, 0},
    {"WinSCP", kProductWinScp, 0},
    {"Cyberduck", kProductCyberduck, 0},
    {"wirelib: ClientSftp", kProductWirelibClientSftp, kImplWirelib},
    {"wirelib: SftpXfer", kProductWirelibSftpXfer, kImplWirelib},
};

}  // namespace

PeerSoftware IdentifyPeer(const RefPtr<QtStr>& version) {
  if (!version) return PeerSoftware();
  return IdentifyPeerSoftware(version->AsSeq());
}

PeerSoftware IdentifyPeerSoftware(SeqPtr<WCHAR> text) {
  PeerSoftware p;
  for (const ImplRow& r : kImplRows) {
    if (Contains(text, r.pattern, r.foldCase)) {
      p.m_impl = r.kind;
      break;
    }
  }
  // An OpenSSH build that announces itself under another name.
  if (Contains(text, "Server-VIII")) {
    p.m_product = kProductServerViii;
    if (p.m_impl == 0) p.m_impl = kImplOpenSsh;
    return p;
  }
  for (const ProductRow& r : kProductRows) {
    if (r.onlyWithImpl) {
      // "Drosmel" names the server of both own libraries.
      const bool own = r.product == kProductTarvaneServer
                           ? (p.m_impl == kImplWirelib || p.m_impl == kImplStrellSsh)
                           : p.m_impl == r.onlyWithImpl;
      if (!own) continue;
    }
    if (Contains(text, r.pattern)) {
      p.m_product = r.product;
      return p;
    }
  }
  return p;
}

bool ClientSftpCompat(const PeerSoftware& p) {
  if (p.m_product == kProductTarvaneClient || p.m_product == kProductFileZilla || p.m_product == kProductWinScp)
    return true;
  if (p.m_product == kProductWirelibClientSftp) return false;
  return p.m_impl == kImplStrellSsh;
}

}  // namespace StrellSsh
