/*
 * Signs with one private key and adds delays where the cryptography module asks for them. The
 * algorithm names are read from the key on first request and then served from two cached strings.
 * m_lock covers that load and the signing calls, so threads sharing a signer take turns on the
 * key.
 */
#include "ssh/messages/SshSigner.h"

#include "base/CommaList.h"
#include "base/Ensure.h"
#include "base/PerfTimer.h"
#include "platform/Wait.h"

SshSigner::SshSigner(RefPtr<Xe::PkPriv> key) : m_xe(Xe::Instance()), m_key(static_cast<RefPtr<Xe::PkPriv>&&>(key)) {}

SshSigner::~SshSigner() {
  m_keyAlg.clear();
  m_sigAlgs.clear();
}

void SshSigner::LoadAlgs() {
  // The caller must hold m_lock. Once m_sigAlgs is filled, neither string changes until the
  // destructor, so the views handed out stay valid after the lock is released, for as long as the
  // signer lives.
  if (!m_sigAlgs.empty()) return;
  KRO_ENSURE(m_key, "SshSigner");
  m_key->GetAlgs(m_keyAlg, m_sigAlgs);
}

SeqPtr<WCHAR> SshSigner::GetSigAlgs() {
  CsLock lock(m_lock);
  LoadAlgs();
  return m_sigAlgs.AsSeq();
}

SeqPtr<WCHAR> SshSigner::GetKeyAlg() {
  CsLock lock(m_lock);
  LoadAlgs();
  return m_keyAlg.AsSeq();
}

bool SshSigner::ServesHostKeyAlg(SeqPtr<char> hostKeyAlg) {
  basic_ncstring<WCHAR> name;
  // Going through unsigned char prevents sign extension: the byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (char c : hostKeyAlg) name.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
  return CommaListContains(GetSigAlgs(), name.AsSeq(), 0);
}

DWORD SshSigner::PreSignDelay() const {
  // Rejection sampling keeps the draw uniform: four random bits (the width
  // of 9), drawn again while above 9.
  for (;;) {
    unsigned char r = 0;
    m_xe->GenRandomBytes(&r, 1);
    r &= 0x0F;
    // The byte 0x3C masks to 12 and is drawn again; 0x27 masks to 7 and gives 8 milliseconds.
    if (r <= 9) return 1 + DWORD(r);
  }
}

void SshSigner::Sign(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, datavect<unsigned char>& sig) {
  KRO_ENSURE(m_key, "SshSigner");
  {
    CsLock lock(m_lock);
    BYTE mitigate = 0;
    Xe::CheckResult(m_xe->XePkPrivMitigateSigTiming(m_key->Handle(), &mitigate));
    if (mitigate == 0) {
      m_key->Sign(sigAlg, data, sig);
      return;
    }
  }
  // The sleeps run outside the lock so that other threads may sign with
  // this key meanwhile.
  PerfTimer timer;
  timer.Restart();
  Sleep(PreSignDelay());
  {
    CsLock lock(m_lock);
    m_key->Sign(sigAlg, data, sig);
  }
  const uint64_t seconds = timer.Elapsed(PerfTimer::Milliseconds) / 1000;
  Sleep(static_cast<DWORD>(50 - seconds % 50));
}
