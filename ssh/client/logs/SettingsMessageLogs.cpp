/*
 * Wraps settings messages in client log events and hands them to a logger, through callbacks made
 * by two factories. UnsupportedAlgsToLog reads its logger and jump flag through pointers at each
 * call, so it follows later changes; JumpProfileWarningsToLog captures its own logger, flag and
 * path when it is made.
 */
#include "ssh/client/logs/SettingsMessageLogs.h"

#include "ssh/client/logs/SshClientCoreLogs.h"

namespace SshClient {

Settings::MessageCallback UnsupportedAlgsToLog(const RefPtr<Logger>* logger, const bool* jump) {
  return [logger, jump](const RefPtr<Settings::Message>& message) {
    if (!*logger) return;
    auto* m = message.DynCast<Settings::UnsupportedAlgs>();
    if (!m) return;
    RefPtr<UnsupportedAlgsIgnoredLog> e(new UnsupportedAlgsIgnoredLog);
    e->m_jump = *jump;
    e->m_algKind = m->m_algKind;
    e->m_algs = static_cast<basic_ncstring<WCHAR>&&>(m->m_removedAlgs);
    e->m_remainingAlgs = static_cast<basic_ncstring<WCHAR>&&>(m->m_remainingAlgs);
    (*logger)->Log(RefPtr<SshClient::Log>(e.Get()));
  };
}

Settings::MessageCallback JumpProfileWarningsToLog(const RefPtr<Logger>& logger, bool jump,
                                                   const RefPtrConst<QtStr>& profilePath) {
  // The logger is tested once, here, so a logger set later has no effect on the empty callback
  // returned.
  if (!logger) return Settings::MessageCallback();
  return [logger, jump, profilePath](const RefPtr<Settings::Message>& message) {
    if (!message) return;
    RefPtr<JumpProfileLoadWarningLog> e(new JumpProfileLoadWarningLog);
    e->m_jump = jump;
    e->m_profile = profilePath;
    e->m_warning = RefPtrConst<Settings::Message>(message.Get());
    logger->Log(RefPtr<SshClient::Log>(e.Get()));
  };
}

}  // namespace SshClient
