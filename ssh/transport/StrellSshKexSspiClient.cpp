/*
 * Runs the client half of an SSH key exchange in which Kerberos, through the Windows SSPI,
 * authenticates the server alongside a Diffie-Hellman agreement. Work selects the credentials and
 * starts the exchange once, then TakePackets hands each packet to its handler until Finish has put
 * the result. Tokens go back and forth through InitializeSecurityContext, and m_sspiResult holds
 * the growing context that all of these steps share. The server is accepted when its MIC over the
 * exchange hash verifies under that context, so the context must be complete before Finish gets
 * that far.
 */
#include "ssh/transport/StrellSshKexSspiClient.h"

#include "base/TextConv.h"
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "platform/CodePage.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"

namespace {

// The suffix names the Kerberos V5 mechanism (its encoded OID).
const SshDhKexName kGssNames[] = {
    {u"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==", SshDhKexName::kGroupExchange},
    {u"gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==", 3},
    {u"gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==", 2},
    {u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==", 1},
    {u"gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==", 1},
    {u"gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==", 0},
};

const SeqPtr<WCHAR> kWho = u"StrellSshKexSspiClient: ";

// The whole name has to match, mechanism suffix included. Lengths are compared first, so strings
// are built only for entries that could be equal.
bool IsGssName(SeqPtr<WCHAR> name) {
  for (const SshDhKexName& n : kGssNames)
    if (name.size() == n.m_name.size() && basic_ncstring<WCHAR>(name) == basic_ncstring<WCHAR>(n.m_name)) return true;
  return false;
}

// A security-package buffer list of one token buffer with room for the
// largest token.
struct TokenOut {
  datavect<unsigned char> m_bytes;
  SecBuffer m_buffer;
  SecBufferDesc m_desc;
  // m_desc points to m_buffer and m_buffer into m_bytes, so the object has to stay where it was
  // built; a copy would still point into the original.
  explicit TokenOut(uint32_t size) {
    m_bytes.resize(size);
    m_buffer = {size, SECBUFFER_TOKEN, m_bytes.p_};
    m_desc = {SECBUFFER_VERSION, 1, &m_buffer};
  }
  // SSPI uses cbBuffer both ways: it goes in as the room available and comes back as the bytes
  // written. After a call that wrote 1500 bytes, this view covers 1500 bytes and not the whole of
  // m_bytes.
  SeqPtr<unsigned char> Token() const { return SeqPtr<unsigned char>(m_bytes.p_, m_buffer.cbBuffer); }
};

RefPtr<SshSspiApi> ProcessSspiApi() {
  // Created on the first call and then shared by the handlers that come without an API object of
  // their own.
  static RefPtr<SshSspiApi> api(new SshSspiApi);
  return api;
}

}  // namespace

// The span refers to a static table, so callers may keep it for the life of the program.
std::span<const SshDhKexName> GssKexNames() { return kGssNames; }

SECURITY_STATUS SshSspiApi::AcquireCredentialsHandle(LPCSTR principal, LPCSTR package, ULONG credentialUse,
                                                     void* logonId, void* authData, void* getKeyFn,
                                                     void* getKeyArgument, PCredHandle credential, PTimeStamp expiry) {
  // Names the ANSI form outright, so the principal and package stay char strings whatever the
  // UNICODE setting is.
  return AcquireCredentialsHandleA(principal, package, credentialUse, logonId, authData, getKeyFn, getKeyArgument,
                                   credential, expiry);
}

SECURITY_STATUS SshSspiApi::AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, PSecBufferDesc input,
                                                  ULONG contextReq, ULONG targetDataRep, PCtxtHandle newContext,
                                                  PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry) {
  // The leading :: reaches the Windows function; without it the member would call itself.
  return ::AcceptSecurityContext(credential, context, input, contextReq, targetDataRep, newContext, output,
                                 contextAttr, expiry);
}

SECURITY_STATUS SshSspiApi::InitializeSecurityContext(PCredHandle credential, PCtxtHandle context, LPCSTR targetName,
                                                      ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                                      PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                                      PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry) {
  return InitializeSecurityContextA(credential, context, targetName, contextReq, reserved1, targetDataRep, input,
                                    reserved2, newContext, output, contextAttr, expiry);
}

// A handle with all bits set marks "nothing held". Resetting to that value after freeing makes a
// second call harmless and lets SelectSsp call this before it has ever acquired anything.
void SspiCredentials::Release() {
  if (m_handle.dwLower != ~ULONG_PTR(0) && m_handle.dwUpper != ~ULONG_PTR(0)) FreeCredentialsHandle(&m_handle);
  m_handle = {~ULONG_PTR(0), ~ULONG_PTR(0)};
  m_expiry = {0, 0};
}

// Readies the handler for a fresh security context and must run before any token is produced,
// because it creates m_sspiResult and fills m_cred. The name is checked first, so an unsupported
// one changes nothing.
void StrellSshKexSspi::SelectSsp(SeqPtr<WCHAR> negKexAlg) {
  if (!IsGssName(negKexAlg))
    throw Exit(ErrCls::Strell, 0, u"StrellSshKexSspi: unsupported key exchange algorithm in SelectSsp()");
  if (!m_api) m_api = ProcessSspiApi();
  // Acquiring overwrites m_handle, so a handle still held has to be freed first or it would leak.
  m_cred.Release();
  m_sspiResult = new QtSspiResult;
  // With no logon id and no authentication data, SSPI takes the credentials of the current logon
  // session. The side decides their direction: outbound for the client, inbound for a server.
  const SECURITY_STATUS status =
      m_api->AcquireCredentialsHandle(nullptr, "Kerberos", ProtocolSide() == 1 ? SECPKG_CRED_OUTBOUND : SECPKG_CRED_INBOUND,
                                      nullptr, nullptr, nullptr, nullptr, &m_cred.m_handle, &m_cred.m_expiry);
  if (status != SEC_E_OK)
    throw Exit(ErrCls::WinApi, static_cast<uint32_t>(status), u"StrellSshKexSspi: AcquireCredentialsHandle() failed");
}

// Returns 0 while input is missing and 1 once the exchange is finished. The state moves to 1 only
// after the start has succeeded, so a later call goes straight to the packets, and packets that
// are already waiting are taken in the same call that started the exchange.
int32_t StrellSshKexSspiClient::Work() {
  if (m_state == 0) {
    m_kexInfo = SshUtil::Take<QtSshKexInfo>(GetController(), m_inKexInfo);
    if (!m_kexInfo) return 0;
    const SeqPtr<WCHAR> kex = SshUtil::TextOf(m_kexInfo->m_negKexAlg);
    SelectSsp(kex);
    StartExchange(kex, GssKexNames(), u"StrellSshKexSspi: unsupported key exchange algorithm in SelectGroup()",
                  SshMsg::Kex40, u"StrellSshKexSspiClient: error encoding SshMsg.KexGssGroupReq");
    m_state = 1;
  }
  return TakePackets() ? 1 : 0;
}

// Sends the first token together with the client's public value e. Both depend on earlier steps:
// the group must be set, which is checked here, and SelectSsp must have acquired the credentials.
void StrellSshKexSspiClient::SendKexGssInit() {
  if (!m_groupSet)
    throw Exit(ErrCls::Strell, 0, u"StrellSshKexSspiClient: DH not initialized when sending SshMsg.KexGssInit");
  FetchPublic();
  const SeqPtr<WCHAR> target = SshUtil::TextOf(m_targetName);
  m_targetNameAnsi.clear();
  // WideCharToMultiByte treats a length of 0 as an error, so an empty target skips the conversion
  // and leaves an empty string. The first call only measures. As the length is passed explicitly,
  // n counts no terminating null; a plain 20-character ASCII name gives 20.
  if (!target.empty()) {
    const int n = WideCharToMultiByte(CP_ACP, 0, target.data(), static_cast<int>(target.size()), nullptr, 0, nullptr,
                                      nullptr);
    m_targetNameAnsi.resize(n > 0 ? static_cast<uint64_t>(n) : 0);
    if (n > 0)
      WideCharToMultiByte(CP_ACP, 0, target.data(), static_cast<int>(target.size()), m_targetNameAnsi.buffer(), n,
                          nullptr, nullptr);
  }
  // Kept in a member, like the ANSI target name, because ProcessServerToken has to repeat the same
  // values in each later call for this context.
  m_contextReq = kContextReq | (m_delegate ? ISC_REQ_DELEGATE : 0);
  TokenOut out(kMaxTokenBuffer);
  // A null context and no input buffer tell SSPI that this is the first call; the new context is
  // written to m_sspiResult, where later calls find it.
  const SECURITY_STATUS status = m_api->InitializeSecurityContext(
      &m_cred.m_handle, nullptr, m_targetNameAnsi.c_str(), m_contextReq, 0, SECURITY_NATIVE_DREP, nullptr, 0,
      &m_sspiResult->m_ctx, &out.m_desc, &m_sspiResult->m_ctxAttrs, &m_sspiResult->m_expiry);
  // These two are the only results the exchange goes on with; other SSPI status values, even ones
  // that are not errors, end it here.
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
    throw Exit(ErrCls::WinApi, static_cast<uint32_t>(status),
               u"StrellSshKexSspiClient: InitializeSecurityContext() failed");
  if (status == SEC_E_OK) CheckContext();
  if (out.m_buffer.cbBuffer == 0) {
    if (status == SEC_I_CONTINUE_NEEDED)
      throw Exit(ErrCls::Strell, 0,
                 u"StrellSshKexSspiClient: InitializeSecurityContext() did not return a token to send to the server");
    // SSH_MSG_KEXGSS_INIT must carry the first token.
    throw Exit(ErrCls::Strell, 0,
               u"StrellSshKexSspiClient: InitializeSecurityContext() completed the security context without a token "
               u"to send to the server");
  }
  datavect<unsigned char> payload;
  BvectEncodeContext ctx(&payload);
  const SeqPtr<unsigned char> token = out.Token();
  if (!EncodeString(ctx, token.data(), token.size()).ok || !EncodeString(ctx, m_e.p_, m_e.s_).ok)
    throw Exit(ErrCls::Strell, 0, u"StrellSshKexSspiClient: error encoding SshMsg.KexGssInit");
  SendPacket(SshMsg::Kex30, static_cast<datavect<unsigned char>&&>(payload));
}

// Feeds one server token to the context and sends the answer, if there is one. With complete set,
// the token came in the server's last message, so the context must finish now and leave nothing to
// send. Without it, a finished context with no output simply returns and the handler waits for the
// next packet, while an unfinished one must have a token to send, or neither side could go on.
void StrellSshKexSspiClient::ProcessServerToken(SeqPtr<unsigned char> token, bool complete) {
  // SSPI takes a non-const pointer even for input; the read-only flag says that the buffer is not
  // to be written, which is why the cast is acceptable.
  SecBuffer in = {static_cast<ULONG>(token.size()), SECBUFFER_TOKEN | SECBUFFER_READONLY,
                  const_cast<unsigned char*>(token.data())};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &in};
  TokenOut out(kMaxTokenBuffer);
  // The same context is passed as the current and as the new one, so it is updated in place.
  const SECURITY_STATUS status = m_api->InitializeSecurityContext(
      &m_cred.m_handle, &m_sspiResult->m_ctx, m_targetNameAnsi.c_str(), m_contextReq, 0, SECURITY_NATIVE_DREP,
      &inDesc, 0, &m_sspiResult->m_ctx, &out.m_desc, &m_sspiResult->m_ctxAttrs, &m_sspiResult->m_expiry);
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
    throw Exit(ErrCls::WinApi, static_cast<uint32_t>(status),
               u"StrellSshKexSspiClient: InitializeSecurityContext() failed");
  if (status == SEC_I_CONTINUE_NEEDED && complete)
    throw Exit(ErrCls::LocalSshDisconn, 3,
               u"StrellSshKexSspiClient: security context still incomplete after processing SshMsg.KexGssComplete");
  if (status == SEC_E_OK) CheckContext();
  if (out.m_buffer.cbBuffer != 0) {
    if (complete)
      throw Exit(ErrCls::LocalSshDisconn, 3,
                 u"StrellSshKexSspiClient: output token still pending after processing SshMsg.KexGssComplete");
    datavect<unsigned char> payload;
    BvectEncodeContext ctx(&payload);
    const SeqPtr<unsigned char> reply = out.Token();
    if (!EncodeString(ctx, reply.data(), reply.size()).ok)
      throw Exit(ErrCls::Strell, 0, u"StrellSshKexSspiClient: error encoding SshMsg.KexGssContinue");
    SendPacket(SshMsg::Kex31, static_cast<datavect<unsigned char>&&>(payload));
  } else if (status == SEC_I_CONTINUE_NEEDED) {
    throw Exit(ErrCls::LocalSshDisconn, 3,
               u"StrellSshKexSspiClient: security context incomplete and no output token to send");
  }
}

// Runs when SSPI reports the context as complete, and the flag it sets lets TakePackets and Finish
// refuse tokens that come too late. Without mutual authentication the server would not have proved
// who it is, and without integrity there would be no MIC to check in Finish. Either lack ends the
// exchange.
void StrellSshKexSspiClient::CheckContext() {
  m_sspiResult->m_ctxComplete = true;
  if (!m_sspiResult->IsAttrSet(ISC_RET_MUTUAL_AUTH))
    throw Exit(ErrCls::LocalSshDisconn, 3, u"StrellSshKexSspiClient: mutual authentication not established");
  if (!m_sspiResult->IsAttrSet(ISC_RET_INTEGRITY))
    throw Exit(ErrCls::LocalSshDisconn, 3, u"StrellSshKexSspiClient: integrity protection not available");
}

bool StrellSshKexSspiClient::TakePackets() {
  // The group of a group exchange must lie in the requested range, as in
  // the plain group exchange.
  while (RefPtr<QtSshInPacket> packet = TakeExchangePacket(41, kWho, u"SshMsg.KexGssGroup")) {
    const uint32_t type = static_cast<uint32_t>(packet->m_type);
    const SeqPtr<unsigned char> p = SshUtil::BytesOf(packet->m_data);
    switch (type) {
      // A further token makes sense only while the context is still open, so one that arrives
      // after completion is a protocol error.
      case 31: {
        if (m_sspiResult->m_ctxComplete)
          ProtocolError(
              u"StrellSshKexSspiClient: inappropriate SshMsg.KexGssContinue, security context already complete");
        uint64_t at = 0;
        SeqPtr<unsigned char> token;
        if (!ReadString(p, at, kMaxToken, token))
          ProtocolError(u"StrellSshKexSspiClient: error decoding token in SshMsg.KexGssContinue");
        ProcessServerToken(token, false);
        break;
      }
      // Finish has put the result, so the loop stops here and leaves any later packets on the
      // port.
      case 32:
        Finish(p);
        return true;
      case 33:
        TakeHostKey(p);
        break;
      // The server's error report does not end the exchange by itself; the loop goes on with the
      // next packet.
      case 34:
        TakeGssError(p);
        break;
      default:
        UnexpectedMessage(kWho, type, u"SshMsg.KexGssHostKey/KexGssContinue/KexGssError/KexGssComplete");
    }
  }
  return false;
}

// Accepts at most one host key, and only when a host-key algorithm was negotiated. The key is just
// checked and stored here. It reaches the session in Finish, after the MIC over H, which covers
// the key, has been verified.
void StrellSshKexSspiClient::TakeHostKey(SeqPtr<unsigned char> payload) {
  if (m_hostKey)
    ProtocolError(u"StrellSshKexSspiClient: SshMsg.KexGssHostKey already received during this key exchange");
  const SeqPtr<WCHAR> sigAlg = SshUtil::TextOf(m_kexInfo->m_negHostKeyAlg);
  if (sigAlg.empty())
    ProtocolError(
        u"StrellSshKexSspiClient: SshMsg.KexGssHostKey received, but the negotiated host key algorithm is 'null'");
  uint64_t at = 0;
  SeqPtr<unsigned char> key;
  if (!ReadString(payload, at, kMaxHostKey, key))
    ProtocolError(u"StrellSshKexSspiClient: error decoding host key in SshMsg.KexGssHostKey");
  // key only points into the packet, so a copy is made that lasts until Finish.
  m_hostKey = OwnedBytes(datavect<unsigned char>(key.data(), key.size()));
  basic_ncstring<WCHAR> keyAlg;
  if (!HostKeySupportsSigAlg(m_xe.GetRef(), key, sigAlg, keyAlg))
    ProtocolError(u"StrellSshKexSspiClient: invalid host key algorithm in SshMsg.KexGssHostKey");
  m_hostKeyAlg = RefPtrConst<QtStr>(new QtStr(keyAlg.AsSeq()));
}

void StrellSshKexSspiClient::TakeGssError(SeqPtr<unsigned char> payload) {
  // With no one to receive the report, the payload is not even decoded, so a malformed one goes
  // unnoticed in that case.
  if (!m_gssErrorPort) return;
  uint64_t at = 0;
  uint32_t major = 0, minor = 0;
  SeqPtr<unsigned char> message, lang;
  basic_ncstring<WCHAR> messageText, langText;
  auto utf8 = [](SeqPtr<unsigned char> s, basic_ncstring<WCHAR>& out) {
    return Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(s.data()), s.size()), out);
  };
  if (!ReadWord32(payload, at, major))
    ProtocolError(u"StrellSshKexSspiClient: error decoding major status in SshMsg.KexGssError");
  if (!ReadWord32(payload, at, minor))
    ProtocolError(u"StrellSshKexSspiClient: error decoding minor status in SshMsg.KexGssError");
  // The largest 32-bit value means no limit of its own: the end of the payload is the only bound.
  // The language tag below is held to 255 bytes.
  if (!ReadString(payload, at, 0xFFFFFFFFu, message) || !utf8(message, messageText))
    ProtocolError(u"StrellSshKexSspiClient: error decoding message in SshMsg.KexGssError");
  if (!ReadString(payload, at, 255, lang) || !utf8(lang, langText))
    ProtocolError(u"StrellSshKexSspiClient: error decoding language tag in SshMsg.KexGssError");
  PutOnReplyPort(m_gssErrorPort, RefPtr<QtSshKexGssError>(new QtSshKexGssError(
                                     major, minor, RefPtrConst<QtStr>(new QtStr(messageText.AsSeq())),
                                     RefPtrConst<QtStr>(new QtStr(langText.AsSeq())))));
}

// Handles the server's last message in a fixed order: decode, complete the context, agree on K,
// compute H, verify the MIC, and only then hand anything out. A throw at any step before the MIC
// check has passed means that no host key, context or result leaves the handler.
void StrellSshKexSspiClient::Finish(SeqPtr<unsigned char> p) {
  uint64_t at = 0;
  SeqPtr<unsigned char> f, mic, token;
  // A value below p needs at most one byte more than p, for the zero byte that an SSH mpint puts
  // in front when the top bit is set. For a p of 256 bytes the limit is 257.
  if (!ReadString(p, at, static_cast<uint32_t>(m_p.size() + 1), f))
    ProtocolError(u"StrellSshKexSspiClient: error decoding m_f in SshMsg.KexGssComplete");
  if (!ReadString(p, at, kMaxToken, mic))
    ProtocolError(u"StrellSshKexSspiClient: error decoding 'perMsgToken' in SshMsg.KexGssComplete");
  // One byte must be left for the flag. Any value other than 0 counts as true, as usual for an SSH
  // boolean.
  if (p.size() <= at) ProtocolError(u"StrellSshKexSspiClient: error decoding 'haveOutputToken' in SshMsg.KexGssComplete");
  const bool haveToken = p[at++] != 0;
  m_f.assign(f.data(), f.size());
  // The flag has to fit the state of the context: a token is allowed only while it is open, and
  // its absence only once it is complete. Past this block the context is complete in both cases,
  // which the MIC check below relies on.
  if (haveToken) {
    if (m_sspiResult->m_ctxComplete)
      ProtocolError(
          u"StrellSshKexSspiClient: received SshMsg.KexGssComplete with output token when security context already "
          u"complete");
    if (!ReadString(p, at, kMaxToken, token))
      ProtocolError(u"StrellSshKexSspiClient: error decoding output token in SshMsg.KexGssComplete");
    ProcessServerToken(token, true);
  } else if (!m_sspiResult->m_ctxComplete) {
    ProtocolError(
        u"StrellSshKexSspiClient: received SshMsg.KexGssComplete without output token when security context not yet "
        u"complete");
  }

  datavect<unsigned char> k, h;
  Agree(k, u"StrellSshKexSspiClient: DH key agreement failed");
  // Without a host key message this is empty, and H then covers an empty string in its place.
  const SeqPtr<unsigned char> hostKey = SshUtil::BytesOf(m_hostKey);
  ExchangeHash(hostKey, SeqPtr<unsigned char>(k.p_, k.s_), h);

  // The data buffer is H and the token buffer is the MIC the server sent. VerifySignature checks
  // one against the other with the context's key, which ties the Diffie-Hellman values in H to the
  // authenticated server.
  SecBuffer parts[2] = {{static_cast<ULONG>(h.size()), SECBUFFER_DATA, h.p_},
                        {static_cast<ULONG>(mic.size()), SECBUFFER_TOKEN | SECBUFFER_READONLY,
                         const_cast<unsigned char*>(mic.data())}};
  SecBufferDesc message = {SECBUFFER_VERSION, 2, parts};
  if (VerifySignature(&m_sspiResult->m_ctx, &message, 0, nullptr) != SEC_E_OK)
    throw Exit(ErrCls::LocalSshDisconn, 3, u"StrellSshKexSspiClient: MIC verification failed");

  if (m_hostKey) {
    // The context and the MIC authenticated the server; a re-exchange must
    // still present the host key that the first exchange verified.
    CheckRexHostKey(m_kexInfo.GetRef(), hostKey);
    // Trust is reported as established, so no answer is awaited. The two answer ports are new and
    // have no links to this handler.
    RefPtr<QtSshHostKey> q(new QtSshHostKey(m_hostKeyAlg, m_kexInfo->m_negHostKeyAlg, m_hostKey, true,
                                            RefPtr<QtOutPort<QtSshHostKeyVerified>>(new QtOutPort<QtSshHostKeyVerified>()),
                                            RefPtr<QtOutPort<QtError>>(new QtOutPort<QtError>())));
    PutOnReplyPort(m_hostKeyReplyPort, q);
  }
  if (m_sspiResultPort) PutOnReplyPort(m_sspiResultPort, m_sspiResult);
  // k and h are moved away here, so this has to come after the last use of either, the MIC check
  // included.
  PutResult(OwnedBytes(static_cast<datavect<unsigned char>&&>(k)), OwnedBytes(static_cast<datavect<unsigned char>&&>(h)),
            m_groupInfo);
}

// The API object is made once per factory and handed to each handler it creates, so the shared
// fallback in SelectSsp stays out of play for them.
Factory_StrellSshKexSspi::Factory_StrellSshKexSspi() : m_api(new SshSspiApi) {}

Factory_StrellSshKexSspiClient::Factory_StrellSshKexSspiClient(
    bool delegate, RefPtr<QtOutPort<QtSspiResult>> sspiResultPort, SeqPtr<WCHAR> kexNames, const GexParams& gex,
    RefPtrConst<QtStr> targetName, RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort,
    RefPtr<QtOutPort<QtSshKexGssError>> gssErrorPort)
    : m_delegate(delegate),
      m_sspiResultPort(static_cast<RefPtr<QtOutPort<QtSspiResult>>&&>(sspiResultPort)),
      m_kexNames(kexNames),
      m_gexParams(gex),
      m_targetName(static_cast<RefPtrConst<QtStr>&&>(targetName)),
      m_hostKeyReplyPort(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)),
      m_gssErrorPort(static_cast<RefPtr<QtOutPort<QtSshKexGssError>>&&>(gssErrorPort)) {}

// The name is checked through its hash before a handler is built: an empty hash name means an
// unknown exchange and throws. The fields are then copied and not moved, because the factory may
// be asked for another handler, for example at a re-exchange.
OwnPtr<StrellSshKexHandler> Factory_StrellSshKexSspiClient::CreateHandler(SeqPtr<WCHAR> kexName) {
  const SeqPtr<WCHAR> hash = GssKexHashName(kexName);
  if (hash.empty()) throw WLitException(u"Factory_StrellSshKexDh: unexpected key exchange algorithm");
  OwnPtr<StrellSshKexSspiClient> h(new StrellSshKexSspiClient(m_gexParams, kexName));
  h->SetHashAlg(hash);
  h->m_delegate = m_delegate;
  h->m_sspiResultPort = m_sspiResultPort;
  h->m_api = m_api;
  h->m_targetName = m_targetName;
  h->m_hostKeyReplyPort = m_hostKeyReplyPort;
  h->m_gssErrorPort = m_gssErrorPort;
  // Release gives up the pointer so that the base-class owner takes it over; exactly one owner is
  // left to delete the handler.
  return OwnPtr<StrellSshKexHandler>(h.Release());
}
