/*
 * Turns a decoded client profile into the settings record that an SSH client session is started
 * from. Set reads the file and passes the result to SetFromProfile, which runs one helper for each
 * part that the flags select: connection, options, algorithms and authentication methods; the user
 * name is set directly. The helpers replace whole parts of the record, and parts that are not
 * selected keep their earlier values. Secrets are opened only briefly, into buffers that are
 * wiped, on their way from the profile into the settings. The helpers rely on the ranges that
 * Profile::Validate enforces.
 */
#include "ssh/client/profile/SshClientSettingsFromProfile.h"

#include "base/CryptBlock.h"
#include "base/NoCrtAllocFail.h"
#include "crypto/ByteBuffers.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtStr.h"
#include "ssh/client/SshClientProfileFile.h"
#include "ssh/client/profile/TskConfigFile.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshOptions.h"

namespace {

using WStr = basic_ncstring<WCHAR>;
using Settings = SshClient::Settings;

// Empty text becomes a null reference, so the settings can tell a value that is not set from a
// string.
RefPtr<QtStr> TextOrNull(const WStr& s) {
  if (s.size() == 0) return RefPtr<QtStr>();
  return RefPtr<QtStr>(new QtStr(s.AsSeq()));
}

template <class E>
E OptionCode(unsigned char v) {
  // Turns the profile's choices into the option's own codes: 2 gives 121, 3 gives 110, and 1 or
  // anything else gives 100. Elevation and EXT_INFO share this mapping.
  return static_cast<E>(v == 2 ? 121 : v == 3 ? 110 : 100);
}

void TakeConnection(Settings& s, const TskProfile::Profile& p) {
  const TskProfile::Login& l = p.m_login;
  {
    // GetPlain leaves wiping to its caller, so the plain keyword is held in a WipedBytes that
    // lives no longer than this block.
    WipedBytes keyword;
    l.m_obfsKeyword.GetPlain(keyword.v);
    if (keyword.v.size()) {
      RefPtr<QtCrypt> crypt(new QtCrypt);
      OpCx cx;
      if (!crypt->CBB_SetCryptFromPlain(keyword.v.data(), keyword.v.size(), cx))
        throw CryptBlockError(u"Error encrypting obfuscation keyword", cx);
      s.m_obfuscationKeyword = crypt;
    } else {
      // Clears a keyword that an earlier profile may have left in the settings.
      s.m_obfuscationKeyword = RefPtr<QtCrypt>();
    }
  }
  s.m_obfuscation = l.m_bObfuscation;
  RefPtr<QtConnect> c(new QtConnect);
  // The profile has no value for this option, so it is carried over from the connection record
  // about to be replaced.
  if (s.m_connect) c->m_tcpNoDelay = s.m_connect->m_tcpNoDelay;
  c->m_host = RefPtrConst<QtStr>(new QtStr(l.m_wsHost.AsSeq()));
  // The cast keeps the low 16 bits, so the port must already be within 65535: 65558 would turn
  // into 22.
  c->m_port = static_cast<uint16_t>(l.m_nPort);
  c->m_socketProvider = p.m_options.m_bTrustedLsps ? SocketProvider::Trusted : SocketProvider::Any;
  c->m_preferredIPversion = p.m_options.m_bPreferIp6 ? 2 : 1;
  c->m_intfList = RefPtrConst<QtStr>(new QtStr(p.m_options.m_connectIntf.AsSeq()));
  s.m_connect = c;
  s.m_servicePrincipalName = TextOrNull(l.m_wsServicePrincipalName);
  s.m_gssKexMode = l.m_bEnableGssKex ? 1 : 2;
  s.m_gssKexDelegation = l.m_bDelegation;
}

void TakeOptions(Settings& s, const TskProfile::Profile& p) {
  RefPtr<QtSshOptions> o(new QtSshOptions);
  // Only whether the timeout is zero matters: 1 and 600 both switch on the same fixed set of
  // times, and 0 switches all four off.
  const bool keepAlive = p.m_ssh.m_keepAliveTimeout != 0;
  o->m_sendBasedKeepAliveTimeoutMs = keepAlive ? 30000 : 0;
  o->m_recvBasedKeepAliveTimeoutMs = keepAlive ? 20000 : 0;
  o->m_recvBasedKeepAliveRelaxedTimeoutMs = keepAlive ? 90000 : 0;
  o->m_recvBasedUnresponsivenessTimeoutMs = keepAlive ? 20000 : 0;
  o->m_enableStartReexchange = p.m_ssh.m_enableStartReexchange;
  o->m_requireStrictKex = false;
  o->m_disconnectTimeoutMs = 1000;
  o->m_elevation = OptionCode<SshElevation>(p.m_login.m_nElevation);
  o->m_sendExtInfo = OptionCode<SshSendExtInfo>(p.m_ssh.m_sendExtInfo);
  s.m_options = o;
}

void TakeAlgorithms(Settings& s, const TskProfile::Profile& p) {
  uint32_t v = p.m_ssh.m_dhGexMinBits;
  // Clamped here as well because SetFromProfile can be called with a profile that did not pass
  // through Validate.
  s.m_gexMinBits = v < 1023 ? 1023 : v > 8192 ? 8192 : v;
  // Together these keep minimum, preferred and maximum in rising order. A minimum of 2048 gives
  // 3072 preferred and 4096 maximum; a minimum of 5000 gives 5000 preferred, and a maximum of
  // 10000 cut to 8192.
  s.m_gexPrefBits = s.m_gexMinBits > 3072 ? s.m_gexMinBits : 3072;
  const uint64_t twice = uint64_t(s.m_gexMinBits) * 2;
  s.m_gexMaxBits = static_cast<uint32_t>(twice < 4096 ? 4096 : twice > 8192 ? 8192 : twice);
  s.m_kexAlgs = RefPtr<QtStr>(new QtStr(p.m_ssh.m_setKexAlgs.AsSeq()));
  s.m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(p.m_ssh.m_setHostKeyAlgs.AsSeq()));
  s.m_encrAlgs = RefPtr<QtStr>(new QtStr(p.m_ssh.m_setEncrAlgs.AsSeq()));
  s.m_macAlgs = RefPtr<QtStr>(new QtStr(p.m_ssh.m_setMacAlgs.AsSeq()));
  s.m_comprAlgs = RefPtr<QtStr>(new QtStr(p.m_ssh.m_setComprAlgs.AsSeq()));
}

// The public-key method that the profile's key type names.
void AddPublicKey(Settings& s, const TskProfile::Login& l, const Settings::ProfileKeypairs* keypairs,
                  const Settings::MessageCallback& cb) {
  // Picks one key within the location that the type selects; type 0 does not use it.
  const uint32_t id = l.m_publickey.m_id;
  switch (l.m_publickey.m_type) {
    case 0:
      // Types 0 and 1 are the ones that can draw on the profile's own keypairs. When the list is
      // withheld, the overload without it is called.
      if (keypairs) s.LoadClientKeys(*keypairs, cb);
      else s.LoadClientKeys(cb);
      break;
    case 1:
      if (keypairs) s.AddInitAuth(Settings::KeypairLocation{0, id}, *keypairs, cb);
      else s.AddInitAuth(Settings::KeypairLocation{0, id}, cb);
      break;
    case 2:
      s.AddInitAuth(Settings::KeypairLocation{1, id}, cb);
      break;
    case 3:
      s.AddInitAuth(Settings::KeypairLocation{2, id}, cb);
      break;
    case 4:
      s.LoadAgentKeys(Settings::AgentKeyLocation{0, id}, cb);
      break;
    case 5:
      s.LoadAgentKeys(Settings::AgentKeyLocation{1, id}, cb);
      break;
    default:
      break;
  }
}

// mode is 1 where the password is tried on its own or after a public key, and 2 for method 8,
// where a separate keyboard-interactive entry follows. Without a saved password the entry is still
// made, but no password is set on it.
RefPtr<SshClient::PwdAuth> Password(const TskProfile::Login& l, int32_t mode) {
  RefPtr<SshClient::PwdAuth> a(new SshClient::PwdAuth);
  a->m_kbdiFallback = l.m_password.m_bKbdiFallback;
  a->m_kbdiPwdPolicy = mode;
  if (l.m_password.m_bSavePassword) {
    WipedBytes pw;
    l.m_password.m_password.GetPlain(pw.v);
    a->SetPassword(pw.View());
  }
  return a;
}

RefPtr<SshClient::KbdiAuth> Kbdi(const TskProfile::Login& l) {
  return RefPtr<SshClient::KbdiAuth>(new SshClient::KbdiAuth(l.m_keyboardInteractive.m_submethods.AsSeq()));
}

void TakeAuthMethods(Settings& s, const TskProfile::Profile& p, const Settings::ProfileKeypairs* keypairs,
                      const Settings::MessageCallback& cb) {
  const TskProfile::Login& l = p.m_login;
  // Emptied first, so methods from an earlier profile do not linger beside the new ones.
  s.m_authMethods.clear();
  auto add = [&](const RefPtr<SshClient::Auth>& a) { s.m_authMethods.push_back(a.Get()); };
  // Added ahead of the chosen method, so it stands first in the list whatever the switch adds.
  if (l.m_bTryGssapiKeyexIfAvailable) add(RefPtr<SshClient::Auth>(new SshClient::GkexAuth));
  switch (l.m_nInitAuthMethod) {
    case 0:
      add(RefPtr<SshClient::Auth>(new SshClient::NoneAuth));
      break;
    case 1:
      add(RefPtr<SshClient::Auth>(Password(l, 1).Get()));
      break;
    case 2:
      AddPublicKey(s, l, keypairs, cb);
      break;
    case 3:
      add(RefPtr<SshClient::Auth>(Kbdi(l).Get()));
      break;
    case 4: {
      RefPtr<SshClient::GmicAuth> g(new SshClient::GmicAuth(0, l.m_gssapiWithMic.m_bDelegation ? 1 : 0));
      // Drops whatever the constructor put in, so the list holds just the mechanisms the profile
      // has switched on, Kerberos ahead of NTLM. With both off it stays empty.
      g->m_mechanisms.clear();
      if (l.m_gssapiWithMic.m_bKerberos5) g->m_mechanisms.push_back(SshClient::KerberosOid());
      if (l.m_gssapiWithMic.m_bNtlmSsp) g->m_mechanisms.push_back(SshClient::NtlmOid());
      add(RefPtr<SshClient::Auth>(g.Get()));
      break;
    }
    case 5:
      AddPublicKey(s, l, keypairs, cb);
      add(RefPtr<SshClient::Auth>(Password(l, 1).Get()));
      break;
    case 6:
      AddPublicKey(s, l, keypairs, cb);
      add(RefPtr<SshClient::Auth>(Kbdi(l).Get()));
      break;
    case 7: {
      RefPtr<SshClient::KbdiPwdAuth> k(new SshClient::KbdiPwdAuth);
      if (l.m_password.m_bSavePassword) {
        WipedBytes pw;
        l.m_password.m_password.GetPlain(pw.v);
        k->SetPassword(pw.View());
      }
      add(RefPtr<SshClient::Auth>(k.Get()));
      break;
    }
    case 8:
      add(RefPtr<SshClient::Auth>(Password(l, 2).Get()));
      add(RefPtr<SshClient::Auth>(Kbdi(l).Get()));
      break;
    default:
      break;
  }
}

}  // namespace

// Each flag works on its own. SetProfileFile has no effect here; Set handles it.
void SshClientSettings::SetFromProfile(Settings& s, const TskProfile::Profile& p, const ProfileKeypairs* keypairs,
                                       MessageCallback callback, uint32_t flags) {
  if (flags & ApplyConnection) TakeConnection(s, p);
  if (flags & ApplyOptions) TakeOptions(s, p);
  if (flags & ApplyAlgorithms) TakeAlgorithms(s, p);
  if (flags & ApplyUserName) s.m_userName = TextOrNull(p.m_login.m_wsUsername);
  if (flags & ApplyAuthMethods) TakeAuthMethods(s, p, keypairs, callback);
}

void SshClientSettings::Set(Settings& s, SeqPtr<WCHAR> path, MessageCallback callback, uint32_t flags) {
  TskConfig c;
  SafeOnlyQuery query;
  TskConfigFile::ReadConfigFile(c, path, &query);
  // A file without a profile section leaves c.profile null; a default profile then stands in for
  // it.
  RefPtr<TskProfile::Profile> profile = c.profile ? c.profile : RefPtr<TskProfile::Profile>(new TskProfile::Profile);
  const ProfileKeypairs keypairs = c.keypairs;
  // The first change to s, made after the file has been read.
  if (flags & SetProfileFile) s.m_profileFile = RefPtr<SshClient::ProfileFile>(new SshClientProfileFile(path));
  // keypairs is a local copy, so the pointer is good only for the duration of this call.
  SetFromProfile(s, profile.GetRef(), s.m_noProfileKeypairs ? nullptr : &keypairs, callback, flags);
}
