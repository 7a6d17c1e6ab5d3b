// The client session's reports of what the transport negotiated: one event
// per completed key exchange (whether anything changed since the last
// one), per change of the delayed compression and for the extensions.
#include "base/Ensure.h"
#include "ssh/client/StrellSshClientSession.h"
#include "ssh/client/logs/SshClientCoreLogs.h"

namespace {

// For names that a finished key exchange must have: a null one fails the ensure check instead of
// being logged as empty.
basic_ncstring<WCHAR> Required(const RefPtrConst<QtStr>& s) {
  KRO_ENSURE(s, "StrellSshClientSession::LogKexDone");
  return basic_ncstring<WCHAR>(s->AsSeq());
}

// For values that may be missing; null becomes empty text.
basic_ncstring<WCHAR> Optional(const RefPtrConst<QtStr>& s) {
  return s ? basic_ncstring<WCHAR>(s->AsSeq()) : basic_ncstring<WCHAR>();
}

}  // namespace

void StrellSshClientSession::LogKexDone(const QtSshInKexDone& in, const QtSshOutKexDone& out) {
  // The event is also a KexNegAlgs, so with a logger r points to the event itself and the fields
  // are filled once. Without a logger a plain record is built, because m_lastKexAlgs has to be
  // kept up either way.
  RefPtr<SshClient::KexDoneLog> event = m_logger ? NewEvent<SshClient::KexDoneLog>() : RefPtr<SshClient::KexDoneLog>();
  RefPtr<SshClient::KexNegAlgs> r = event ? RefPtr<SshClient::KexNegAlgs>(event.Get())
                                          : RefPtr<SshClient::KexNegAlgs>(new SshClient::KexNegAlgs);
  r->m_comprIn = Required(in.m_negComprAlgIn);
  r->m_comprOut = Required(out.m_negComprAlgOut);
  r->m_strictKex = in.m_kexStrict;
  r->m_kexAlg = Required(in.m_negKexAlg);
  r->m_hostKeyAlg = Required(in.m_negHostKeyAlg);
  r->m_cipherIn = Required(in.m_negCipherAlgIn);
  r->m_cipherOut = Required(out.m_negCipherAlgOut);
  r->m_macIn = Required(in.m_negMacAlgIn);
  r->m_macOut = Required(out.m_negMacAlgOut);
  // Without group information the name and bits keep the values the new record started with.
  if (out.m_dhGroupInfo) {
    r->m_dhGroupName = Optional(out.m_dhGroupInfo->m_name);
    r->m_dhGroupBits = out.m_dhGroupInfo->m_bits;
  }
  if (event) {
    if (in.m_kexStart) {
      event->m_kexNumber = in.m_kexStart->m_kexNr;
      event->m_initiator = static_cast<int32_t>(in.m_kexStart->m_kexTriggerType);
    }
    // Compares the records' contents and must run before m_lastKexAlgs is replaced below. The
    // first exchange has nothing to compare with and counts as changed.
    event->m_changed = !m_lastKexAlgs || m_lastKexAlgs.GetRef() != r.GetRef();
    Post(event);
  }
  // With a logger this is the same object as the posted event, so it must not be modified from
  // here on.
  m_lastKexAlgs = r;
}

void StrellSshClientSession::LogNewCompression(const QtSshNewCompressState& in, const QtSshNewCompressState& out) {
  // A new record is built, leaving the one in m_lastKexAlgs, possibly a posted event, as it was.
  // All but the compression names carry over; a field added to KexNegAlgs needs a line here too.
  RefPtr<SshClient::KexNegAlgs> r(new SshClient::KexNegAlgs);
  if (const SshClient::KexNegAlgs* l = m_lastKexAlgs.Get()) {
    r->m_strictKex = l->m_strictKex;
    r->m_kexAlg = l->m_kexAlg;
    r->m_hostKeyAlg = l->m_hostKeyAlg;
    r->m_cipherIn = l->m_cipherIn;
    r->m_cipherOut = l->m_cipherOut;
    r->m_macIn = l->m_macIn;
    r->m_macOut = l->m_macOut;
    r->m_dhGroupName = l->m_dhGroupName;
    r->m_dhGroupBits = l->m_dhGroupBits;
  }
  r->m_comprIn = Optional(in.m_newCompressAlg);
  r->m_comprOut = Optional(out.m_newCompressAlg);
  // With "none" remembered both ways, a call bringing "zlib" in either direction goes on, and a
  // repeat of it returns here. With no remembered record the call goes on regardless.
  if (m_lastKexAlgs && r->m_comprIn == m_lastKexAlgs->m_comprIn && r->m_comprOut == m_lastKexAlgs->m_comprOut) return;
  if (m_logger) {
    auto e = NewEvent<SshClient::NewCompressLog>();
    e->m_comprIn = r->m_comprIn;
    e->m_comprOut = r->m_comprOut;
    Post(e);
  }
  // Done without a logger too, so that the next LogKexDone compares with the compression now in
  // use.
  m_lastKexAlgs = r;
}

void StrellSshClientSession::LogExtensions(const QtSshExtensions& q) {
  // Nothing is remembered about extensions, so without a logger there is no work to do.
  if (!m_logger) return;
  auto e = NewEvent<SshClient::ExtensionsLog>();
  e->m_enabled = q.m_noFlowControl;
  e->m_value = Optional(q.m_noFlowControlNonStdValDesc);
  Post(e);
}
