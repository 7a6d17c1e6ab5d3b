// The pieces of the client session's host-key work that stand on their
// own: the error record of a caught exception, the SSH strings of the
// host-key announcement and of the prove request and reply, the data each
// proof signs, and the state of one running synchronisation.
#pragma once

#include <cstdint>
#include <vector>

#include "base/WException.h"
#include "base/datavect.h"
#include "crypto/HostKeyToken.h"
#include "ssh/client/ProfileFile.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/keys/HostKeyManager.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"

namespace SshClient {

inline SeqPtr<unsigned char> Bytes(const datavect<unsigned char>& d) { return SeqPtr<unsigned char>(d.data(), d.size()); }

// The key format the blob names, as a static text an event can keep; null
// when it names none the module knows.
const WCHAR* KeyFormatName(SeqPtr<unsigned char> blob);

// A system error keeps its code, a module exception its class, any other
// exception its text.
ErrorInfo ErrorFromException(const WException& x);

void AppendWord32(datavect<unsigned char>& out, uint32_t v);
void AppendSshBytes(datavect<unsigned char>& out, SeqPtr<unsigned char> bytes);
// The text as UTF-8.
void AppendSshString(datavect<unsigned char>& out, SeqPtr<WCHAR> text);
// The SSH strings of the data in order, up to the first that cannot be
// read (its length runs past the end); the rest is ignored.
std::vector<datavect<unsigned char>> ReadSshStrings(SeqPtr<unsigned char> data);
// What the server's proof for one of its host keys signs: the request
// name, the session identifier and the key's blob, each as an SSH string.
datavect<unsigned char> HostKeyProveData(SeqPtr<unsigned char> sessionId, SeqPtr<unsigned char> blob);

// Same key: the same public-key blob. Same server: the same port and the
// same host name in any letter case.
bool SameHostKey(const SshKeys::HostKey& a, const SshKeys::HostKey& b);
bool SameServer(const SshKeys::HostKey& key, SeqPtr<WCHAR> host, uint32_t port);

struct HostKeySyncState {
  RefPtr<ProfileFile> m_profile;
  RefPtr<HostKeyManager> m_globalStore;
  std::vector<RefPtr<SshKeys::HostKey>> m_globalKeys;
  std::vector<RefPtr<SshKeys::HostKey>> m_profileKeys;
  std::vector<RefPtr<SshKeys::HostKey>> m_knownKeys;
  std::vector<RefPtr<SshKeys::HostKey>> m_proveKeys;
  RefPtr<HkSyncDoneLog> m_doneLog;
};

}  // namespace SshClient
