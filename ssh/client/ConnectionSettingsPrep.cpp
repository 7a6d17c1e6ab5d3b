// The connection thread's settings check and preparation. The check
// refuses settings the thread cannot run with; the preparation makes the
// thread's private copy: algorithm lists cut to what this build supports
// (each cut logged) and, when no port is given, the port under which the
// target's host keys are stored (22 when that is not clear).
#include "base/PemlibBase.h"
#include "crypto/HostKeyToken.h"
#include "crypto/TextEncodings.h"
#include "framework/quanta/QtConnect.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/keys/HostKeyManager.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"

namespace SshClient {

namespace {

// A null connect object, a null host and an empty host text all count as no host; the tests run in
// that order, so nothing null is dereferenced.
bool HasHost(const RefPtrConst<QtConnect>& c) { return c && c->m_host && c->m_host->AsSeq().size() != 0; }
bool HasHost(const RefPtr<QtConnect>& c) { return HasHost(RefPtrConst<QtConnect>(c.Get())); }

// Dereferences the connect object and its host untested, so call it only on settings that have
// passed HasHost.
SeqPtr<WCHAR> HostText(const Settings& s) { return s.m_connect->m_host->AsSeq(); }

// Walks host keys for the port deduction: the candidate takes the port of
// every key; a key under another port than a candidate already taken makes
// the stored keys ambiguous.
bool TakePorts(const std::vector<RefPtr<SshKeys::HostKey>>& keys, SeqPtr<WCHAR> token, bool compareToken,
               uint32_t& candidate) {
  for (const RefPtr<SshKeys::HostKey>& k : keys) {
    if (!k) continue;
    // The stored key carries a plain host name, so it is hashed here to be comparable with the
    // token.
    if (compareToken && !(NameToSha256Base32(k->m_data.m_host.AsSeq()) == basic_ncstring<WCHAR>(token))) continue;
    const uint32_t port = k->m_data.m_nPort;
    // Zero means no port taken yet. Keys under 2222 and 2222 leave 2222; 2222 followed by 22
    // returns false, with the candidate still at 2222.
    if (candidate != 0 && port != candidate) return false;
    candidate = port;
  }
  return true;
}

}  // namespace

void ConnectionThread::CheckSettings(bool jump, const RefPtr<Settings>& settings, const RefPtr<Profile>& profile) {
  if (!settings) throw WLitException(u"ConnectionThread: no settings set");
  if (!HasHost(settings->m_connect)) throw WLitException(u"ConnectionThread: incomplete connect settings");
  if (!jump && !profile) throw WLitException(u"ConnectionThread: no profile handler set");
  // Must follow the host check above, because HostText reads the host that UseProxyFor is asked
  // about.
  if (const RefPtr<ProxySettings>& p = settings->m_proxySettings; p && p->UseProxyFor(HostText(settings.GetRef()))) {
    if (p->m_proxyType == ProxySettingsData::SshJump) {
      // A profile path is enough here; without one, the jump settings must name a host. A
      // connection that is itself the jump skips this test.
      if (!jump && p->GetSshProfilePath().empty() &&
          !(settings->m_jumpProxySettings && HasHost(settings->m_jumpProxySettings->m_connect)))
        throw WLitException(u"ConnectionThread: incomplete jump proxy connect settings");
    } else if (p->m_server.empty()) {
      throw WLitException(u"ConnectionThread: no proxy server address set");
    }
  }
  if (!settings->m_version) throw WLitException(u"ConnectionThread: no version setting set");
}

// Expects settings that CheckSettings has accepted: the settings, connect object and host are used
// without null tests.
RefPtr<Settings> ConnectionThread::PrepareSettings(bool jump, const RefPtr<Settings>& settings,
                                                   const RefPtr<Logger>& logger) {
  RefPtr<Settings> copy(new Settings(settings.GetRef()));
  copy->Normalize([&](const RefPtr<Settings::Message>& m) {
    // Other kinds of message give null in this cast and are passed over without a log.
    auto* u = dynamic_cast<Settings::UnsupportedAlgs*>(m.Get());
    if (!u || !logger) return;
    RefPtr<UnsupportedAlgsIgnoredLog> log(new UnsupportedAlgsIgnoredLog);
    log->m_jump = jump;
    log->m_algKind = u->m_algKind;
    log->m_algs = static_cast<basic_ncstring<WCHAR>&&>(u->m_removedAlgs);
    log->m_remainingAlgs = static_cast<basic_ncstring<WCHAR>&&>(u->m_remainingAlgs);
    logger->Log(RefPtr<Log>(log.Get()));
  });
  // Port 0 stands for "not given"; an explicit port skips the whole deduction.
  if (copy->m_connect->m_port != 0) return copy;

  // Reasons: 0, the settings bring their own host keys or fingerprints; 1, stored keys disagree on
  // the port; 2, listing the global keys failed; 3, listing the profile's keys failed.
  auto aborted = [&](int32_t reason) {
    if (!logger) return;
    RefPtr<PortDeductionAbortedLog> log(new PortDeductionAbortedLog);
    log->m_jump = jump;
    log->m_reason = reason;
    logger->Log(RefPtr<Log>(log.Get()));
  };

  const QtConnect& old = copy->m_connect.GetRef();
  // A new object is filled instead of changing the port in place, so other holders of the old one
  // still see port 0. A field not copied here is lost to the connection.
  RefPtr<QtConnect> c(new QtConnect);
  c->m_socketProvider = old.m_socketProvider;
  c->m_host = old.m_host;
  c->m_tcpNoDelay = old.m_tcpNoDelay;
  c->m_preferredIPversion = old.m_preferredIPversion;
  c->m_intfList = old.m_intfList;
  // Set first, so every path below that settles on no port keeps 22.
  c->m_port = 22;

  if (copy->m_hostKeys.size() != 0 || copy->m_hostKeyFingerprints.size() != 0) {
    aborted(0);
  } else {
    const basic_ncstring<WCHAR> token = NameToSha256Base32(HostText(copy.GetRef()));
    uint32_t candidate = 0;
    bool ended = false;
    if (!copy->m_noGlobalSettings && !copy->m_noGlobalHostKeys) {
      // A failed listing is logged and costs only the deduction; the WException does not leave
      // this function.
      try {
        // The listing is already asked for by token, so TakePorts need not compare hosts.
        if (!TakePorts(ListStoredHostKeys(token.AsSeq()), token.AsSeq(), false, candidate)) {
          aborted(1);
          ended = true;
        }
      } catch (const WException& e) {
        if (logger) {
          RefPtr<HkGlobalKeysListFailedLog> log(new HkGlobalKeysListFailedLog);
          log->m_jump = jump;
          log->m_error.SetException(e);
          logger->Log(RefPtr<Log>(log.Get()));
        }
        aborted(2);
        ended = true;
      }
    }
    // The candidate carries over from the global keys: 2222 there and 22 in the profile is
    // ambiguous too.
    if (!ended && !copy->m_noProfileHostKeys && copy->m_profileFile) {
      try {
        if (!TakePorts(copy->m_profileFile->GetHostKeys(), token.AsSeq(), true, candidate)) {
          aborted(1);
          ended = true;
        }
      } catch (const WException& e) {
        if (logger) {
          RefPtr<HkProfileKeysListFailedLog> log(new HkProfileKeysListFailedLog);
          log->m_jump = jump;
          log->m_profile = RefPtrConst<QtStr>(copy->m_profileFile->GetPath().Get());
          log->m_error.SetException(e);
          logger->Log(RefPtr<Log>(log.Get()));
        }
        aborted(3);
        ended = true;
      }
    }
    // The ended test matters because an aborted search can leave a candidate behind. The range
    // test precedes the narrowing cast, which would turn 65536 into 0.
    if (!ended && candidate >= 1 && candidate <= 65535) c->m_port = static_cast<uint16_t>(candidate);
  }
  // Replaced last, since the reference `old` points into the object held here until now.
  copy->m_connect = c;
  return copy;
}

}  // namespace SshClient
