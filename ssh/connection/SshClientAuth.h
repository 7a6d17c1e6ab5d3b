// The SSH client's authentication method objects: one reference-counted
// object per way of authenticating (none, password, keyboard-interactive,
// a key from a keypair store or an agent, the automatic key method, GSSAPI
// with MIC, GSS key exchange). An attempt that changes an object works on a
// Clone, so the objects the settings hold never change. Passwords and
// responses are held scrambled.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/CryptBlock.h"
#include "base/Oid.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "crypto/Keypair.h"
#include "crypto/ClientKey.h"
#include "ssh/connection/StrellSshUserAuthClient.h"

namespace SshClient {

using SecretBlock = RandomCryptBlock<datavect<unsigned char>>;

class Auth : public virtual RefCountable {
 public:
  virtual ~Auth() = default;
  virtual SeqPtr<WCHAR> GetMethodName() const = 0;
  virtual basic_ncstring<WCHAR> Describe() const { return basic_ncstring<WCHAR>(GetMethodName()); }
  // Another reference to the same object unless the class keeps per-attempt
  // state.
  virtual RefPtr<Auth> Clone() { return RefPtr<Auth>(this); }
};

class NoneAuth : public Auth {
 public:
  SeqPtr<WCHAR> GetMethodName() const override { return u"none"; }
};

class PwdAuth : public Auth {
 public:
  // The server's request for a new password.
  struct ChangeRequest : public virtual RefCountable {
    basic_ncstring<WCHAR> m_prompt;
    basic_ncstring<WCHAR> m_language;
  };

  SeqPtr<WCHAR> GetMethodName() const override { return u"password"; }
  // The password for the next request: the new one after a change.
  RefPtr<Auth> Clone() override;

  void SetPassword(SeqPtr<WCHAR> password);
  void SetPassword(SeqPtr<unsigned char> utf8);
  void GetPassword(basic_ncstring<WCHAR>& out);

  bool m_changePassword = false;
  bool m_kbdiFallback = true;
  int32_t m_kbdiPwdPolicy = 1;
  bool m_passwordSet = false;
  SecretBlock m_password;
  SecretBlock m_newPassword;
};

class KbdiAuth : public Auth {
 public:
  // A keyboard-interactive info request as the server sent it.
  struct InfoRequest : public virtual RefCountable {
    basic_ncstring<WCHAR> m_name;
    basic_ncstring<WCHAR> m_instruction;
    basic_ncstring<WCHAR> m_language;
    std::vector<KbdiPrompt> m_prompts;
  };

  KbdiAuth() = default;
  explicit KbdiAuth(bool resume) : m_resume(resume) {}
  explicit KbdiAuth(SeqPtr<WCHAR> submethods) : m_submethods(submethods) {}
  KbdiAuth(const KbdiAuth& x);
  ~KbdiAuth() override;

  SeqPtr<WCHAR> GetMethodName() const override { return u"keyboard-interactive"; }
  RefPtr<Auth> Clone() override;

  // False when there is no response for the prompt.
  bool GetInfoResponse(uint32_t promptIndex, basic_ncstring<WCHAR>& out);

  bool m_resume = false;
  basic_ncstring<WCHAR> m_submethods;
  std::map<uint32_t, SecretBlock> m_responses;
};

class KbdiPwdAuth : public KbdiAuth {
 public:
  KbdiPwdAuth() = default;
  explicit KbdiPwdAuth(PwdAuth& pwd);
  KbdiPwdAuth(KbdiPwdAuth& x);

  // "password/kbdi" while it sends the password rather than answering a
  // request already received.
  basic_ncstring<WCHAR> Describe() const override;
  RefPtr<Auth> Clone() override;
  virtual bool IsPasswordOverKbdi() const { return !m_resume; }

  void SetPassword(SeqPtr<WCHAR> password);
  void SetPassword(SeqPtr<unsigned char> utf8);
  void GetPassword(basic_ncstring<WCHAR>& out);

  bool m_passwordSet = false;
  SecretBlock m_password;
  int32_t m_kbdiPwdPolicy = 1;
};

// The public-key interface of a keypair or an agent's key.
using PublicKey = SshKeys::PublicKeyInfo;

class PkBaseAuth : public Auth {
 public:
  SeqPtr<WCHAR> GetMethodName() const override { return u"publickey"; }
  virtual const PublicKey& GetKey() const = 0;

  bool m_pkOk = false;
  basic_ncstring<WCHAR> m_algorithm;
};

class PkKeypairAuth : public PkBaseAuth {
 public:
  struct Source {
    uint32_t m_location;  // 0 profile, 1 global key store, 2 settings parameter
    uint32_t m_slot;
  };
  PkKeypairAuth(Source source, const RefPtr<SshKeys::Keypair>& keypair, bool pkOk);
  PkKeypairAuth(const PkKeypairAuth& x);

  basic_ncstring<WCHAR> Describe() const override;
  RefPtr<Auth> Clone() override;
  const PublicKey& GetKey() const override { return *m_keypair.Get(); }
  // Not protected, already unlocked, or with its passphrase held.
  bool PrivateKeyUsable() const;

  Source m_source;
  RefPtr<SshKeys::Keypair> m_keypair;
};

class PkAgentAuth : public PkBaseAuth {
 public:
  struct Source {
    uint32_t m_agent;  // 0 OpenSSH agent, 1 PuTTY agent
    uint32_t m_keyNr;
  };
  PkAgentAuth(Source source, const RefPtr<SshKeys::ClientKey>& key);
  PkAgentAuth(const PkAgentAuth& x);

  basic_ncstring<WCHAR> Describe() const override;
  RefPtr<Auth> Clone() override;
  const PublicKey& GetKey() const override { return *m_key.Get(); }

  Source m_source;
  RefPtr<SshKeys::ClientKey> m_key;
};

// Chooses a key's signature algorithm from what the server accepts; empty
// when it accepts none (the authentication state implements it).
class KeyAlgorithmChooser {
 public:
  virtual basic_ncstring<WCHAR> ChooseKeyAlgorithm(const PublicKey& key, bool agentRule) = 0;

 protected:
  ~KeyAlgorithmChooser() = default;
};

class PkAutoAuth : public Auth {
 public:
  // Candidates: keys the server accepted first, usable keypairs before
  // agent keys, keys that need a passphrase last; each key once.
  PkAutoAuth(const std::vector<RefPtr<PkKeypairAuth>>& keypairs, const std::vector<RefPtr<PkAgentAuth>>& agentKeys);

  SeqPtr<WCHAR> GetMethodName() const override { return u"publickey"; }
  basic_ncstring<WCHAR> Describe() const override;
  RefPtr<Auth> Clone() override;

  RefPtr<PkBaseAuth> CurrentCandidate() const;
  // The method started at the next candidate with an algorithm the server
  // accepts; null when none is left.
  RefPtr<PkAutoAuth> Next(KeyAlgorithmChooser& chooser) const;
  RefPtr<PkAutoAuth> ReplaceCurrent(const RefPtr<PkBaseAuth>& candidate) const;

  bool m_started = false;
  std::vector<RefPtr<PkBaseAuth>> m_candidates;

 private:
  PkAutoAuth() = default;
};

class GssAuthBase : public Auth {
 public:
  int32_t m_sendUserName = 0;  // 0 Auto, 1 Never, 2 Always
};

class GmicAuth : public GssAuthBase {
 public:
  struct Error : public virtual RefCountable {
    uint32_t m_majorStatus = 0;
    uint32_t m_minorStatus = 0;
    basic_ncstring<WCHAR> m_message;
    basic_ncstring<WCHAR> m_language;
  };
  struct ErrTok : public virtual RefCountable {
    datavect<unsigned char> m_token;
  };
  // The security context of one attempt.
  struct State : public virtual RefCountable {};

  // The mechanisms are those the security packages offer: Kerberos, then NTLM.
  GmicAuth(int32_t sendUserName, int32_t delegate);
  GmicAuth(const GmicAuth& x) = default;

  SeqPtr<WCHAR> GetMethodName() const override { return u"gssapi-with-mic"; }
  RefPtr<Auth> Clone() override;

  int32_t m_delegate = 0;
  std::vector<Oid> m_mechanisms;
  RefPtr<Error> m_error;
  RefPtr<ErrTok> m_errTok;
  RefPtr<State> m_gssState;
};

class GkexAuth : public GssAuthBase {
 public:
  SeqPtr<WCHAR> GetMethodName() const override { return u"gssapi-keyex"; }
};

// The keyboard-interactive password method that answers a single password
// prompt by itself.
class KbdiPwdAuth_AutoPwdResponse : public KbdiPwdAuth {
 public:
  explicit KbdiPwdAuth_AutoPwdResponse(KbdiPwdAuth& source);
  bool IsPasswordOverKbdi() const override { return true; }
};

const Oid& KerberosOid();
const Oid& NtlmOid();

basic_ncstring<WCHAR> DescribeGssApiError(const GmicAuth::Error& error);
basic_ncstring<WCHAR> DescribeGssMechOid(const Oid& oid);
basic_ncstring<WCHAR> DescribeRemainingMethods(SeqPtr<WCHAR> methods);
bool IsGssMechAvailable(const Oid& oid);

}  // namespace SshClient
