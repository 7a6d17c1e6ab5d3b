// How a connection thread reaches its SSH server: the proxy request for the
// session's connector (direct, SOCKS4, SOCKS5 or HTTP CONNECT) and, for an
// SSH jump proxy, the nested jump-mode thread that carries the connection
// to the jump host, with the names of the internal pipes that join the two.
#include <cstdio>

#include "base/NoCrtAllocFail.h"
#include "crypto/Xe.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "platform/Event.h"
#include "platform/Process.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/logs/SshClientCoreLogs.h"

namespace SshClient {

namespace {

void AppendHex(basic_ncstring<WCHAR>& out, uint32_t v) {
  char buf[16];
  const int n = snprintf(buf, sizeof buf, "%X", v);
  for (int i = 0; i < n; ++i) out.push_back(static_cast<WCHAR>(buf[i]));
}

RefPtr<QtStr> CopyOf(SeqPtr<WCHAR> text) { return RefPtr<QtStr>(new QtStr(text)); }

}  // namespace

basic_ncstring<WCHAR> ConnectionThread::MakePipeName() {
  basic_ncstring<WCHAR> name(u"\\\\.\\pipe\\DaVovUdadad-");
  AppendHex(name, GetCurrentProcessId());
  name.push_back(u'-');
  AppendHex(name, GetCurrentThreadId());
  name.append(SeqPtr<WCHAR>(u"-SSH-"));
  unsigned char random[16];
  Xe::InstanceRef().GenRandomBytes(random, sizeof random);
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned char b : random) {
    name.push_back(static_cast<WCHAR>(kDigits[b >> 4]));
    name.push_back(static_cast<WCHAR>(kDigits[b & 15]));
  }
  return name;
}

RefPtr<QtConnectProxy> ConnectionThread::ResolveProxySettings() {
  Settings& s = m_settings.GetRef();
  // The proxy settings that count: the settings' own, else the profile's,
  // else the user's global ones (each source only where the settings allow).
  RefPtr<ProxySettings> proxy = s.m_proxySettings;
  if (!proxy && !s.m_noProfileProxySettings && s.m_profileFile) {
    try {
      proxy = s.m_profileFile->GetProxySettings();
    } catch (const WException& e) {
      Post<ProxySettingsFailedLog>(m_logger, m_jump, [&](ProxySettingsFailedLog& l) {
        l.m_profile = RefPtrConst<QtStr>(s.m_profileFile->GetPath().Get());
        l.m_error.SetException(e);
      });
      return RefPtr<QtConnectProxy>();
    }
  }
  if (!proxy && !s.m_noGlobalSettings && !s.m_noGlobalProxySettings) {
    try {
      RefPtr<ProxySettings> global(new ProxySettings);
      global->LoadSettings();
      proxy = global;
    } catch (const WException& e) {
      Post<ProxySettingsFailedLog>(m_logger, m_jump, [&](ProxySettingsFailedLog& l) { l.m_error.SetException(e); });
      return RefPtr<QtConnectProxy>();
    }
  }

  RefPtr<QtConnectProxy> request(new QtConnectProxy);
  request->m_connect = RefPtrConst<QtConnect>(s.m_connect.Get());
  if (!proxy || !proxy->UseProxyFor(s.m_connect->m_host->AsSeq())) return request;

  const uint32_t type = proxy->m_proxyType;
  if (type <= ProxySettingsData::HttpConnect) {
    request->m_proxyType = static_cast<ProxyType>(type + 1);
    request->m_resolveLocally = proxy->m_resolveLocally;
    request->m_proxyHost = RefPtrConst<QtStr>(CopyOf(proxy->m_server.AsSeq()).Get());
    request->m_proxyPort = static_cast<uint16_t>(proxy->m_port);
    // Credentials go to SOCKS5 and HTTP CONNECT proxies only, and only with
    // a user name.
    if (type != ProxySettingsData::Socks4 && !proxy->m_userName.empty()) {
      request->m_proxyUser = RefPtrConst<QtStr>(CopyOf(proxy->m_userName.AsSeq()).Get());
      if (proxy->HasProxyPassword()) {
        datavect<unsigned char> plain;
        OpCx cx;
        if (!proxy->m_password.Secret().TryGetPlainFromCrypt(plain, cx))
          throw CryptBlockError(u"SshClient::ConnectionThread::ResolveProxySettings: error decrypting password:", cx);
        RefPtr<QtCrypt> crypt(new QtCrypt);
        const bool stored = crypt->CBB_SetCryptFromPlain(plain.data(), plain.size(), cx);
        WipeMemory(plain.data(), plain.size());
        if (!stored)
          throw CryptBlockError(u"SshClient::ConnectionThread::ResolveProxySettings: error encrypting password:", cx);
        request->m_proxyPass = RefPtrConst<QtCrypt>(crypt.Get());
      }
    }
    return request;
  }
  // An SSH jump proxy. A jump connection connects directly: a jump proxy of
  // a jump proxy is not followed.
  if (m_jump) return request;

  RefPtr<Settings> jump;
  if (s.m_jumpProxySettings) {
    jump = RefPtr<Settings>(new Settings(s.m_jumpProxySettings.GetRef()));
  } else {
    jump = RefPtr<Settings>(new Settings);
    jump->m_noGlobalSettings = s.m_noGlobalSettings;
  }
  if (!jump->m_version) {
    jump->m_version = s.m_version;
    jump->m_appName = s.m_appName;
  }
  if (!s.m_proxySettings || !jump->m_connect || !jump->m_connect->m_host ||
      jump->m_connect->m_host->AsSeq().size() == 0) {
    const basic_ncstring<WCHAR> path = proxy->GetSshProfilePath();
    if (path.empty()) throw WLitException(u"ConnectionThread: no SSH jump proxy profile path set");
    if (!m_profile) throw WLitException(u"ConnectionThread: no profile handler set");
    const RefPtr<QtStr> name = CopyOf(path.AsSeq());
    try {
      RefPtr<ProfileFile> file = m_profile->Open(name);
      jump->m_profileFile = file;
      file->LoadSettings(jump.GetRef(), [&](const RefPtr<Settings::Message>& m) {
        Post<JumpProfileLoadWarningLog>(m_logger, m_jump, [&](JumpProfileLoadWarningLog& l) {
          l.m_profile = RefPtrConst<QtStr>(file->GetPath().Get());
          l.m_warning = RefPtrConst<Settings::Message>(m.Get());
        });
      });
      Post<JumpProfileLoadedLog>(m_logger, m_jump,
                                 [&](JumpProfileLoadedLog& l) { l.m_profile = RefPtrConst<QtStr>(file->GetPath().Get()); });
    } catch (const WException& e) {
      Post<JumpProfileLoadFailedLog>(m_logger, m_jump, [&](JumpProfileLoadFailedLog& l) {
        l.m_profile = RefPtrConst<QtStr>(name.Get());
        l.m_error.SetException(e);
      });
      return RefPtr<QtConnectProxy>();
    }
  }

  m_nestedAbortive = NewStopEvent();
  m_nestedGraceful = NewStopEvent();
  Create(m_nested);
  ConnectionThread* nested = m_nested.Get();
  nested->m_jump = true;
  nested->m_settings = jump;
  nested->m_profile = m_profile;
  // The jump connection reports to this connection's logger; its events
  // carry the jump flag, so their texts say which connection they are of.
  nested->m_logger = m_logger;
  // The jump session builds every interface (the mask stays all ones);
  // this connection uses only its tunnel manager.
  nested->m_handler = RefPtr<Handler>(new JumpHandler);
  nested->m_abortiveStop = m_nestedAbortive;
  nested->m_gracefulStop = m_nestedGraceful;
  m_jumpSettings = jump;
  request->m_resolveLocally = proxy->m_resolveLocally;
  return request;
}

}  // namespace SshClient
