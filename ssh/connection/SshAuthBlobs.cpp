/*
 * Builds the byte strings that a client signs, or computes a MIC over, to authenticate. Each
 * public function encodes the request fields into a body, with EncodeHead writing the four fields
 * both kinds share. Finish then joins the session identifier and the body and hands over the
 * result. A static table of frame texts goes along, so that an encoding error names the function
 * and the field.
 */
#include "ssh/connection/SshAuthBlobs.h"

#include "base/CallStack.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"

namespace {

constexpr unsigned char kUserAuthRequest = 50;

// The frames of one blob's fields, in the order in which they are written.
struct BlobFrames {
  const char16_t* messageType;
  const char16_t* userName;
  const char16_t* service;
  const char16_t* method;
  const char16_t* sessionId;
  const char16_t* buffer;
};

// Writes the session identifier and then the body into out, replacing its
// content (the old content is zero-filled by the clear).
void Finish(datavect<unsigned char>& out, SeqPtr<unsigned char> sessionId, const datavect<unsigned char>& body,
            const BlobFrames& f) {
  datavect<unsigned char> blob;
  // The 4 is the length prefix that goes before the session identifier; the body follows raw,
  // without one. A 32-byte identifier and a 60-byte body give 96 bytes.
  blob.reserve(body.size() + sessionId.size() + 4);
  BvectEncodeContext ctx(&blob);
  CallStack atId(f.sessionId, nullptr);
  EncodeStringT(ctx, sessionId, &atId);
  CallStack atBuf(f.buffer, nullptr);
  EncodeBytesT(ctx, body.p_, body.size(), &atBuf);
  ctx.Attach(nullptr);
  // All inputs have been read by now, so a sessionId that views out's old bytes is already copied
  // when they are cleared.
  out.clear();
  out = static_cast<datavect<unsigned char>&&>(blob);
}

// The field order is part of what is signed: the server rebuilds the same bytes, so a swapped
// field would make its check fail. Fields specific to a method are appended by the caller.
void EncodeHead(BvectEncodeContext& ctx, SeqPtr<WCHAR> userName, SeqPtr<WCHAR> method, const BlobFrames& f) {
  CallStack atType(f.messageType, nullptr);
  EncodeByteT(ctx, kUserAuthRequest, &atType);
  CallStack atUser(f.userName, nullptr);
  EncodeWStrAsUtf8T(ctx, userName, &atUser);
  CallStack atService(f.service, nullptr);
  EncodeStringT(ctx, SeqPtr<char>("ssh-connection"), &atService);
  CallStack atMethod(f.method, nullptr);
  EncodeWStrAsUtf8T(ctx, method, &atMethod);
}

}  // namespace

void ConstructAuthBlob_PublicKey(datavect<unsigned char>& out, SeqPtr<unsigned char> sessionId, SeqPtr<WCHAR> userName,
                                 SeqPtr<WCHAR> algorithm, SeqPtr<unsigned char> publicKey) {
  static const BlobFrames f = {
      u"ConstructAuthBlob_PublicKey() at message type", u"ConstructAuthBlob_PublicKey() at userNameUnsanitized",
      u"ConstructAuthBlob_PublicKey() at service name",  u"ConstructAuthBlob_PublicKey() at auth method",
      u"ConstructAuthBlob_PublicKey() at session ID",    u"ConstructAuthBlob_PublicKey() while encoding buffer"};
  datavect<unsigned char> body;
  body.reserve(256);
  BvectEncodeContext ctx(&body);
  EncodeHead(ctx, userName, u"publickey", f);
  CallStack atSig(u"ConstructAuthBlob_PublicKey() at withSig", nullptr);
  // TRUE stands for a request that carries a signature; the query whether a key would be accepted
  // has FALSE here and is not signed.
  EncodeBooleanT(ctx, true, &atSig);
  CallStack atAlg(u"ConstructAuthBlob_PublicKey() at algorithmSanitized", nullptr);
  EncodeWStrAsUtf8T(ctx, algorithm, &atAlg);
  CallStack atKey(u"ConstructAuthBlob_PublicKey() at publicKey", nullptr);
  EncodeStringT(ctx, publicKey, &atKey);
  ctx.Attach(nullptr);
  Finish(out, sessionId, body, f);
}

void ConstructAuthBlob_GssApi(datavect<unsigned char>& out, SeqPtr<unsigned char> sessionId, SeqPtr<WCHAR> userName,
                              SeqPtr<WCHAR> method) {
  static const BlobFrames f = {
      u"ConstructAuthBlob_GssApi() at message type", u"ConstructAuthBlob_GssApi() at userNameUnsanitized",
      u"ConstructAuthBlob_GssApi() at service name",  u"ConstructAuthBlob_GssApi() at auth method",
      u"ConstructAuthBlob_GssApi() at session ID",    u"ConstructAuthBlob_GssApi() while encoding buffer"};
  datavect<unsigned char> body;
  body.reserve(256);
  BvectEncodeContext ctx(&body);
  // Nothing follows the method name, because the MIC of both GSSAPI methods covers no further
  // field.
  EncodeHead(ctx, userName, method, f);
  ctx.Attach(nullptr);
  Finish(out, sessionId, body, f);
}
