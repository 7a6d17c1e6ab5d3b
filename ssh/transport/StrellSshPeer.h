// Peer software identification: the peer's SSH version line (for example
// "SSH-2.0-OpenSSH_9.2p1 Debian-2") is classified into an implementation
// kind and a product kind by a fixed, ordered list of substring tests, and
// small predicates answer what other layers ask about the peer. Only the
// classification that the SFTP front end reads is kept here: the kinds,
// not the parsed versions.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

class QtStr;

namespace StrellSsh {

struct PeerSoftware {
  uint16_t m_impl = 0;     // implementation kind; 0 unknown
  uint16_t m_product = 0;  // product kind; 0 unknown
};

// Implementation kinds used by the predicates below.
enum : uint16_t {
  kImplWirelib = 1,
  kImplStrellSsh = 2,
  kImplOpenSsh = 3,
};

// Product kinds used by the predicates below.
enum : uint16_t {
  kProductServerViii = 1,
  kProductTarvaneServer = 2,
  kProductModSftp = 8,
  kProductTarvaneClient = 13,
  kProductPutty = 17,
  kProductFileZilla = 18,
  kProductWinScp = 19,
  kProductCyberduck = 20,
  kProductWirelibClientSftp = 26,
  kProductWirelibSftpXfer = 27,
};

// Classifies the version line held by the quantum; a null reference gives
// the all-unknown result.
PeerSoftware IdentifyPeer(const RefPtr<QtStr>& version);
PeerSoftware IdentifyPeerSoftware(SeqPtr<WCHAR> text);

inline bool IsOpenSsh(const PeerSoftware& p) { return p.m_impl == kImplOpenSsh; }
inline bool IsWirelibSftpXfer(const PeerSoftware& p) { return p.m_product == kProductWirelibSftpXfer; }
// Whether the client copes with NAME replies whose attributes lack the
// modification time.
bool ClientSftpCompat(const PeerSoftware& p);

}  // namespace StrellSsh
