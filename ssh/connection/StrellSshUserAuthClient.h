// StrellSshUserAuthClient: the protocol half of the client's user
// authentication. It requests the "ssh-userauth" service once the first key
// exchange is done, decodes every user-authentication message the server
// sends, checks it against the request that is outstanding and hands the
// fields to virtual handlers, and sends the client's requests. Which method
// to try with which credentials is the derived class's business.
#pragma once

#include <vector>

#include "base/CryptBlock.h"
#include "base/Oid.h"
#include "ssh/connection/StrellSshUserAuth.h"

// One prompt of a keyboard-interactive info request.
struct KbdiPrompt {
  basic_ncstring<WCHAR> m_prompt;  // as received
  bool m_echo = false;
};

class StrellSshUserAuthClient : public StrellSshUserAuth {
 public:
  // The method of the outstanding request.
  enum : uint32_t {
    kMethodNone = 1,
    kMethodPassword = 2,
    kMethodPublicKey = 4,
    kMethodKbdi = 8,
    kMethodGssApiWithMic = 16,
    kMethodGssApiKeyex = 32,
  };

  // A handler that the requests sent need was left to the base class.
  struct MethodUnimpl : Exit {
    explicit MethodUnimpl(SeqPtr<WCHAR> handler);
  };

  using PasswordBlock = CryptBlock<datavect<unsigned char>>;

  StrellSshUserAuthClient() = default;
  int32_t Work() override;

  // --- senders: each sets the pending method and marks a request outstanding
  void SendUserAuth_None(SeqPtr<WCHAR> userName);
  void SendUserAuth_Password(SeqPtr<WCHAR> userName, PasswordBlock& password);
  void SendUserAuth_Password_Change(SeqPtr<WCHAR> userName, PasswordBlock& oldPassword, PasswordBlock& newPassword);
  void SendUserAuth_PublicKey_Query(SeqPtr<WCHAR> userName, SeqPtr<WCHAR> algorithm, SeqPtr<unsigned char> publicKey);
  void SendUserAuth_PublicKey_Signed(SeqPtr<WCHAR> userName, SeqPtr<WCHAR> algorithm, SeqPtr<unsigned char> publicKey,
                                     SeqPtr<unsigned char> signature);
  void SendUserAuth_Kbdi(SeqPtr<WCHAR> userName, SeqPtr<WCHAR> submethods);
  void SendUserAuth_Kbdi_InfoResponse(const std::vector<SeqPtr<WCHAR>>& responses);
  void SendUserAuth_Kbdi_InfoResponse(const std::vector<basic_ncstring<WCHAR>>& responses);
  void SendUserAuth_GssApiWithMic(SeqPtr<WCHAR> userName, const std::vector<Oid>& mechanisms);
  void SendUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char> token);
  void SendUserAuth_GssApiWithMic_Mic(SeqPtr<unsigned char> mic);
  void SendUserAuth_GssApiKeyex(SeqPtr<WCHAR> userName, SeqPtr<unsigned char> mic);

  uint32_t PendingMethod() const { return m_pendingMethod; }
  bool RequestPending() const { return m_requestPending; }
  int32_t State() const { return m_state; }

 protected:
  // --- handlers, called from Work
  virtual void StartNextMethod() = 0;
  virtual void HandleUserAuthBanner(SeqPtr<WCHAR> message, SeqPtr<WCHAR> language) = 0;
  virtual void HandleUserAuthFailure(SeqPtr<WCHAR> methodsRemaining, bool partialSuccess, SeqPtr<WCHAR> kbdiSubmethods,
                                     SeqPtr<WCHAR> authStatusName, SeqPtr<WCHAR> authStatusMessage) = 0;
  virtual void HandleUserAuthSuccess() {}
  virtual void HandleUserAuth_Password_ChangeReq_Unsanitized(SeqPtr<WCHAR> prompt, SeqPtr<WCHAR> language);
  virtual void HandleUserAuth_PublicKey_PkOk(SeqPtr<WCHAR> algorithm, SeqPtr<unsigned char> publicKeyBlob);
  virtual void HandleUserAuth_Kbdi_InfoRequest_Unsanitized(SeqPtr<WCHAR> name, SeqPtr<WCHAR> instruction,
                                                           SeqPtr<WCHAR> language,
                                                           const std::vector<KbdiPrompt>& prompts);
  virtual void HandleUserAuth_GssApiWithMic_Response(const Oid& mechanism);
  virtual void HandleUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char> token);
  virtual void HandleUserAuth_GssApiWithMic_Error(uint32_t majorStatus, uint32_t minorStatus, SeqPtr<WCHAR> message,
                                                  SeqPtr<WCHAR> language) {}
  virtual void HandleUserAuth_GssApiWithMic_ErrTok(SeqPtr<unsigned char> token) {}

  RefPtr<QtSshExtInfo> m_extInfo;

 private:
  // Handles one user-authentication message; true after SUCCESS.
  bool Dispatch(const RefPtr<QtSshInPacket>& p);
  void OnFailure(SeqPtr<unsigned char> data);
  void OnBanner(SeqPtr<unsigned char> data);
  void OnInfoRequest(SeqPtr<unsigned char> data);
  // Clears the outstanding request before a reply's handler runs.
  void BeginReply(SshMsg type);
  // After a reply's handler: no new request means no pending method.
  void EndReply() {
    if (!m_requestPending) m_pendingMethod = 0;
  }
  void Send(SshMsg type, const RefPtr<QtBytes>& payload, uint32_t method);

  int32_t m_state = 0;
  uint32_t m_pendingMethod = 0;
  bool m_requestPending = false;
};
