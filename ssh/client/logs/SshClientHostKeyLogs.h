// The client's host-key events (type codes 23 to 34 and 61 to 72): reordering
// of the host-key algorithms, listing, looking up, saving and erasing stored
// host keys in the global database and in a profile, the key the server
// presents, and the synchronisation with the server's host keys. Classes
// that share an intermediate base share its text.
#pragma once

#include <cstdint>

#include "crypto/HostKeyToken.h"
#include "ssh/client/logs/SshClientLog.h"

namespace SshClient {

// Intermediate bases of the host-key events.

struct HostKeyLog : public virtual Log {
  RefPtr<SshKeys::HostKey> m_hostKey;
  ~HostKeyLog() override;
};

struct GlobalHostKeySaveFailedLog : public HostKeyLog {
  ErrorInfo m_error;
};

struct GlobalHostKeyEraseFailedLog : public HostKeyLog {
  ErrorInfo m_error;
};

struct ProfileHostKeySaveFailedLog : public HostKeyLog, public ProfileLog {
  ErrorInfo m_error;
};

struct ProfileHostKeyEraseFailedLog : public HostKeyLog, public ProfileLog {
  ErrorInfo m_error;
};

struct HostKeySavedLog : public HostKeyLog, public ProfileLog {
  bool m_globalDb = false;  // saved to the global database
  bool m_profileSaved = false;
};

struct HostKeyErasedLog : public HostKeyLog, public ProfileLog {
  bool m_globalDb = false;  // erased from the global database
  bool m_profileErased = false;
};

#define KRO_SSH_HOST_KEY_LOG_DESCRIBE basic_ncstring<WCHAR> Describe() const override

struct HkAlgsReorderedLog : public TypedLog<23> {
  basic_ncstring<WCHAR> m_algs;  // the host-key algorithm list after reordering
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkGlobalKeysListFailedLog : public TypedLog<24>, public GlobalHostKeysListFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkProfileKeysListFailedLog : public TypedLog<25>, public ProfileHostKeysListFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;  // the profile is required
};

struct HkAlgsReorderAbortedLog : public TypedLog<26> {
  int32_t m_reason = 0;  // 0 host key fingerprints, 1 global database, 2 profile
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkKeyDecodeFailedLog : public TypedLog<27>, public HostKeyDecodeFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkKeyReceivedLog : public TypedLog<28>, public HostKeyLog {
  basic_ncstring<WCHAR> m_signatureAlg;
  bool m_newKey = false;
  bool m_alreadyAuthenticated = false;
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkKeyRejectedLog : public TypedLog<29>, public HostKeyLog {
  int32_t m_reason = 0;  // 0 user input is disabled, 1 user request
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkGlobalKeyFindFailedLog : public TypedLog<30>, public HostKeyLog {
  ErrorInfo m_error;
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkProfileKeyFindFailedLog : public TypedLog<31>, public HostKeyLog, public ProfileLog {
  ErrorInfo m_error;
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;  // the profile is required
};

struct HkGlobalKeySaveFailedLog : public TypedLog<32>, public GlobalHostKeySaveFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkProfileKeySaveFailedLog : public TypedLog<33>, public ProfileHostKeySaveFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;  // the profile is required
};

struct HkKeySavedLog : public TypedLog<34>, public HostKeySavedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncStartedLog : public TypedLog<61> {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncKeyDecodeFailedLog : public TypedLog<62>, public HostKeyDecodeFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncGlobalKeysListFailedLog : public TypedLog<63>, public GlobalHostKeysListFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncProfileKeysListFailedLog : public TypedLog<64>, public ProfileHostKeysListFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;  // the profile is required
};

struct HkSyncGlobalKeySaveFailedLog : public TypedLog<65>, public GlobalHostKeySaveFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncProfileKeySaveFailedLog : public TypedLog<66>, public ProfileHostKeySaveFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;  // the profile is required
};

struct HkSyncGlobalKeyEraseFailedLog : public TypedLog<67>, public GlobalHostKeyEraseFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncProfileKeyEraseFailedLog : public TypedLog<68>, public ProfileHostKeyEraseFailedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;  // the profile is required
};

struct HkSyncKeyErasedLog : public TypedLog<69>, public HostKeyErasedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncKeySavedLog : public TypedLog<70>, public HostKeySavedLog {
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncAbortedLog : public TypedLog<71> {
  int32_t m_reason = 0;  // 0 the server restarted, 1 the server rejected our request
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

struct HkSyncDoneLog : public TypedLog<72> {
  RefPtrConst<QtStr> m_profile;  // not part of the text
  uint32_t m_received = 0;
  uint32_t m_rejected = 0;
  uint32_t m_notDecoded = 0;
  uint32_t m_notVerified = 0;
  uint32_t m_savedToGlobal = 0;
  uint32_t m_savedToProfile = 0;
  uint32_t m_erasedFromGlobal = 0;
  uint32_t m_erasedFromProfile = 0;
  bool m_globalNotAccessible = false;
  bool m_profileNotAccessible = false;
  KRO_SSH_HOST_KEY_LOG_DESCRIBE;
};

#undef KRO_SSH_HOST_KEY_LOG_DESCRIBE

}  // namespace SshClient
