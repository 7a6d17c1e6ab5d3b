// The client side of the GSS-API authenticated Diffie-Hellman key exchange
// (RFC 4462) with the Kerberos V5 mechanism, over the security packages'
// "Kerberos" package. The Kerberos context authenticates the server and a
// MIC over the exchange hash proves it, so a host key is optional (the
// host-key algorithm "null" may be negotiated). The Diffie-Hellman part is
// that of the plain exchanges; the established context goes to the user
// authentication, whose "gssapi-keyex" method signs with it.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/QtSspiResult.h"
#include "ssh/transport/StrellSshKexDhClient.h"

// The three security-package calls of the exchange, as one object, so that
// a test can stand between the handler and the package. Each passes its
// arguments through unchanged.
class SshSspiApi : public virtual RefCountable {
 public:
  virtual SECURITY_STATUS AcquireCredentialsHandle(LPCSTR principal, LPCSTR package, ULONG credentialUse,
                                                   void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                                   PCredHandle credential, PTimeStamp expiry);
  virtual SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, PSecBufferDesc input,
                                                ULONG contextReq, ULONG targetDataRep, PCtxtHandle newContext,
                                                PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry);
  virtual SECURITY_STATUS InitializeSecurityContext(PCredHandle credential, PCtxtHandle context, LPCSTR targetName,
                                                    ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                                    PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                                    PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry);
};

// Credentials handle owned by the handler.
struct SspiCredentials {
  CredHandle m_handle = {~ULONG_PTR(0), ~ULONG_PTR(0)};
  TimeStamp m_expiry = {0, 0};
  SspiCredentials() = default;
  SspiCredentials(const SspiCredentials&) = delete;
  SspiCredentials& operator=(const SspiCredentials&) = delete;
  ~SspiCredentials() { Release(); }
  void Release();
};

// The GSS key-exchange names of the Kerberos V5 mechanism, in the order
// they are compared.
std::span<const SshDhKexName> GssKexNames();

class StrellSshKexSspi : public StrellSshKexDh {
 public:
  // The context requirements: integrity, confidentiality and mutual
  // authentication, and delegation when asked for.
  static constexpr ULONG kContextReq = ISC_REQ_INTEGRITY | ISC_REQ_CONFIDENTIALITY | ISC_REQ_MUTUAL_AUTH;

  StrellSshKexSspi(const GexParams& gex, SeqPtr<WCHAR> kexName) : StrellSshKexDh(gex, kexName) {}

  bool m_delegate = false;
  RefPtr<QtOutPort<QtSspiResult>> m_sspiResultPort;  // may be null
  RefPtr<SshSspiApi> m_api;
  ULONG m_contextReq = kContextReq;
  SspiCredentials m_cred;
  RefPtr<QtSspiResult> m_sspiResult;

 protected:
  // Fresh credentials and a fresh context record for this exchange.
  void SelectSsp(SeqPtr<WCHAR> negKexAlg);
};

class StrellSshKexSspiClient : public StrellSshKexSspi {
 public:
  static constexpr uint32_t kMaxToken = 0xFFFF;
  static constexpr uint32_t kMaxHostKey = 0x20000;
  static constexpr uint32_t kMaxTokenBuffer = 0x10000;

  StrellSshKexSspiClient(const GexParams& gex, SeqPtr<WCHAR> kexName) : StrellSshKexSspi(gex, kexName) {}

  int32_t ProtocolSide() const override { return 1; }
  int32_t Work() override;

  RefPtrConst<QtStr> m_targetName;
  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyReplyPort;
  RefPtr<QtOutPort<QtSshKexGssError>> m_gssErrorPort;  // may be null
  uint32_t m_state = 0;
  RefPtrConst<QtBytes> m_hostKey;  // null until SSH_MSG_KEXGSS_HOSTKEY
  RefPtrConst<QtStr> m_hostKeyAlg;
  ncstring m_targetNameAnsi;

 private:
  void SendInit() override { SendKexGssInit(); }
  void SendKexGssInit();
  // Runs the server's token through the context; complete: the token came
  // with SSH_MSG_KEXGSS_COMPLETE.
  void ProcessServerToken(SeqPtr<unsigned char> token, bool complete);
  void CheckContext();
  // Takes packets until SSH_MSG_KEXGSS_COMPLETE; false while it has not
  // arrived.
  bool TakePackets();
  void TakeHostKey(SeqPtr<unsigned char> payload);
  void TakeGssError(SeqPtr<unsigned char> payload);
  void Finish(SeqPtr<unsigned char> complete);
};

class Factory_StrellSshKexSspi : public SshKexHandlerFactory {
 public:
  Factory_StrellSshKexSspi();
  int32_t ProtocolSide() const override { return 1; }
  bool IsUsable() const override { return true; }
  bool AllowsNullHostKey() const override { return true; }

 protected:
  RefPtr<SshSspiApi> m_api;
};

class Factory_StrellSshKexSspiClient : public Factory_StrellSshKexSspi {
 public:
  Factory_StrellSshKexSspiClient(bool delegate, RefPtr<QtOutPort<QtSspiResult>> sspiResultPort,
                                 SeqPtr<WCHAR> kexNames, const GexParams& gex, RefPtrConst<QtStr> targetName,
                                 RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort,
                                 RefPtr<QtOutPort<QtSshKexGssError>> gssErrorPort);

  SeqPtr<WCHAR> KexName() const override { return m_kexNames.AsSeq(); }
  // Throws WLitException for a name without a hash part.
  OwnPtr<StrellSshKexHandler> CreateHandler(SeqPtr<WCHAR> kexName) override;
  // Lets a test stand between the handlers and the security package.
  void SetApi(RefPtr<SshSspiApi> api) { m_api = static_cast<RefPtr<SshSspiApi>&&>(api); }

 private:
  bool m_delegate;
  RefPtr<QtOutPort<QtSspiResult>> m_sspiResultPort;
  basic_ncstring<WCHAR> m_kexNames;
  GexParams m_gexParams;
  RefPtrConst<QtStr> m_targetName;
  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyReplyPort;
  RefPtr<QtOutPort<QtSshKexGssError>> m_gssErrorPort;
};
