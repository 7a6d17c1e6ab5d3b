// StrellSshClientUserAuth: authenticates the SSH client to the server. The
// protocol half (StrellSshUserAuthClient) sends the requests and decodes
// the replies; this class decides which method to try with which
// credentials, keeps the bookkeeping of one authentication run in
// SshClient::AuthState (what the server answered last, which methods can
// continue, what became of every key tried), lists the client keys
// (settings, keypair stores, SSH agents), runs the GSSAPI context of
// "gssapi-with-mic", signs public-key requests, and ends the run with an
// abort reason when nothing can continue.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/NoCopy.h"
#include "platform/Sspi.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/connection/SshClientAuthSupport.h"
#include "ssh/connection/StrellSshUserAuthClient.h"

namespace SshClient {

// The state of one gssapi-with-mic attempt: credentials and context, freed
// when the attempt's method object goes.
struct GmicContext : public GmicAuth::State {
  GmicContext() = default;
  ~GmicContext() override;

  Oid m_mechanism;
  uint32_t m_contextReq = 0;
  CredHandle m_credentials = {~ULONG_PTR(0), ~ULONG_PTR(0)};
  TimeStamp m_credExpiry = {0, 0};
  CtxtHandle m_context = {~ULONG_PTR(0), ~ULONG_PTR(0)};
  bool m_established = false;
  ULONG m_contextAttrs = 0;
  TimeStamp m_expiry = {0, 0};
};

class AuthState : public NoCopy, public KeyAlgorithmChooser {
 public:
  enum LastResponse : int32_t {
    respFailure = -1,
    respSuccess = 0,
    respPartialSuccess = 1,
    respPkOk = 2,
    respPwdChangeReq = 3,
    respInfoRequest = 4,
  };

  struct KeyResult {
    bool succeeded = false;
    bool pkOk = false;
    bool rejected = false;
    bool puttyAgentFailed = false;
    bool openSshAgentFailed = false;
  };

  struct PkList : public virtual RefCountable {
    // 0 profile, 1 global key store, 2 the settings' own keys.
    std::array<std::map<uint32_t, RefPtr<SshKeys::Keypair>>, 3> m_keypairs;
    // 0 OpenSSH agent, 1 PuTTY agent; key numbers from 1.
    std::array<std::map<uint32_t, RefPtr<SshKeys::ClientKey>>, 2> m_agentKeys;
    bool Empty() const;
  };

  AuthState();
  ~AuthState();

  // --- queries the embedding client answers
  virtual SeqPtr<WCHAR> GetHost() = 0;
  virtual uint16_t GetPort() = 0;
  virtual SeqPtr<WCHAR> GetSpn() = 0;
  virtual bool HasSpn() = 0;
  virtual SeqPtr<WCHAR> GetUserName() = 0;
  virtual bool HasUserName() = 0;
  virtual SeqPtr<WCHAR> GetPeerVersion() = 0;
  virtual ncwstring DefaultMethods();
  virtual RefPtr<QtSspiResult> GetSspiResult() = 0;
  virtual RefPtr<PkList> ListClientKeys() = 0;
  virtual RefPtrConst<QtStr> GetServerSigAlgs() = 0;

  // --- method list and key selection
  ncwstring SupportedRemainingMethods();
  ncwstring FilterMethods(bool skipKeyCheck);
  bool IsMethodAllowed(SeqPtr<WCHAR> method, bool skipKeyCheck);
  // Fills methods and returns the index of the method to try first.
  size_t BuildMethodList(std::vector<RefPtr<Auth>>& methods);
  RefPtr<PkList> GetPkList(ncwstring* skippedKeyAlgs = nullptr);
  bool KeyFilter(const PublicKey& key, uint32_t kind, SeqPtr<WCHAR> serverSigAlgs, bool haveSigAlgs);
  const KeyResult* FindKeyResult(const PublicKey& key) const;
  basic_ncstring<WCHAR> ChooseKeyAlgorithm(const PublicKey& key, bool agentRule) override;
  bool UserIsProcessUser();
  bool IsPeerOwnServer();
  bool HasPendingInfoRequest() const { return m_infoRequestPending && m_infoRequest; }
  RefPtr<PwdAuth> GetPwdChangeAuth() const { return m_pwdChangeAuth; }
  RefPtr<PkKeypairAuth> GetPassphraseAuth() const { return m_passphraseAuth; }
  RefPtr<KbdiAuth::InfoRequest> GetInfoRequest() const { return m_infoRequest; }
  RefPtr<PwdAuth::ChangeRequest> GetPwdChangeRequest() const { return m_pwdChangeRequest; }
  void ResetAuthState();
  static RefPtr<Auth> CurrentPkCandidate(const RefPtr<Auth>& method);

  int32_t m_lastResponse = respFailure;
  ncwstring m_methodsRemaining;
  ncwstring m_kbdiSubmethods;
  RefPtr<Auth> m_currentAuth;
  RefPtr<PkKeypairAuth> m_passphraseAuth;
  RefPtr<PwdAuth> m_pwdChangeAuth;
  RefPtr<PwdAuth::ChangeRequest> m_pwdChangeRequest;
  RefPtr<KbdiAuth::InfoRequest> m_infoRequest;
  bool m_infoRequestPending = false;
  bool m_gmicTried = false, m_gkexTried = false, m_pwdTried = false, m_kbdiPwdTried = false, m_kbdiTried = false;
  bool m_pwdSucceeded = false, m_kbdiPwdSucceeded = false;
  bool m_kbdiPwdAborted = false;
  bool m_pkSucceeded = false;
  std::map<std::string, KeyResult> m_keyResults;  // by public-key blob
  RefPtr<PkList> m_pkList;
  ncwstring m_skippedKeyAlgs;

 protected:
  KeyResult& KeyResultFor(const PublicKey& key);
};

// Comma lists: items compared whole and exactly.
bool CommaListContains(SeqPtr<WCHAR> list, SeqPtr<WCHAR> item);
void CommaListAdd(ncwstring& list, SeqPtr<WCHAR> item);

}  // namespace SshClient

class StrellSshClientUserAuth : public SshClient::AuthState, public StrellSshUserAuthClient {
 public:
  explicit StrellSshClientUserAuth(bool jumpProxy = false);
  ~StrellSshClientUserAuth() override;

  // --- AuthState
  SeqPtr<WCHAR> GetHost() override;
  uint16_t GetPort() override;
  SeqPtr<WCHAR> GetSpn() override;
  bool HasSpn() override;
  SeqPtr<WCHAR> GetUserName() override;
  bool HasUserName() override;
  SeqPtr<WCHAR> GetPeerVersion() override;
  RefPtr<QtSspiResult> GetSspiResult() override;
  RefPtr<PkList> ListClientKeys() override;
  RefPtrConst<QtStr> GetServerSigAlgs() override;

  // --- the run
  void ContinueAuth();
  bool TryAuth(RefPtr<SshClient::Auth> method);
  void AbortAuth(int32_t reason);
  void RecordSucceededMethod();
  static SeqPtr<WCHAR> AbortReasonText(int32_t reason);

  AutoOutPort<QtError> m_outError;
  RefPtr<SshClient::Settings> m_settings;
  RefPtr<SshClient::Logger> m_logger;
  RefPtr<SshClient::UserInputHandler> m_inputHandler;
  bool m_jumpProxy = false;
  // The sources of client keys outside the settings: the global keypair
  // store, the profile's keypairs (null ones are not asked) and the SSH
  // agents of this user, asked only when m_askAgents is set.
  RefPtr<SshClient::KeypairSource> m_globalKeys;
  RefPtr<SshClient::KeypairSource> m_profileKeys;
  bool m_askAgents = false;
  uint64_t m_nextMethodIndex = 0;
  std::vector<RefPtr<SshClient::Auth>> m_succeededMethods;
  ncwstring m_loggedSkippedKeyAlgs;

 protected:
  void StartNextMethod() override;
  void HandleUserAuthBanner(SeqPtr<WCHAR> message, SeqPtr<WCHAR> language) override;
  void HandleUserAuthFailure(SeqPtr<WCHAR> methodsRemaining, bool partialSuccess, SeqPtr<WCHAR> kbdiSubmethods,
                             SeqPtr<WCHAR> authStatusName, SeqPtr<WCHAR> authStatusMessage) override;
  void HandleUserAuthSuccess() override;
  void HandleUserAuth_Password_ChangeReq_Unsanitized(SeqPtr<WCHAR> prompt, SeqPtr<WCHAR> language) override;
  void HandleUserAuth_PublicKey_PkOk(SeqPtr<WCHAR> algorithm, SeqPtr<unsigned char> publicKeyBlob) override;
  void HandleUserAuth_Kbdi_InfoRequest_Unsanitized(SeqPtr<WCHAR> name, SeqPtr<WCHAR> instruction,
                                                   SeqPtr<WCHAR> language,
                                                   const std::vector<KbdiPrompt>& prompts) override;
  void HandleUserAuth_GssApiWithMic_Response(const Oid& mechanism) override;
  void HandleUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char> token) override;
  void HandleUserAuth_GssApiWithMic_Error(uint32_t majorStatus, uint32_t minorStatus, SeqPtr<WCHAR> message,
                                          SeqPtr<WCHAR> language) override;
  void HandleUserAuth_GssApiWithMic_ErrTok(SeqPtr<unsigned char> token) override;

 private:
  template <class E>
  RefPtr<E> NewLog();
  void Emit(const RefPtr<SshClient::Log>& event);
  template <class E>
  RefPtr<E> NewAuthLog(const RefPtr<SshClient::Auth>& method);

  void MarkKeyRejected(SshClient::PkBaseAuth& method);
  void AbortKbdiPwdAttempt(int32_t reason);
  bool ContinueGssContext(SecBufferDesc* input);
  bool StartPublicKey(RefPtr<SshClient::PkBaseAuth> method);
  bool AgentSign(SshClient::PkAgentAuth& method, SeqPtr<unsigned char> keyBlob);
  bool StartGkex(SshClient::GkexAuth& method);
  SeqPtr<WCHAR> GssUserName(int32_t sendUserName);
  SeqPtr<unsigned char> SessionId() const;
  void ListAgentKeys(PkList& list);
  // Adds a child component that sends `request` to the agent of the kind
  // (0 OpenSSH, 1 PuTTY); its error and reply reach the two in-ports.
  void AddAgentRequest(uint32_t kind, InPort& errorIn, InPort& replyIn, const RefPtr<QtAuthAgentPacket>& request);
  template <class M>
  void RequireCurrent(SeqPtr<WCHAR> text);
  bool CurrentIs(bool (*test)(SshClient::Auth*));
  void Started();
};
