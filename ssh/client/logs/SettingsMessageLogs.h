// The two message callbacks through which the connection thread turns what
// settings operations report into client events for its logger.
#pragma once

#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientLog.h"

namespace SshClient {

// While the settings are applied to a session: each UnsupportedAlgs becomes
// an UnsupportedAlgsIgnoredLog (its texts moved into the event) with the
// jump flag; other messages are dropped. The pointers are read at each
// call and must outlive the callback; without a logger nothing is built.
Settings::MessageCallback UnsupportedAlgsToLog(const RefPtr<Logger>* logger, const bool* jump);

// While a jump proxy's profile loads: every message becomes a
// JumpProfileLoadWarningLog carrying the profile's path and the message.
Settings::MessageCallback JumpProfileWarningsToLog(const RefPtr<Logger>& logger, bool jump,
                                                   const RefPtrConst<QtStr>& profilePath);

}  // namespace SshClient
