/*
 * Copies connection settings and completes them for use. A copy shares the objects its references
 * point to, so normalizing puts new strings in place instead of editing the old ones, and the
 * record it was copied from keeps its values. Normalize fills in missing names and options, then
 * cuts the five algorithm lists to the catalogue, and last applies the GSS mode to the
 * key-exchange list.
 */
#include "ssh/client/SshClientSettings.h"

#include "base/CommaList.h"
#include "crypto/Keypair.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtStr.h"
#include "net/NetAddress.h"
#include "ssh/client/ProcessUserName.h"
#include "ssh/client/ProfileFile.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/SshClientAlgs.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshOptions.h"

namespace SshClient {

namespace {

template <class T>
void CopyVect(RefPtrVect<T>& to, const RefPtrVect<T>& from) {
  // Clearing first would empty a vector copied onto itself; operator= keeps that from happening.
  to.clear();
  for (uint64_t i = 0; i < from.size(); ++i) {
    if (to.push_back(from[i])) return;  // the target keeps its allocation-failure marker
  }
}

// One list cut to the supported names (a null list takes the defaults);
// a list that changes is replaced and reported.
void NormalizeAlgList(int32_t kind, RefPtr<QtStr>& list, SeqPtr<WCHAR> defaults, SeqPtr<WCHAR> supported,
                      const Settings::MessageCallback& callback) {
  // Defaults go through the same cut as a given list, so they too can be shortened and reported.
  if (!list) list = RefPtr<QtStr>(new QtStr(defaults));
  basic_ncstring<WCHAR> cut = CommaListIntersect(list->AsSeq(), supported);
  // An unchanged list keeps its string object and causes no message.
  if (CompareSeq(cut.AsSeq(), list->AsSeq(), 0) == 0) return;
  RefPtr<QtStr> old = list;
  // The cut applies even without a callback. If no name is supported the list becomes empty; it
  // does not fall back to the defaults.
  list = RefPtr<QtStr>(new QtStr(cut));
  if (!callback) return;
  RefPtr<Settings::UnsupportedAlgs> m(new Settings::UnsupportedAlgs);
  m->m_algKind = kind;
  m->m_removedAlgs.assign(old->AsSeq());
  // For "a,b,c" with "a,c" supported, the cut is "a,c" and the removed text is "b". This needs the
  // old string, and it must come before cut is moved from below.
  RemoveCommaListItems(m->m_removedAlgs, cut.AsSeq());
  m->m_remainingAlgs = static_cast<basic_ncstring<WCHAR>&&>(cut);
  callback(RefPtr<Settings::Message>(m.Get()));
}

}  // namespace

basic_ncstring<WCHAR> Settings::UnsupportedAlgs::Describe() const {
  basic_ncstring<WCHAR> out(u"The following ");
  out.append(LogText::AlgKindText(m_algKind));
  out.append(u" algorithms are not supported: ");
  out.append(m_removedAlgs);
  out.append(u".");
  return out;
}

Settings::Settings() = default;

// The base is default-constructed, so the copy does not take over the source's reference count.
Settings::Settings(const Settings& x) : RefCountable() { CopyFrom(x); }

Settings& Settings::operator=(const Settings& x) {
  if (&x != this) CopyFrom(x);
  return *this;
}

Settings::~Settings() = default;

// Members are listed by hand, so a new one must be added here or copies will silently lack it.
void Settings::CopyFrom(const Settings& x) {
  m_noGlobalSettings = x.m_noGlobalSettings;
  m_noGlobalProxySettings = x.m_noGlobalProxySettings;
  m_noGlobalKeypairs = x.m_noGlobalKeypairs;
  m_noGlobalHostKeys = x.m_noGlobalHostKeys;
  m_noProfileProxySettings = x.m_noProfileProxySettings;
  m_noProfileKeypairs = x.m_noProfileKeypairs;
  m_noProfileHostKeys = x.m_noProfileHostKeys;
  m_profileFile = x.m_profileFile;
  m_gssKexDelegation = x.m_gssKexDelegation;
  m_obfuscation = x.m_obfuscation;
  m_obfuscationKeyword = x.m_obfuscationKeyword;
  m_connect = x.m_connect;
  m_proxySettings = x.m_proxySettings;
  // The nested record is shared, not copied, and Normalize does not descend into it.
  m_jumpProxySettings = x.m_jumpProxySettings;
  m_servicePrincipalName = x.m_servicePrincipalName;
  m_servicePrincipalNameDeduced = x.m_servicePrincipalNameDeduced;
  m_userName = x.m_userName;
  CopyVect(m_authMethods, x.m_authMethods);
  m_paramKeypairs = x.m_paramKeypairs;
  CopyVect(m_hostKeys, x.m_hostKeys);
  CopyVect(m_hostKeyFingerprints, x.m_hostKeyFingerprints);
  m_gssKexMode = x.m_gssKexMode;
  m_gexMinBits = x.m_gexMinBits;
  m_gexPrefBits = x.m_gexPrefBits;
  m_gexMaxBits = x.m_gexMaxBits;
  m_kexAlgs = x.m_kexAlgs;
  m_hostKeyAlgs = x.m_hostKeyAlgs;
  m_encrAlgs = x.m_encrAlgs;
  m_macAlgs = x.m_macAlgs;
  m_comprAlgs = x.m_comprAlgs;
  m_options = x.m_options;
  m_version = x.m_version;
  m_appName = x.m_appName;
  m_debugFile = x.m_debugFile;
  m_debugLevel = x.m_debugLevel;
}

void Settings::Normalize(const MessageCallback& callback) {
  if (!m_servicePrincipalName && m_connect && m_connect->m_host) {
    NetAddress host;
    host.FromText(m_connect->m_host->AsSeq(), 0);
    // Only a host name yields a principal, so "server" gives "host/server", while a numeric
    // address leaves it null.
    if (host.m_kind == NetAddress::kName) {
      basic_ncstring<WCHAR> spn(u"host/");
      spn += m_connect->m_host->AsSeq();
      m_servicePrincipalName = RefPtr<QtStr>(new QtStr(spn));
      m_servicePrincipalNameDeduced = true;
    }
  }
  if (!m_userName) m_userName = RefPtr<QtStr>(new QtStr(GetProcessUserName(2)));
  if (!m_options) {
    m_options = RefPtr<QtSshOptions>(new QtSshOptions);
    // Set only on options created here; options that were given keep their own timeout.
    m_options->m_disconnectTimeoutMs = 1000;
  }
  NormalizeAlgs(callback);
}

void Settings::NormalizeAlgs(const MessageCallback& callback) { NormalizeAlgs(Algs::Get(), callback); }

void Settings::NormalizeAlgs(const Algs& algs, const MessageCallback& callback) {
  // After these calls no list is null, which the GSS step below relies on when it reads m_kexAlgs.
  // The first argument is the kind that UnsupportedAlgs reports.
  NormalizeAlgList(0, m_kexAlgs, algs.m_defaultKexAlgs.AsSeq(), algs.AcceptedKexAlgs().AsSeq(), callback);
  NormalizeAlgList(1, m_hostKeyAlgs, algs.m_defaultHostKeyAlgs.AsSeq(), algs.m_supportedHostKeyAlgs.AsSeq(),
                   callback);
  NormalizeAlgList(2, m_encrAlgs, algs.m_defaultEncrAlgs.AsSeq(), algs.m_supportedEncrAlgs.AsSeq(), callback);
  NormalizeAlgList(3, m_macAlgs, algs.m_defaultMacAlgs.AsSeq(), algs.m_supportedMacAlgs.AsSeq(), callback);
  NormalizeAlgList(4, m_comprAlgs, algs.m_defaultComprAlgs.AsSeq(), algs.m_supportedComprAlgs.AsSeq(), callback);
  // Runs after the cut, so GSS names dropped by this mode are not reported as unsupported.
  if (m_gssKexMode == 2) {
    basic_ncstring<WCHAR> rest(m_kexAlgs->AsSeq());
    RemoveCommaListItems(rest, algs.m_gssKexAlgs.AsSeq());
    m_kexAlgs = RefPtr<QtStr>(new QtStr(rest));
  } else if (m_gssKexMode == 1) {
    basic_ncstring<WCHAR> gss = CommaListIntersect(m_kexAlgs->AsSeq(), algs.m_gssKexAlgs.AsSeq());
    // With no GSS name in the list the order stays as it is. Otherwise the GSS names start the new
    // list and the full list is appended to them, so they are preferred. Other modes leave the
    // list alone.
    if (!gss.empty()) {
      CommaListAppend(gss, m_kexAlgs->AsSeq(), 0);
      m_kexAlgs = RefPtr<QtStr>(new QtStr(gss));
    }
  }
}

}  // namespace SshClient
