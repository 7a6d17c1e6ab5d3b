/*
 * Runs the client side of SSH user authentication. Work requests the service after the key
 * exchange, and once it is accepted calls StartNextMethod and feeds the authentication packets to
 * Dispatch. The SendUserAuth_ functions build a message with Writer and pass it to Send, which
 * records the method now pending; Dispatch uses that record to read message numbers that several
 * methods share. A typical reply is decoded in full, then BeginReply clears the pending request,
 * the handler runs, possibly sending the next request, and EndReply follows. Success reroutes the
 * packet ports past this component.
 */
#include "ssh/connection/StrellSshUserAuthClient.h"

#include <new>

#include "base/CallStack.h"
#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/QtBytesEncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/TextSanitizer.h"
#include "framework/quanta/QtWithheldBytes.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"
#include "ssh/transport/StrellSshDebugger.h"
#include "ssh/transport/StrellSshPeer.h"

namespace {

// Field limits of the server's messages, in characters after conversion
// for texts and in bytes for byte strings.
constexpr uint64_t kMaxMethodList = 1500;
constexpr uint64_t kMaxLanguage = 255;
constexpr uint64_t kMaxName = 507;
constexpr uint64_t kMaxKeyBlob = 0x20000;
constexpr uint64_t kMaxGssToken = 0xFFFF;
constexpr uint64_t kMaxOid = 255;
// These maxima apply when a decoded text is sanitized for a handler, apart from the decoding
// limits above: a method list of 1200 characters is accepted at 1500 and then sanitized with a
// maximum of 1000.
constexpr uint64_t kSanitizedMax = 1000;
constexpr uint64_t kSanitizedStatusNameMax = 79;

// Joins the parts into one message and ends the component as a protocol error disconnect; noreturn
// lets callers go straight on to use the decoded value.
[[noreturn]] void DecodeFailed(std::initializer_list<SeqPtr<WCHAR>> what) {
  ncwstring text(u"StrellSshUserAuthClient: error decoding ");
  for (SeqPtr<WCHAR> w : what) text.append(w);
  throw StrellComponent::Exit(ErrCls::LocalSshDisconn, static_cast<uint64_t>(SshDisconnectReason::ProtocolError), text.AsSeq());
}

ncwstring Decimal(uint64_t v) {
  // The largest 64-bit value has 20 decimal digits, so 24 units are enough.
  WCHAR buf[24];
  const uint64_t n = NumToWideText(v, buf, 10, 0, false);
  return ncwstring(SeqPtr<WCHAR>(buf, n));
}

// A UTF-8 string of at most maxChars UTF-16 units after conversion.
bool ReadText(DecodeContext& ctx, ncwstring& out, uint64_t maxChars = kNoMaximum) {
  if (!DecodeWStrAsUtf8(ctx, out).ok) return false;
  // A text over the limit is left in out even though the result is false; a caller that goes on
  // after a failure must clear it, as OnBanner does.
  return out.size() <= maxChars;
}

// A text that stays in the clear only while it is used: zero-filled when
// it goes (basic_ncstring wipes its buffer on release).
ncwstring Sanitized(SeqPtr<WCHAR> in, uint64_t max) {
  ncwstring out;
  SanitizeUntrustedText(out, in, max, kSanitizeSingleLine);
  return out;
}

[[noreturn]] void EncodeFailed(EncodeContext& ctx) {
  throw StrellComponent::Exit(ErrCls::Strell, 0, ctx.Join(u"- ", u"\n").AsSeq());
}

// The writer of one outgoing message; any failure ends the component with
// the encoder's messages.
class Writer {
 public:
  Writer() : m_ctx(256) {}
  Writer& Text(SeqPtr<WCHAR> s) { return Check(EncodeWStrAsUtf8(m_ctx, s)); }
  Writer& Ascii(const char* s) { return Check(EncodeString(m_ctx, SeqPtr<char>(s))); }
  Writer& Bytes(SeqPtr<unsigned char> b) { return Check(EncodeString(m_ctx, b)); }
  Writer& Bool(bool v) { return Check(EncodeBoolean(m_ctx, v)); }
  Writer& Word32(uint32_t v) { return Check(EncodeWord32(m_ctx, v)); }
  // The head of every USERAUTH_REQUEST: user, service, method.
  Writer& Request(SeqPtr<WCHAR> userName, const char* method) {
    return Text(userName).Ascii("ssh-connection").Ascii(method);
  }
  const RefPtr<QtBytes>& Payload() const { return m_ctx.Bytes(); }

 private:
  Writer& Check(CodecResult r) {
    if (!r.ok) EncodeFailed(m_ctx);
    return *this;
  }
  QtBytesEncodeContext m_ctx;
};

// The password in the clear for as long as the packet takes to build; an
// empty block is an empty password without unscrambling.
void Unscramble(StrellSshUserAuthClient::PasswordBlock& block, datavect<unsigned char>& plain, SeqPtr<WCHAR> failure) {
  // An empty block leaves plain untouched, so the caller passes an empty vector; the message then
  // carries a zero-length string.
  if (block.Empty()) return;
  OpCx cx;
  if (!block.TryGetPlainFromCrypt(plain, cx)) {
    ncwstring text(failure);
    text.append(cx.Join(u"- ", u"\n"));
    throw StrellComponent::Exit(ErrCls::Strell, 0, text.AsSeq());
  }
}

// The view borrows the vector's memory and holds only while the vector lives and keeps its size.
SeqPtr<unsigned char> View(const datavect<unsigned char>& v) { return SeqPtr<unsigned char>(v.p_, v.size()); }

bool Is(const datavect<unsigned char>& bytes, const char* ascii) {
  uint64_t n = 0;
  while (ascii[n]) ++n;
  // Both length and bytes must match, so a name that merely begins with the text does not count:
  // 12 bytes never equal the 11 of auth-status.
  if (bytes.size() != n) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (bytes[i] != static_cast<unsigned char>(ascii[i])) return false;
  return true;
}

}  // namespace

namespace {
ncwstring UnimplText(SeqPtr<WCHAR> handler) {
  ncwstring t(u"Authentication requests sent require method ");
  t.append(handler);
  t.append(u" to be implemented");
  return t;
}
}  // namespace

StrellSshUserAuthClient::MethodUnimpl::MethodUnimpl(SeqPtr<WCHAR> handler)
    : Exit(ErrCls::Strell, 0, UnimplText(handler).AsSeq()) {}

// --- handlers the derived class implements when it sends such requests -----

void StrellSshUserAuthClient::HandleUserAuth_Password_ChangeReq_Unsanitized(SeqPtr<WCHAR>, SeqPtr<WCHAR>) {
  throw MethodUnimpl(u"StrellSshUserAuthClient::HandleUserAuth_Password_ChangeReq_Unsanitized");
}
void StrellSshUserAuthClient::HandleUserAuth_PublicKey_PkOk(SeqPtr<WCHAR>, SeqPtr<unsigned char>) {
  throw MethodUnimpl(u"StrellSshUserAuthClient::HandleUserAuth_PublicKey_PkOk");
}
void StrellSshUserAuthClient::HandleUserAuth_Kbdi_InfoRequest_Unsanitized(SeqPtr<WCHAR>, SeqPtr<WCHAR>, SeqPtr<WCHAR>,
                                                                          const std::vector<KbdiPrompt>&) {
  throw MethodUnimpl(u"StrellSshUserAuthClient::HandleUserAuth_Kbdi_InfoRequest_Unsanitized");
}
void StrellSshUserAuthClient::HandleUserAuth_GssApiWithMic_Response(const Oid&) {
  throw MethodUnimpl(u"StrellSshUserAuthClient::HandleUserAuth_GssApiWithMic_Response");
}
void StrellSshUserAuthClient::HandleUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char>) {
  throw MethodUnimpl(u"StrellSshUserAuthClient::HandleUserAuth_GssApiWithMic_Token");
}

// --- senders -----------------------------------------------------------------

void StrellSshUserAuthClient::Send(SshMsg type, const RefPtr<QtBytes>& payload, uint32_t method) {
  // Both are set before the packet is queued: Dispatch passes packets on unread while
  // m_requestPending is false, and m_pendingMethod tells it how to read message 60.
  m_pendingMethod = method;
  m_requestPending = true;
  // A request that may carry a password, or answers to prompts, is dumped
  // by its size only on its way to the encoder, as the packet trace
  // withholds it.
  RefPtr<QtBytes> sent = payload;
  if (!StrellSshDebugger::SentPayloadShown(static_cast<uint8_t>(type))) {
    sent = RefPtr<QtBytes>(new QtWithheldBytes);
    const SeqPtr<unsigned char> bytes = payload->GetData();
    if (sent->GetWritable().append(bytes.data(), bytes.size())) throw std::bad_alloc();
  }
  PutQuantum(m_outAuthPackets, RefPtr<QtSshOutPacket>(new QtSshOutPacket(type, sent)));
}

void StrellSshUserAuthClient::SendUserAuth_None(SeqPtr<WCHAR> userName) {
  Writer w;
  // This method carries no credentials; by the SSH standard a server that refuses it lists the
  // methods that can continue.
  w.Request(userName, "none");
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodNone);
}

void StrellSshUserAuthClient::SendUserAuth_Password(SeqPtr<WCHAR> userName, PasswordBlock& password) {
  datavect<unsigned char> plain;
  Unscramble(password, plain, u"StrellSshUserAuthClient: password decryption failed:\n");
  Writer w;
  // False marks an ordinary login; SendUserAuth_Password_Change sends true and adds the new
  // password after the old one.
  w.Request(userName, "password").Bool(false).Bytes(View(plain));
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodPassword);
}

void StrellSshUserAuthClient::SendUserAuth_Password_Change(SeqPtr<WCHAR> userName, PasswordBlock& oldPassword,
                                                           PasswordBlock& newPassword) {
  datavect<unsigned char> oldPlain, newPlain;
  Unscramble(oldPassword, oldPlain, u"StrellSshUserAuthClient: old password decryption failed:\n");
  Unscramble(newPassword, newPlain, u"StrellSshUserAuthClient: new password decryption failed:\n");
  Writer w;
  w.Request(userName, "password").Bool(true).Bytes(View(oldPlain)).Bytes(View(newPlain));
  // The method stays kMethodPassword, so if the server turns down the new password with message
  // 60, that is again read as a change request.
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodPassword);
}

void StrellSshUserAuthClient::SendUserAuth_PublicKey_Query(SeqPtr<WCHAR> userName, SeqPtr<WCHAR> algorithm,
                                                           SeqPtr<unsigned char> publicKey) {
  Writer w;
  // False makes this a question: no signature follows, and the server answers with message 60 if
  // it would accept the key.
  w.Request(userName, "publickey").Bool(false).Text(algorithm).Bytes(publicKey);
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodPublicKey);
}

void StrellSshUserAuthClient::SendUserAuth_PublicKey_Signed(SeqPtr<WCHAR> userName, SeqPtr<WCHAR> algorithm,
                                                            SeqPtr<unsigned char> publicKey,
                                                            SeqPtr<unsigned char> signature) {
  Writer w;
  // The signature comes ready from the caller and goes last, as the SSH standard requires; with
  // true in front the server treats this as the login itself.
  w.Request(userName, "publickey").Bool(true).Text(algorithm).Bytes(publicKey).Bytes(signature);
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodPublicKey);
}

void StrellSshUserAuthClient::SendUserAuth_Kbdi(SeqPtr<WCHAR> userName, SeqPtr<WCHAR> submethods) {
  Writer w;
  w.Request(userName, "keyboard-interactive").Ascii("").Text(submethods);
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodKbdi);
}

void StrellSshUserAuthClient::SendUserAuth_Kbdi_InfoResponse(const std::vector<SeqPtr<WCHAR>>& responses) {
  Writer w;
  // The count goes first and the answers follow in prompt order: two answers give 2 and two
  // strings, while an empty vector gives just the four bytes of a zero count.
  w.Word32(static_cast<uint32_t>(responses.size()));
  for (SeqPtr<WCHAR> r : responses) w.Text(r);
  Send(SshMsg::UserAuth61, w.Payload(), kMethodKbdi);
}

void StrellSshUserAuthClient::SendUserAuth_Kbdi_InfoResponse(const std::vector<basic_ncstring<WCHAR>>& responses) {
  std::vector<SeqPtr<WCHAR>> views;
  views.reserve(responses.size());
  for (const basic_ncstring<WCHAR>& r : responses) views.push_back(r.AsSeq());
  SendUserAuth_Kbdi_InfoResponse(views);
}

void StrellSshUserAuthClient::SendUserAuth_GssApiWithMic(SeqPtr<WCHAR> userName, const std::vector<Oid>& mechanisms) {
  Writer w;
  w.Request(userName, "gssapi-with-mic").Word32(static_cast<uint32_t>(mechanisms.size()));
  for (const Oid& m : mechanisms) {
    // Each mechanism goes out as a string holding its DER encoding, in the order given, which the
    // server reads as the order of preference.
    datavect<unsigned char> der;
    try {
      BvectEncodeContext ctx(&der);
      m.EncodeT(ctx);
      ctx.Attach(nullptr, false);
    } catch (const EncodeErr& e) {
      ncwstring text(u"StrellSshUserAuthClient: encoding OID failed:\n");
      text.append(e.GetDescription());
      throw Exit(ErrCls::Strell, 0, text.AsSeq());
    }
    w.Bytes(View(der));
  }
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodGssApiWithMic);
}

void StrellSshUserAuthClient::SendUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char> token) {
  Writer w;
  w.Bytes(token);
  // The method is recorded again because the exchange may take several tokens; each send must make
  // m_requestPending true for the next reply.
  Send(SshMsg::UserAuth61, w.Payload(), kMethodGssApiWithMic);
}

void StrellSshUserAuthClient::SendUserAuth_GssApiWithMic_Mic(SeqPtr<unsigned char> mic) {
  Writer w;
  w.Bytes(mic);
  Send(SshMsg::UserAuth66, w.Payload(), kMethodGssApiWithMic);
}

void StrellSshUserAuthClient::SendUserAuth_GssApiKeyex(SeqPtr<WCHAR> userName, SeqPtr<unsigned char> mic) {
  Writer w;
  w.Request(userName, "gssapi-keyex").Bytes(mic);
  // The MIC travels in the request itself, so this method has no exchange of its own, and Dispatch
  // passes a message 60 on as unhandled while it is pending.
  Send(SshMsg::UserAuthRequest, w.Payload(), kMethodGssApiKeyex);
}

// --- receiving -----------------------------------------------------------------

void StrellSshUserAuthClient::BeginReply(SshMsg type) {
  if (m_pendingMethod == 0) {
    ncwstring text(u"StrellSshUserAuthClient: unexpected message ");
    text.append(DescribeSshMsg(static_cast<uint32_t>(type)).AsSeq());
    throw Exit(ErrCls::LocalSshDisconn, static_cast<uint64_t>(SshDisconnectReason::ProtocolError), text.AsSeq());
  }
  // Cleared before the handler runs, because a handler that sends the next request sets it again
  // through Send; clearing it afterwards would lose that.
  m_requestPending = false;
}

void StrellSshUserAuthClient::OnFailure(SeqPtr<unsigned char> data) {
  StaticDecodeContext ctx(data);
  ncwstring methods, submethods, statusName, statusMessage;
  bool partial = false;
  if (!ReadText(ctx, methods, kMaxMethodList)) DecodeFailed({u"'methodsRemaining' in SshMsg.UserAuthFailure"});
  if (!DecodeBoolean(ctx, partial).ok) DecodeFailed({u"'partialSuccess' in SshMsg.UserAuthFailure"});
  // The extended part: named values after the flag, read whenever bytes
  // remain; a later entry of the same name wins.
  if (ctx.BytesLeft() != 0) {
    uint32_t count = 0;
    if (!DecodeWord32(ctx, count).ok) DecodeFailed({u"'extAuthInfoCount' in SshMsg.UserAuthFailure (extended)"});
    // No entry takes fewer than 4 bytes, so a count beyond that fails at
    // once instead of after a long loop.
    for (uint32_t i = 0; i < count; ++i) {
      const ncwstring index = Decimal(i);
      datavect<unsigned char> name;
      if (!DecodeString(ctx, name, kMaxName).ok)
        DecodeFailed({u"'extAuthInfoName[", index.AsSeq(), u"]' in SshMsg.UserAuthFailure (extended)"});
      // The submethods value is a single string, so its own length prefix doubles as the entry's
      // value length.
      if (Is(name, "kbdi-submethods")) {
        if (!ReadText(ctx, submethods, kMaxMethodList))
          DecodeFailed({u"'kbdiSubmethodsAvailable' in SshMsg.UserAuthFailure (extended)"});
        continue;
      }
      uint32_t length = 0;
      // The length is checked before the resize, so a claimed 4 GB in a short packet fails without
      // an allocation, and DecodeBytes below has the bytes it needs.
      if (!DecodeWord32(ctx, length).ok || length > ctx.BytesLeft())
        DecodeFailed({u"'extAuthInfoValue[", index.AsSeq(), u"]' in SshMsg.UserAuthFailure (extended)"});
      datavect<unsigned char> value;
      value.resize(length);
      DecodeBytes(ctx, value.p_, length);
      if (Is(name, "auth-status")) {
        // This value holds two strings of its own. A separate context keeps bytes left over in it
        // from shifting the next entry; values with other names are simply stepped over.
        StaticDecodeContext v(View(value));
        if (!ReadText(v, statusName, kMaxName))
          DecodeFailed({u"'authStatusName' in SshMsg.UserAuthFailure (extended)"});
        if (!ReadText(v, statusMessage)) DecodeFailed({u"'message' in SshMsg.UserAuthFailure (extended)"});
      }
    }
  }
  BeginReply(SshMsg::UserAuthFailure);
  // EndReply runs after the handler returns and also when it throws.
  struct Done {
    StrellSshUserAuthClient* self;
    ~Done() { self->EndReply(); }
  } done{this};
  // The sanitized texts are temporaries that live to the end of this call, so a handler that needs
  // one later must copy it.
  HandleUserAuthFailure(Sanitized(methods.AsSeq(), kSanitizedMax).AsSeq(), partial,
                        Sanitized(submethods.AsSeq(), kSanitizedMax).AsSeq(),
                        Sanitized(statusName.AsSeq(), kSanitizedStatusNameMax).AsSeq(),
                        Sanitized(statusMessage.AsSeq(), kSanitizedMax).AsSeq());
}

void StrellSshUserAuthClient::OnBanner(SeqPtr<unsigned char> data) {
  // A banner answers nothing, so BeginReply is not called and the request stays pending for its
  // real reply.
  StaticDecodeContext ctx(data);
  ncwstring message, language;
  if (!ReadText(ctx, message)) DecodeFailed({u"message in SshMsg.UserAuthBanner"});
  if (!ReadText(ctx, language, kMaxLanguage)) {
    // One server family sends its banner without the language tag.
    if (!m_peerVersion || !StrellSsh::IsPragmaFortress(StrellSsh::IdentifyPeerSoftware(m_peerVersion->AsSeq())))
      DecodeFailed({u"language in SshMsg.UserAuthBanner"});
    language.clear();
  }
  HandleUserAuthBanner(message.AsSeq(), language.AsSeq());
}

void StrellSshUserAuthClient::OnInfoRequest(SeqPtr<unsigned char> data) {
  StaticDecodeContext ctx(data);
  ncwstring name, instruction, language;
  if (!ReadText(ctx, name)) DecodeFailed({u"name in SshMsg.UserAuthInfoRequest"});
  if (!ReadText(ctx, instruction)) DecodeFailed({u"instruction in SshMsg.UserAuthInfoRequest"});
  if (!ReadText(ctx, language, kMaxLanguage)) DecodeFailed({u"language in SshMsg.UserAuthInfoRequest"});
  uint32_t count = 0;
  if (!DecodeWord32(ctx, count).ok) DecodeFailed({u"number of prompts in SshMsg.UserAuthInfoRequest"});
  // Every prompt takes at least 5 bytes: a count that the rest cannot hold
  // fails before anything is reserved for it.
  if (count > ctx.BytesLeft() / 5) {
    // The index names the first prompt that cannot fit. With 23 bytes left, 23 / 5 = 4 prompts fit
    // at four length bytes and one echo byte each, so a count of 5 fails as prompt 4, counting
    // from 0.
    const ncwstring index = Decimal(ctx.BytesLeft() / 5);
    DecodeFailed({u"prompt ", index.AsSeq(), u" in SshMsg.UserAuthInfoRequest"});
  }
  std::vector<KbdiPrompt> prompts(count);
  for (uint32_t i = 0; i < count; ++i) {
    const ncwstring index = Decimal(i);
    if (!ReadText(ctx, prompts[i].m_prompt)) DecodeFailed({u"prompt ", index.AsSeq(), u" in SshMsg.UserAuthInfoRequest"});
    if (!DecodeBoolean(ctx, prompts[i].m_echo).ok)
      DecodeFailed({u"'echo' for prompt ", index.AsSeq(), u" in SshMsg.UserAuthInfoRequest"});
  }
  BeginReply(SshMsg::UserAuth60);
  struct Done {
    StrellSshUserAuthClient* self;
    ~Done() { self->EndReply(); }
  } done{this};
  // An empty request (no name, no instruction, no prompts) is answered at
  // once with an empty response.
  if (name.empty() && instruction.empty() && count == 0) {
    // This send happens after BeginReply and while done is still in scope, so the request is
    // pending again when EndReply runs.
    SendUserAuth_Kbdi_InfoResponse(std::vector<SeqPtr<WCHAR>>());
    return;
  }
  HandleUserAuth_Kbdi_InfoRequest_Unsanitized(name.AsSeq(), instruction.AsSeq(), language.AsSeq(), prompts);
}

bool StrellSshUserAuthClient::Dispatch(const RefPtr<QtSshInPacket>& p) {
  // With no request outstanding, even a failure or success message goes to the unhandled responder
  // and changes no state here.
  if (!m_requestPending) {
    PutQuantum(m_outUnhandled, p);
    return false;
  }
  const SeqPtr<unsigned char> data = SshUtil::BytesOf(p->m_data);
  struct Done {
    StrellSshUserAuthClient* self;
    ~Done() { self->EndReply(); }
  };
  switch (static_cast<uint32_t>(p->m_type)) {
    case 51:
      OnFailure(data);
      return false;
    case 52: {
      HandleUserAuthSuccess();
      BeginReply(SshMsg::UserAuthSuccess);
      EndReply();
      PutQuantum(m_outAuthSuccess, RefPtr<QtSshUserAuthSuccess>(new QtSshUserAuthSuccess));
      // From now on the transport's packets go past this component: the
      // user-authentication path to the unhandled responder, the rest to
      // the connection, queued packets first and in order.
      GetController()->Bypass(&m_inAuthPackets, &m_outUnhandled);
      GetController()->Bypass(&m_inOtherPackets, &m_outConnectionPackets);
      // True makes Work return 1 at once, without forwarding m_inOtherPackets to the unhandled
      // port: those packets now belong to the connection.
      return true;
    }
    case 53:
      OnBanner(data);
      return false;
    case 60: {
      // Message 60 has a different layout for each method, so the pending method chooses between a
      // password change request, an accepted key, a list of prompts and a GSS mechanism.
      StaticDecodeContext ctx(data);
      switch (m_pendingMethod) {
        case kMethodPassword: {
          ncwstring prompt, language;
          if (!ReadText(ctx, prompt)) DecodeFailed({u"prompt in SshMsg.UserAuthPwdChangeReq"});
          if (!ReadText(ctx, language, kMaxLanguage)) DecodeFailed({u"language in SshMsg.UserAuthPwdChangeReq"});
          BeginReply(SshMsg::UserAuth60);
          Done done{this};
          HandleUserAuth_Password_ChangeReq_Unsanitized(prompt.AsSeq(), language.AsSeq());
          return false;
        }
        case kMethodPublicKey: {
          ncwstring algorithm;
          datavect<unsigned char> blob;
          if (!ReadText(ctx, algorithm, kMaxName)) DecodeFailed({u"algorithm in SshMsg.UserAuthPkOk"});
          if (!DecodeString(ctx, blob, kMaxKeyBlob).ok) DecodeFailed({u"public key in SshMsg.UserAuthPkOk"});
          BeginReply(SshMsg::UserAuth60);
          Done done{this};
          HandleUserAuth_PublicKey_PkOk(Sanitized(algorithm.AsSeq(), kSanitizedMax).AsSeq(), View(blob));
          return false;
        }
        case kMethodKbdi:
          OnInfoRequest(data);
          return false;
        case kMethodGssApiWithMic: {
          datavect<unsigned char> der;
          if (!DecodeString(ctx, der, kMaxOid).ok) DecodeFailed({u"OID in SshMsg.UserAuthGssApiResponse"});
          Oid oid;
          try {
            StaticDecodeContext o(View(der));
            oid.DecodeT(o, nullptr);
          } catch (const DecodeErr& e) {
            ncwstring text(u"StrellSshUserAuthClient: decoding OID failed:\n");
            text.append(e.GetDescription());
            throw Exit(ErrCls::Strell, 0, text.AsSeq());
          }
          BeginReply(SshMsg::UserAuth60);
          Done done{this};
          HandleUserAuth_GssApiWithMic_Response(oid);
          return false;
        }
        // The none and gssapi-keyex methods define no message 60; it leaves both switches, ends as
        // unhandled, and the request stays pending.
        default:
          break;
      }
      break;
    }
    case 61:
    case 64:
    case 65: {
      // These numbers are read only in a GSS exchange; with another method pending they are passed
      // on as unhandled.
      if (m_pendingMethod != kMethodGssApiWithMic) break;
      StaticDecodeContext ctx(data);
      if (p->m_type == SshMsg::UserAuth64) {
        uint32_t major = 0, minor = 0;
        ncwstring message, language;
        if (!DecodeWord32(ctx, major).ok) DecodeFailed({u"major status in SshMsg.UserAuthGssApiError"});
        if (!DecodeWord32(ctx, minor).ok) DecodeFailed({u"minor status in SshMsg.UserAuthGssApiError"});
        if (!ReadText(ctx, message)) DecodeFailed({u"message in SshMsg.UserAuthGssApiError"});
        if (!ReadText(ctx, language, kMaxLanguage)) DecodeFailed({u"language in SshMsg.UserAuthGssApiError"});
        // An error report is not the reply itself: the request stays pending, and a failure
        // message can still be read for it.
        HandleUserAuth_GssApiWithMic_Error(major, minor, message.AsSeq(), language.AsSeq());
        return false;
      }
      datavect<unsigned char> token;
      if (p->m_type == SshMsg::UserAuth65) {
        if (!DecodeString(ctx, token, kMaxGssToken).ok) DecodeFailed({u"token in SshMsg.UserAuthGssApiErrTok"});
        HandleUserAuth_GssApiWithMic_ErrTok(View(token));
        return false;
      }
      if (!DecodeString(ctx, token, kMaxGssToken).ok) DecodeFailed({u"token in SshMsg.UserAuthGssApiToken"});
      // The handler gets the token after BeginReply, so it can send its next token or the MIC as a
      // new pending request.
      BeginReply(SshMsg::UserAuth61);
      Done done{this};
      HandleUserAuth_GssApiWithMic_Token(View(token));
      return false;
    }
    default:
      break;
  }
  PutQuantum(m_outUnhandled, p);
  return false;
}

int32_t StrellSshUserAuthClient::Work() {
  // The base class runs first, so a version line that has arrived is stored before OnBanner may
  // need it in this pass.
  StrellSshUserAuth::Work();
  StrellCtlST* ctl = GetController();
  // m_state goes 0, 1, 2: waiting for the key exchange, service requested, service accepted.
  // HasInput leaves the signal in its port, and the Discard below removes it together with those
  // of later key exchanges.
  if (m_state == 0 && ctl->HasInput(&m_inOutKexDone)) {
    Writer w;
    w.Ascii("ssh-userauth");
    PutQuantum(m_outServiceRequest, RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::ServiceRequest, w.Payload())));
    m_state = 1;
  }
  if (m_state > 0) Discard(m_inOutKexDone);
  if (RefPtr<QtSshExtInfo> e = SshUtil::Take<QtSshExtInfo>(ctl, m_inExtInfo)) m_extInfo = e;
  if (m_state == 1 && ctl->HasInput(&m_inServiceAccept)) {
    // The state changes before StartNextMethod, and the packet loop below can run in the same
    // pass.
    m_state = 2;
    Discard(m_inServiceAccept);
    StartNextMethod();
  }
  if (m_state > 1) Discard(m_inServiceAccept);
  if (m_state == 2) {
    // The loop empties the port, since several replies or banners may be queued; success ends it
    // early, with the ports already rerouted.
    while (RefPtr<QtSshInPacket> p = SshUtil::Take<QtSshInPacket>(ctl, m_inAuthPackets))
      if (Dispatch(p)) return 1;
  }
  // Until authentication succeeds there is no connection to take these packets, so they go to the
  // unhandled responder.
  ctl->ForwardQueued(&m_inOtherPackets, &m_outUnhandled);
  return 0;
}
