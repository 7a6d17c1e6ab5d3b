/*
 * Cuts the client's literal algorithm lists down to what the cryptography module reports and
 * derives the default selections from the result. The public constructor reads the module's
 * answers into a ModuleLists and passes them to Build, which fills the members once; the temporary
 * then wipes itself. AcceptedKexAlgs works on a copy, so it changes nothing.
 */
#include "ssh/client/SshClientAlgs.h"

#include "base/CommaList.h"
#include "crypto/Xe.h"

namespace SshClient {

namespace {

void Wipe(basic_ncstring<WCHAR>& s) {
  for (uint64_t i = 0; i < s.size(); ++i) s[i] = 0;
  s.clear();
}

}  // namespace

Algs::ModuleLists::~ModuleLists() {
  Wipe(m_ecdh);
  Wipe(m_pkSig);
  Wipe(m_sym);
  Wipe(m_keyedHash);
}

Algs::ModuleLists Algs::ReadModuleLists() {
  Xe& xe = Xe::InstanceRef();
  ModuleLists lists;
  lists.m_ecdh = xe.GetEcdhAlgs();
  basic_ncstring<WCHAR> keyAlgs;
  // GetPkAlgs fills two lists at once; only the signature algorithms are needed, so the other is
  // wiped here.
  xe.GetPkAlgs(keyAlgs, lists.m_pkSig);
  Wipe(keyAlgs);
  lists.m_sym = xe.GetSymAlgs();
  lists.m_keyedHash = xe.GetMacAlgs();
  return lists;
}

Algs::Algs() {
  LazySingleton<Algs>::CheckInstantiation();
  Build(ReadModuleLists());
}

Algs::Algs(const ModuleLists& lists) { Build(lists); }

basic_ncstring<WCHAR> Algs::AcceptedKexAlgs() const {
  basic_ncstring<WCHAR> out(m_supportedKexAlgs);
  if (CommaListContains(out.AsSeq(), SeqPtr<WCHAR>(u"curve25519-sha256"), 0))
    CommaListAppend(out, SeqPtr<WCHAR>(u"curve25519-sha256@libssh.org"), 0);
  return out;
}

void Algs::Build(const ModuleLists& lists) {
  m_gssKexAlgs.assign(m_gssKexAlgList);
  m_ecdhKexAlgs = CommaListIntersect(m_ecdhKexAlgList, lists.m_ecdh.AsSeq());
  m_dhKexAlgs.assign(m_dhKexAlgList);
  // Appends to a list that starts empty, so a second Build on the same object would not start
  // afresh.
  CommaListAppend(m_supportedKexAlgs, m_gssKexAlgs.AsSeq(), 0);
  CommaListAppend(m_supportedKexAlgs, m_ecdhKexAlgs.AsSeq(), 0);
  CommaListAppend(m_supportedKexAlgs, m_dhKexAlgs.AsSeq(), 0);
  m_supportedHostKeyAlgs = CommaListIntersect(m_hostKeyAlgList, lists.m_pkSig.AsSeq());
  m_supportedEncrAlgs = CommaListIntersect(m_encrAlgList, lists.m_sym.AsSeq());
  m_supportedMacAlgs = CommaListIntersect(m_macAlgList, lists.m_keyedHash.AsSeq());
  m_supportedComprAlgs.assign(m_comprAlgList);
  // Needs m_supportedKexAlgs complete, since the default list mixes ECDH, Diffie-Hellman and GSS
  // names.
  m_defaultKexAlgs = CommaListIntersect(kDefaultKexAlgList, m_supportedKexAlgs.AsSeq());
  m_defaultHostKeyAlgs = CommaListIntersect(kDefaultHostKeyAlgList, m_supportedHostKeyAlgs.AsSeq());
  m_defaultEncrAlgs = CommaListIntersect(kDefaultEncrAlgList, m_supportedEncrAlgs.AsSeq());
  m_defaultMacAlgs = CommaListIntersect(kDefaultMacAlgList, m_supportedMacAlgs.AsSeq());
  m_defaultComprAlgs = CommaListIntersect(kDefaultComprAlgList, m_supportedComprAlgs.AsSeq());
}

}  // namespace SshClient
