// The Security Support Provider Interface, as far as the SSH client's
// Kerberos support calls it, over the system's GSS-API (MIT krb5).
//
// The package "Kerberos" is the krb5 mechanism; "NTLM" exists only when
// the GSS-API library offers an NTLMSSP mechanism. Credentials come from
// the default ticket cache (KRB5CCNAME). A target name "service/host" or
// "service/host@REALM" is read as a Kerberos principal name (without a
// realm, the host's realm by the krb5 configuration). The request flags map
// to GSS flags and the returned GSS flags map back. Failures answer SEC_E_
// statuses, whose English texts FormatMessageW gives; the GSS major and
// minor statuses with their texts go to the debugger output.
#pragma once

#include "platform/WinTypes.h"

typedef LONG SECURITY_STATUS;

#define SEC_E_OK 0
#define SEC_I_CONTINUE_NEEDED 0x00090312
#define SEC_E_INSUFFICIENT_MEMORY static_cast<SECURITY_STATUS>(0x80090300)
#define SEC_E_INVALID_HANDLE static_cast<SECURITY_STATUS>(0x80090301)
#define SEC_E_UNSUPPORTED_FUNCTION static_cast<SECURITY_STATUS>(0x80090302)
#define SEC_E_TARGET_UNKNOWN static_cast<SECURITY_STATUS>(0x80090303)
#define SEC_E_INTERNAL_ERROR static_cast<SECURITY_STATUS>(0x80090304)
#define SEC_E_SECPKG_NOT_FOUND static_cast<SECURITY_STATUS>(0x80090305)
#define SEC_E_INVALID_TOKEN static_cast<SECURITY_STATUS>(0x80090308)
#define SEC_E_MESSAGE_ALTERED static_cast<SECURITY_STATUS>(0x8009030F)
#define SEC_E_LOGON_DENIED static_cast<SECURITY_STATUS>(0x8009030C)
#define SEC_E_NO_CREDENTIALS static_cast<SECURITY_STATUS>(0x8009030E)
#define SEC_E_NO_AUTHENTICATING_AUTHORITY static_cast<SECURITY_STATUS>(0x80090311)
#define SEC_E_CONTEXT_EXPIRED static_cast<SECURITY_STATUS>(0x80090317)
#define SEC_E_BUFFER_TOO_SMALL static_cast<SECURITY_STATUS>(0x80090321)

#define SECPKG_CRED_INBOUND 1
#define SECPKG_CRED_OUTBOUND 2

#define SECURITY_NATIVE_DREP 0x10

#define ISC_REQ_DELEGATE 0x00000001
#define ISC_REQ_MUTUAL_AUTH 0x00000002
#define ISC_REQ_REPLAY_DETECT 0x00000004
#define ISC_REQ_SEQUENCE_DETECT 0x00000008
#define ISC_REQ_CONFIDENTIALITY 0x00000010
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100
#define ISC_REQ_INTEGRITY 0x00010000
#define ISC_RET_DELEGATE 0x00000001
#define ISC_RET_MUTUAL_AUTH 0x00000002
#define ISC_RET_REPLAY_DETECT 0x00000004
#define ISC_RET_SEQUENCE_DETECT 0x00000008
#define ISC_RET_CONFIDENTIALITY 0x00000010
#define ISC_RET_ALLOCATED_MEMORY 0x00000100
#define ISC_RET_INTEGRITY 0x00010000

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_READONLY 0x80000000

#define ASC_REQ_MUTUAL_AUTH 0x00000002
#define ASC_REQ_INTEGRITY 0x00020000
#define ASC_RET_MUTUAL_AUTH 0x00000002
#define ASC_RET_INTEGRITY 0x00020000

struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;
typedef SecHandle* PCredHandle;
typedef SecHandle* PCtxtHandle;

struct TimeStamp {
  DWORD LowPart;
  LONG HighPart;
};
typedef TimeStamp* PTimeStamp;

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};

struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};
typedef SecBufferDesc* PSecBufferDesc;

struct SecPkgInfoA {
  ULONG fCapabilities;
  WORD wVersion;
  WORD wRPCID;
  ULONG cbMaxToken;
  LPSTR Name;
  LPSTR Comment;
};
typedef SecPkgInfoA* PSecPkgInfoA;

SECURITY_STATUS EnumerateSecurityPackagesA(ULONG* pcPackages, PSecPkgInfoA* ppPackageInfo);
SECURITY_STATUS QuerySecurityPackageInfoA(LPCSTR pszPackageName, PSecPkgInfoA* ppPackageInfo);
SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer);

// Outbound credentials of the default ticket cache, or inbound ones of the
// default keytab: a principal, a logon id, authentication data or a key
// callback are not supported.
SECURITY_STATUS AcquireCredentialsHandleW(LPCWSTR pszPrincipal, LPCWSTR pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument,
                                          PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, LPCWSTR pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
// The ANSI forms: texts in the ANSI code page, otherwise as the wide forms.
SECURITY_STATUS AcquireCredentialsHandleA(LPCSTR pszPrincipal, LPCSTR pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument,
                                          PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext, LPCSTR pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
// The accepting side: inbound credentials take the service keys of the
// default keytab (KRB5_KTNAME); the token buffer of the input is the
// initiator's token, the output's token buffer receives the reply.
SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                      ULONG fContextReq, ULONG TargetDataRep, PCtxtHandle phNewContext,
                                      PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
// A MIC over the data buffers of the message, written into its token buffer.
SECURITY_STATUS MakeSignature(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG MessageSeqNo);
// Checks the MIC in the token buffer over the data buffer: SEC_E_OK, or
// SEC_E_MESSAGE_ALTERED for a MIC that does not match.
SECURITY_STATUS VerifySignature(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo, ULONG* pfQOP);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential);
