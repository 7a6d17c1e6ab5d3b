// The key signer: the algorithm names come from the module once, its
// signatures verify with the public key, and RSA signatures (which the
// module marks for timing mitigation) take the extra sleeps while the
// elliptic-curve ones do not.
#include <gtest/gtest.h>

#include <string>

#include "base/PerfTimer.h"
#include "ssh/messages/SshSigner.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace transporttest;

namespace {

RefPtr<Xe::PkPriv> NewKey(const char16_t* alg, DWORD bits = 0) {
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, alg, bits));
  return RefPtr<Xe::PkPriv>(new Xe::PkPriv(xe, raw));
}

}  // namespace

TEST(SshSigner, NamesSignaturesAndMitigation) {
  struct Row {
    const char16_t* keyAlg;
    const char* sigAlgs;
    const char16_t* sigAlg;
    bool mitigated;
  };
  const Row rows[] = {
      {u"ssh-ed25519", "ssh-ed25519", u"ssh-ed25519", false},
      {u"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", u"ecdsa-sha2-nistp256", false},
      {u"ssh-rsa", "rsa-sha2-512,rsa-sha2-256,ssh-rsa", u"rsa-sha2-256", true},
  };
  const std::string data = "data to sign";
  const SeqPtr<unsigned char> view(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  for (const Row& r : rows) {
    SCOPED_TRACE(Narrow(SeqPtr<WCHAR>(r.keyAlg)));
    RefPtr<Xe::PkPriv> key = NewKey(r.keyAlg, r.mitigated ? 2048 : 0);
    RefPtr<SshSigner> signer(new SshSigner(key));
    const SeqPtr<WCHAR> first = signer->GetSigAlgs();
    EXPECT_EQ(Narrow(first), r.sigAlgs);
    // The cached list: the same buffer answers again.
    EXPECT_EQ(signer->GetSigAlgs().data(), first.data());
    EXPECT_EQ(Narrow(signer->GetKeyAlg()), Narrow(SeqPtr<WCHAR>(r.keyAlg)));
    EXPECT_TRUE(signer->ServesHostKeyAlg(Narrow(SeqPtr<WCHAR>(r.sigAlg)).c_str()));
    EXPECT_FALSE(signer->ServesHostKeyAlg("ssh-dss"));

    PerfTimer timer;
    timer.Restart();
    datavect<unsigned char> sig;
    signer->Sign(r.sigAlg, view, sig);
    const uint64_t ms = timer.Elapsed(PerfTimer::Milliseconds);
    RefPtr<Xe::PkPub> pub = Xe::InstanceRef().CreatePkPubFromPriv(key.GetRef());
    EXPECT_TRUE(pub->Verify(r.sigAlg, view, SeqPtr<unsigned char>(sig.p_, sig.size())));
    // A mitigated signature sleeps 1 to 10 ms before and, well under a
    // second in, 50 ms after.
    if (r.mitigated) {
      EXPECT_GE(ms, 51u);
    }
  }
}

TEST(SshSigner, WithoutKeyOnlyCarried) {
  RefPtr<SshSigner> signer(new SshSigner(RefPtr<Xe::PkPriv>()));
  datavect<unsigned char> sig;
  EXPECT_ANY_THROW(signer->Sign(u"ssh-ed25519", SeqPtr<unsigned char>(), sig));
  EXPECT_ANY_THROW(signer->GetSigAlgs());
}
