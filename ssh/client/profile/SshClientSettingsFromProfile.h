// SshClientSettings: the settings record that the profile layer makes from
// a client profile: where to connect, the session options, the algorithm
// lists, the user name and the authentication methods, each applied only
// when the caller's flags ask for it.
#pragma once

#include <cstdint>

#include "ssh/client/SshClientSettings.h"
#include "ssh/client/profile/TskConfig.h"
#include "ssh/client/profile/TskProfile.h"

class SshClientSettings : public SshClient::Settings {
 public:
  enum Flags : uint32_t {
    ApplyConnection = 0x01,
    ApplyOptions = 0x02,
    ApplyAlgorithms = 0x04,
    ApplyUserName = 0x08,
    ApplyAuthMethods = 0x10,
    SetProfileFile = 0x100,
  };

  // A file of the Internet or Restricted-sites zone is always loaded in its
  // restricted form.
  class SafeOnlyQuery : public TskConfig::LoadQuery {
   public:
    uint32_t Ask() override { return 1; }
  };

  SshClientSettings() = default;
  explicit SshClientSettings(const SshClient::Settings& s) : SshClient::Settings(s) {}

  // Applies the parts of p that flags select. keypairs is the profile's
  // keypair list, or null when it is withheld.
  static void SetFromProfile(SshClient::Settings& s, const TskProfile::Profile& p, const ProfileKeypairs* keypairs,
                             MessageCallback callback, uint32_t flags);
  // Reads the profile file at path (restricted when zone-marked) into s.
  static void Set(SshClient::Settings& s, SeqPtr<WCHAR> path, MessageCallback callback, uint32_t flags);
};
