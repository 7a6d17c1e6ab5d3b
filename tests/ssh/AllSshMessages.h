// Every class of the SSH message family, for tests that go over all of them,
// and their names as the registry must hold them.
#pragma once

#include "ssh/messages/QtSshAlgs.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshDhGroupInfo.h"
#include "ssh/messages/QtSshElevated.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshExtensions.h"
#include "ssh/messages/QtSshHostKey.h"
#include "ssh/messages/QtSshHostKeyAlgs.h"
#include "ssh/messages/QtSshHostKeyVerified.h"
#include "ssh/messages/QtSshInKexDone.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/QtSshKexInfo.h"
#include "ssh/messages/QtSshKexMismatch.h"
#include "ssh/messages/QtSshKexResult.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshServiceAccept.h"
#include "ssh/messages/QtSshServiceRequest.h"
#include "ssh/messages/QtSshSessionId.h"
#include "ssh/messages/QtSshUnimplemented.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSshUserAuthSuccessSent.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/messages/QtSshXeAddInfo.h"

// Carries a set of classes purely as template arguments: the struct is empty, and a function
// template that takes an SshTypeList can deduce the pack and visit each class without creating any
// object. The list of types and the array of names below describe the same thirty classes but in
// different orders; the types begin with QtSshVersionVerified, the names with QtSshVersionVerify.
// They must therefore be compared as sets and never paired by index. A new message class has to be
// entered in both, since nothing here ties one to the other at compile time.
template <class... T>
struct SshTypeList {};

using AllSshMessages =
    SshTypeList<QtSshVersionVerified, QtSshVersionVerify, QtSshAlgs, QtSshDebug, QtSshHostKeyVerified, QtSshHostKey,
                QtSshInPacket, QtSshOutPacket, QtSshDhGroupInfo, QtSshKexResult, QtSshKeyMaterial, QtSshXeAddInfo,
                QtSshKexInfo, QtSshKexGssError, QtSshKexTrigger, QtSshKexStart, QtSshHostKeyAlgs, QtSshKexMismatch,
                QtSshInKexDone, QtSshOutKexDone, QtSshExtInfo, QtSshExtensions, QtSshNewCompressState,
                QtSshElevated, QtSshServiceRequest, QtSshServiceAccept, QtSshSessionId, QtSshUserAuthSuccess,
                QtSshUserAuthSuccessSent, QtSshUnimplemented>;

// The class names, written out rather than taken from the classes, so that a
// class registered under a wrong name is caught.
inline const char* const kSshClassNames[] = {
    "QtSshVersionVerify",   "QtSshVersionVerified", "QtSshAlgs",           "QtSshDebug",
    "QtSshHostKey",         "QtSshHostKeyVerified", "QtSshInPacket",       "QtSshOutPacket",
    "QtSshKexResult",       "QtSshDhGroupInfo",     "QtSshKeyMaterial",    "QtSshXeAddInfo",
    "QtSshKexInfo",         "QtSshKexGssError",     "QtSshKexTrigger",     "QtSshKexStart",
    "QtSshHostKeyAlgs",     "QtSshKexMismatch",     "QtSshInKexDone",      "QtSshOutKexDone",
    "QtSshExtInfo",         "QtSshExtensions",      "QtSshNewCompressState", "QtSshElevated",
    "QtSshServiceRequest",  "QtSshServiceAccept",   "QtSshSessionId",      "QtSshUserAuthSuccess",
    "QtSshUserAuthSuccessSent", "QtSshUnimplemented",
};
