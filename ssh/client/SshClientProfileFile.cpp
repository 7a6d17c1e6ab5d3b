/*
 * Answers requests about one profile file by loading it into a temporary TskConfig and picking out
 * the part asked for. Changes go the other way: a TskConfig holding just one pending operation is
 * merged into the file, and the merge counters tell whether anything changed.
 */
#include "ssh/client/SshClientProfileFile.h"

#include "base/WException.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/client/profile/SshClientSettingsFromProfile.h"
#include "ssh/client/profile/TskConfigFile.h"

namespace {

// Full load; remembers whether the file carried a restricting zone mark.
class MarkSeen : public TskConfig::LoadQuery {
 public:
  // Being asked at all is the signal. The answer lets the load go on, and GetHostKeys looks at
  // m_seen afterwards.
  uint32_t Ask() override {
    m_seen = true;
    return 2;
  }
  bool m_seen = false;
};

}  // namespace

SshClientProfileFile::SshClientProfileFile(SeqPtr<WCHAR> path) : m_path(new QtStr(path)) {}

RefPtr<QtStr> SshClientProfileFile::GetPath() const { return m_path; }

void SshClientProfileFile::LoadSettings(SshClient::Settings& settings,
                                        const SshClient::Settings::MessageCallback& callback) {
  // Loading works on a copy, so the caller's settings stay untouched if Set throws.
  SshClientSettings copy(settings);
  // The masks differ only in bit 0x10, which is set when the caller has no authentication methods
  // yet.
  const uint32_t flags = settings.m_authMethods.size() != 0 ? 0x10F : 0x11F;
  SshClientSettings::Set(copy, m_path->AsSeq(), callback, flags);
  settings = copy;
}

RefPtr<SshClient::ProxySettings> SshClientProfileFile::GetProxySettings() {
  TskConfig c;
  TskConfigFile::ReadConfigFile(c, m_path->AsSeq(), nullptr);
  // Null tells the caller to use the global proxy settings, and this flag wins over settings in
  // the file. A file with neither must therefore return a new default object, not null.
  if (c.useGlobalProxySettings) return RefPtr<SshClient::ProxySettings>();
  if (!c.proxySettings) return RefPtr<SshClient::ProxySettings>(new SshClient::ProxySettings);
  return c.proxySettings;
}

std::vector<RefPtr<SshKeys::HostKey>> SshClientProfileFile::GetHostKeys() {
  TskConfig c;
  MarkSeen mark;
  TskConfigFile::ReadConfigFile(c, m_path->AsSeq(), &mark);
  if (mark.m_seen)
    throw WLitException(
        u"The profile file carries the mark of a file from the Internet: its host keys are not trusted.");
  std::vector<RefPtr<SshKeys::HostKey>> keys;
  // Null tokens and those without a verified key are skipped, so the result can be shorter than
  // the file's list, or empty.
  for (const RefPtr<SshKeys::HostKeyToken>& t : c.hostKeys)
    if (t && t->IsVerifiedKey()) keys.push_back(RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(t->GetVerifiedKey())));
  return keys;
}

bool SshClientProfileFile::SaveHostKey(const SshKeys::HostKey& key) {
  TskConfig pending;
  TskConfig::AddHostKeyOp(pending, key, 0);
  TskConfigFile::MergeCounters n;
  TskConfigFile::UpdateConfigFile(pending, m_path->AsSeq(), TskConfigFile::MergeHostKeys, n);
  // A replaced key counts as a change just like an added one.
  return n.hostKeysAdded != 0 || n.hostKeysReplaced != 0;
}

bool SshClientProfileFile::RemoveAutoSavedHostKey(const SshKeys::HostKeyToken& token) {
  TskConfig pending;
  TskConfig::AddRemoveAutoSavedOp(pending, token);
  TskConfigFile::MergeCounters n;
  TskConfigFile::UpdateConfigFile(pending, m_path->AsSeq(), TskConfigFile::MergeHostKeys, n);
  return n.hostKeysRemoved != 0;
}

std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> SshClientProfileFile::GetKeypairs() {
  TskConfig c;
  TskConfigFile::ReadConfigFile(c, m_path->AsSeq(), nullptr);
  return c.keypairs;
}

RefPtr<SshClient::ProfileFile> SshClientProfiles::Open(const RefPtr<QtStr>& path) {
  // Opening only stores the path, which must not be null; a missing file shows up when a later
  // call reads it.
  return RefPtr<SshClient::ProfileFile>(new SshClientProfileFile(path->AsSeq()));
}
