// The merge of pending changes into a freshly read profile file.
#include "base/Ensure.h"
#include "crypto/ByteBuffers.h"
#include "crypto/TextEncodings.h"
#include "ssh/client/profile/TskConfig.h"

namespace {

// Indexes into the caller's counters array, so an array passed to MergeConfig needs room for six
// values in this order.
enum Counter { HostAdded, HostReplaced, HostRemoved, PairAdded, PairReplaced, PairRemoved };

void Count(uint64_t* counters, Counter c, uint64_t n = 1) {
  if (counters) counters[c] += n;
}

// Same blob, same host name (compared through its SHA-256 name form, so
// without regard to letter case) and same port.
bool SameHostKey(const SshKeys::HostKeyToken& a, const SshKeys::HostKeyToken& b) {
  // Port and blob are compared first, so that the two name hashes are computed only for tokens
  // that agree in both.
  if (a.GetPort() != b.GetPort() || !SameBytes(a.GetPublicKeyBlob(), b.GetPublicKeyBlob())) return false;
  const basic_ncstring<WCHAR> ha = a.GetHost(), hb = b.GetHost();
  return NameToSha256Base32(ha.AsSeq()) == NameToSha256Base32(hb.AsSeq());
}

// Applies the operations in order, each one seeing the result of those before it. Kinds 0 and 1
// add the key, other kinds remove it; kind 3 removes only entries whose origin is 1.
void MergeHostKeys(TskConfig& fresh, const TskConfig& d, uint64_t* counters) {
  for (uint64_t i = 0; i < d.hostKeyOps.size(); ++i) {
    const TskConfig::HostKeyOp& op = d.hostKeyOps[i];
    const bool add = op.m_op == 0 || op.m_op == 1;
    if (add) {
      KRO_ENSURE(op.m_key->IsVerifiedKey(), "TskConfig::MergeConfig");
    } else {
      KRO_ENSURE(op.m_key->IsAnyHostKey(), "TskConfig::MergeConfig");
    }
    uint64_t removed = 0;
    bool stopped = false;
    for (size_t k = 0; k < fresh.hostKeys.size();) {
      if (!SameHostKey(fresh.hostKeys[k].GetRef(), op.m_key.GetRef())) {
        ++k;
        continue;
      }
      // Kind 0 with a non-zero origin gives way to an entry already held: the fresh list stays as
      // it is and nothing is counted. Kind 1, or kind 0 with origin 0, replaces the entry.
      if (add && op.m_op == 0 && op.m_key->GetOrigin() != 0) {
        stopped = true;
        break;
      }
      if (op.m_op == 3 && fresh.hostKeys[k]->GetOrigin() != 1) {
        ++k;
        continue;
      }
      // k stays put, since the next entry moves into this place; the scan goes on so that
      // duplicates go too.
      fresh.hostKeys.erase(fresh.hostKeys.begin() + static_cast<std::ptrdiff_t>(k));
      ++removed;
    }
    if (!add) {
      Count(counters, HostRemoved, removed);
      continue;
    }
    if (stopped) continue;
    fresh.hostKeys.push_back(op.m_key);
    Count(counters, removed ? HostReplaced : HostAdded);
  }
}

void MergeKeypairs(TskConfig& fresh, const TskConfig& d, uint64_t* counters) {
  for (uint64_t i = 0; i < d.keypairOps.size(); ++i) {
    const TskConfig::KeypairOp& op = d.keypairOps[i];
    if (op.m_op != 0) {
      auto it = fresh.keypairs.find(op.m_slot);
      // A removal needs both the slot and the public key to match, so a slot that holds another
      // keypair by now keeps it.
      if (it != fresh.keypairs.end() && op.m_keypair &&
          SameBytes(it->second->GetPublicKeyBlob(), op.m_keypair->GetPublicKeyBlob())) {
        fresh.keypairs.erase(it);
        Count(counters, PairRemoved);
      }
      continue;
    }
    KRO_ENSURE(op.m_keypair, "TskConfig::MergeConfig");
    const bool replaced = fresh.keypairs.count(op.m_slot) != 0;
    fresh.keypairs[op.m_slot] = op.m_keypair;
    Count(counters, replaced ? PairReplaced : PairAdded);
  }
}

// Takes the pending entries: an entry for a reference the list holds
// replaces it at the end; the list keeps its newest 100.
template <class Entry>
void MergeList(ncvector<Entry>& list, const ncvector<Entry>& pending) {
  // A reference pending twice ends up with its later entry.
  for (uint64_t i = 0; i < pending.size(); ++i) {
    const Entry& e = pending[i];
    for (uint64_t k = 0; k < list.size();) {
      if (list[k].m_ref == e.m_ref) list.erase(k);
      else ++k;
    }
    list.push_back(e);
  }
  // The oldest entries stand in front: of 103, the first 3 go.
  if (list.size() > 100) list.erase(0, list.size() - 100);
}

}  // namespace

// Queues a removal of kind 3 on cfg, which MergeHostKeys applies only to entries of origin 1. The
// operation holds its own copy of the key.
void TskConfig::AddRemoveAutoSavedOp(TskConfig& cfg, const SshKeys::HostKeyToken& key) {
  HostKeyOp* op = new HostKeyOp();
  op->m_op = 3;
  op->m_key = RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken(key));
  cfg.hostKeyOps.attach_back(op);
}

// Each flag bit selects one part of d to carry over; a part without its bit stays as it was read.
// Only 0x08 and 0x10 touch the counters, which may be null.
void TskConfig::MergeConfig(TskConfig& fresh, const TskConfig& d, uint32_t flags, uint64_t* counters) {
  if (flags & 0x20) {
    fresh.m_askForEncryptionType = d.m_askForEncryptionType;
    fresh.m_nEncryptionType = d.m_nEncryptionType;
  }
  if (flags & 0x01) {
    if (d.profile) d.profile->Validate();
    fresh.profile = d.profile;
  }
  if (flags & 0x02) {
    // The updates are merged into the store that was read; without one they start from an empty
    // store.
    if (!fresh.lastSftpStore) fresh.lastSftpStore = RefPtr<TskProfile::LastSftpStore>(new TskProfile::LastSftpStore);
    MergeList(fresh.lastSftpStore->m_lastWorkDirs, d.lastSftpWorkDirUpdates);
    MergeList(fresh.lastSftpStore->m_lastXferModes, d.lastSftpXferModeUpdates);
    fresh.lastSftpStoreToWrite = RefPtr<TskProfile::LastSftpStore>();
  }
  if (flags & 0x04) {
    fresh.useGlobalProxySettings = d.useGlobalProxySettings;
    fresh.proxySettings = d.proxySettings;
  }
  if (flags & 0x08) MergeKeypairs(fresh, d, counters);
  if (flags & 0x10) MergeHostKeys(fresh, d, counters);
  if (flags & 0x40) fresh.consoleSettings = d.consoleSettings;
}
