// Every class of the SSH client's own messages, for tests that go over all
// of them, and their names as the registry must hold them.
#pragma once

#include "ssh/messages/QtAuthAgentCtrl.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentIdentity.h"
#include "ssh/messages/QtAuthAgentPacket.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"
#include "ssh/messages/QtAuthAgentSignRequest.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"
#include "ssh/messages/QtFtpBridgeAbort.h"
#include "ssh/messages/QtFtpBridgeLine.h"
#include "ssh/messages/QtSshChannelCloseEx.h"
#include "ssh/messages/QtSshChannelEofEx.h"
#include "ssh/messages/QtSshClientHandleRequest.h"
#include "ssh/messages/QtSshResponseFailure.h"
#include "ssh/messages/QtTerminalConfig.h"
#include "ssh/messages/QtTerminalConfigRequest.h"
#include "ssh/messages/QtTerminalLog.h"
#include "tests/ssh/AllSshMessages.h"

using AllSshClientMessages =
    SshTypeList<QtSshClientHandleRequest, QtSshResponseFailure, QtSshChannelEofEx, QtSshChannelCloseEx,
                QtFtpBridgeLine, QtFtpBridgeAbort, QtTerminalConfigRequest, QtTerminalConfig, QtTerminalLog,
                QtAuthAgentCtrl, QtAuthAgentRequestIdentities, QtAuthAgentIdentity, QtAuthAgentIdentitiesAnswer,
                QtAuthAgentSignRequest, QtAuthAgentSignResponse, QtAuthAgentPacket>;

// Written out rather than taken from the classes (see kSshClassNames).
inline const char* const kSshClientClassNames[] = {
    "QtSshClientHandleRequest",
    "QtSshResponseFailure",
    "QtSshChannelEofEx",
    "QtSshChannelCloseEx",
    "QtFtpBridgeLine",
    "QtFtpBridgeAbort",
    "QtTerminalConfigRequest",
    "QtTerminalConfig",
    "QtTerminalLog",
    "QtAuthAgentCtrl",
    "QtAuthAgentRequestIdentities",
    "QtAuthAgentIdentity",
    "QtAuthAgentIdentitiesAnswer",
    "QtAuthAgentSignRequest",
    "QtAuthAgentSignResponse",
    "QtAuthAgentPacket",
};
