// SshClient::Settings: the complete description of one SSH client
// connection (server, proxy, algorithms, authentication, accepted host
// keys, which stores may be consulted, session options). The creator fills
// a record and hands it over; the connection thread runs Normalize on its
// own copy, which fills in what is missing and cuts every algorithm list to
// what this build supports, reporting each cut through a message callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "framework/RefPtrVect.h"
#include "ssh/client/SshClientErrorInfo.h"

class QtStr;
class QtBytes;
class QtCrypt;
class QtConnect;
class QtSshOptions;
namespace SshKeys {
class Keypair;
class KeypairToken;
}

namespace SshClient {

class Auth;
class ProfileFile;
class ProxySettings;
class Algs;

class Settings : public RefCountable {
 public:
  // What a settings operation reports instead of failing.
  class Message : public virtual RefCountable {
   public:
    virtual basic_ncstring<WCHAR> Describe() const = 0;
  };
  class NormalizeMessage : public Message {};
  class AuthMessage : public Message {};

  // Algorithms that Normalize removed from one list.
  class UnsupportedAlgs : public NormalizeMessage {
   public:
    // "The following <kind> algorithms are not supported: <removed>."
    basic_ncstring<WCHAR> Describe() const override;

    int32_t m_algKind = 0;  // 0 key exchange, 1 host key, 2 encryption, 3 data integrity, 4 compression
    basic_ncstring<WCHAR> m_removedAlgs;
    basic_ncstring<WCHAR> m_remainingAlgs;
  };

  // May be empty: then no message object is built.
  using MessageCallback = std::function<void(const RefPtr<Message>&)>;

  // Where a keypair is: 0 a slot of the profile file, 1 a slot of the
  // global keypair store, 2 a position in m_paramKeypairs.
  struct KeypairLocation {
    uint32_t m_source = 0;
    uint32_t m_index = 0;
  };
  // An agent's identity: agent 0 the OpenSSH agent, 1 Pageant; position
  // from 1 in the agent's answer (0 names none).
  struct AgentKeyLocation {
    uint32_t m_agent = 0;
    uint32_t m_position = 0;
  };
  using ProfileKeypairs = std::map<uint32_t, RefPtr<SshKeys::KeypairToken>>;

  // A keypair that cannot be used: reason 0 it does not exist, 1 its source
  // is off or not available, 2 reading it failed, 3 the cryptography module
  // does not support it.
  class KeypairFailure : public AuthMessage {
   public:
    basic_ncstring<WCHAR> Describe() const override;
    uint32_t m_reason = 0;
    KeypairLocation m_location;
    basic_ncstring<WCHAR> m_keyText;
    ErrorInfo m_error;
  };
  // An agent key that cannot be used: reason 0 no identity there, 1 the
  // agent is not available, 2 contacting it failed, 3 the key is not
  // supported, 4 the key could not be decoded.
  class AgentKeyFailure : public AuthMessage {
   public:
    basic_ncstring<WCHAR> Describe() const override;
    uint32_t m_reason = 0;
    AgentKeyLocation m_location;
    basic_ncstring<WCHAR> m_keyText;
    ErrorInfo m_error;
  };
  // A store that could not be read: 0 profile file, 1 global settings,
  // 2 OpenSSH agent, 3 Pageant.
  class KeyStoreFailure : public AuthMessage {
   public:
    basic_ncstring<WCHAR> Describe() const override;
    uint32_t m_store = 0;
    ErrorInfo m_error;
  };

  // Client-key selection: each appends a public-key method to
  // m_authMethods and returns true, or reports what it cannot use through
  // the callback and returns false.
  // Every usable key of every source in one automatic method.
  bool LoadClientKeys(const ProfileKeypairs& profileKeys, MessageCallback callback);
  // The same with the profile's keys read through m_profileFile.
  bool LoadClientKeys(MessageCallback callback);
  // The keypair at one location.
  bool AddInitAuth(const KeypairLocation& location, MessageCallback callback);
  bool AddInitAuth(const KeypairLocation& location, const ProfileKeypairs& profileKeys, MessageCallback callback);
  // One agent identity.
  bool LoadAgentKeys(const AgentKeyLocation& location, MessageCallback callback);

  Settings();
  // Every flag and number by value, every reference shared.
  Settings(const Settings& x);
  Settings& operator=(const Settings& x);
  ~Settings() override;

  // Fills in the service principal name, the user name and the options when
  // they are missing, then NormalizeAlgs.
  void Normalize(const MessageCallback& callback);
  // The five algorithm lists cut to what the algorithm catalogue supports
  // (defaults for null lists), then the GSS key-exchange mode.
  void NormalizeAlgs(const MessageCallback& callback);
  // As NormalizeAlgs with another catalogue.
  void NormalizeAlgs(const Algs& algs, const MessageCallback& callback);

  bool m_noGlobalSettings = false;
  bool m_noGlobalProxySettings = false;
  bool m_noGlobalKeypairs = false;
  bool m_noGlobalHostKeys = false;
  bool m_noProfileProxySettings = false;
  bool m_noProfileKeypairs = false;
  bool m_noProfileHostKeys = false;
  RefPtr<ProfileFile> m_profileFile;
  bool m_gssKexDelegation = false;
  bool m_obfuscation = false;
  RefPtr<QtCrypt> m_obfuscationKeyword;
  RefPtr<QtConnect> m_connect;
  RefPtr<ProxySettings> m_proxySettings;
  RefPtr<Settings> m_jumpProxySettings;
  RefPtr<QtStr> m_servicePrincipalName;
  // The name above was made from the host name (none was given).
  bool m_servicePrincipalNameDeduced = false;
  RefPtr<QtStr> m_userName;
  RefPtrVect<Auth> m_authMethods;
  std::map<uint32_t, RefPtr<SshKeys::Keypair>> m_paramKeypairs;
  RefPtrVect<QtBytes> m_hostKeys;
  RefPtrVect<QtStr> m_hostKeyFingerprints;
  uint32_t m_gssKexMode = 0;  // 0 keep, 1 GSS names first, 2 remove them
  uint32_t m_gexMinBits = 2047;
  uint32_t m_gexPrefBits = 3072;
  uint32_t m_gexMaxBits = 4096;
  RefPtr<QtStr> m_kexAlgs;
  RefPtr<QtStr> m_hostKeyAlgs;
  RefPtr<QtStr> m_encrAlgs;
  RefPtr<QtStr> m_macAlgs;
  RefPtr<QtStr> m_comprAlgs;
  RefPtr<QtSshOptions> m_options;
  RefPtr<QtStr> m_version;
  RefPtr<QtStr> m_appName;
  RefPtr<QtStr> m_debugFile;
  RefPtr<QtStr> m_debugLevel;

 private:
  void CopyFrom(const Settings& x);
};

}  // namespace SshClient
