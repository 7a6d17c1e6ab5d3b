/*
 * Turns the server's VERSION reply into the sizes, newline and extension names that the client
 * works with. OnSftpVersion walks the extension pairs first, then settles the newline, the read
 * and write sizes and the alignment, and last calls SetIoSize, which depends on the sizes and the
 * alignment. ApplyLimits can replace the sizes later and derives the request size again.
 * PlanTransfer reads only the alignment and the request size, and falls back to defaults while
 * they are 0.
 */
#include "ssh/client/SftpSessionInfo.h"

#include "base/CallStack.h"
#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/quanta/QtBytes.h"
#include "sftp/SftpVendorDomain.h"
#include "ssh/transport/StrellSshPeer.h"

namespace SshClient {
namespace Sftp {

namespace {

bool Is(const basic_ncstring<char>& name, SeqPtr<char> what) {
  return name.size() == what.size() && CompareSeq(name.AsSeq(), what, 0) == 0;
}

// A frame "OnSftpVersion() at <field>".
struct Frame : CallStack {
  basic_ncstring<WCHAR> text;
  // The base is built before text exists, so it starts with an empty location. m_location is set
  // last because appending can move the characters it refers to.
  explicit Frame(SeqPtr<WCHAR> field) : CallStack(SeqPtr<WCHAR>(), nullptr), text(u"OnSftpVersion() at ") {
    text.append(field);
    m_location = text.AsSeq();
  }
  Frame(const basic_ncstring<char>& extension, SeqPtr<WCHAR> field) : CallStack(SeqPtr<WCHAR>(), nullptr) {
    text.assign(u"OnSftpVersion() at ");
    basic_ncstring<WCHAR> name;
    Utf8ToUtf16(extension.AsSeq(), name);
    text += name;
    text.append(field);
    m_location = text.AsSeq();
  }
};

// Each call moves ctx on, so callers must ask for fields in wire order; the frame names the field
// if decoding throws.
uint32_t Word32(DecodeContext& ctx, SeqPtr<WCHAR> field) {
  uint32_t v = 0;
  Frame f(field);
  DecodeWord32T(ctx, v, &f);
  return v;
}

uint32_t VendorWord32(DecodeContext& ctx, const basic_ncstring<char>& name, SeqPtr<WCHAR> field) {
  uint32_t v = 0;
  Frame f(name, field);
  DecodeWord32T(ctx, v, &f);
  return v;
}

uint16_t Word16(DecodeContext& ctx, SeqPtr<WCHAR> field) {
  uint16_t v = 0;
  Frame f(field);
  DecodeWord16T(ctx, v, &f);
  return v;
}

void ReadSupported2(DecodeContext& ctx, SftpSessionInfo& info) {
  RefPtr<Supported2> s(new Supported2);
  s->supportedAttributeMask = Word32(ctx, u"supportedAttributeMask");
  s->supportedAttributeBits = Word32(ctx, u"supportedAttributeBits");
  s->supportedOpenFlags = Word32(ctx, u"supportedOpenFlags");
  s->supportedAccessMask = Word32(ctx, u"supportedAccessMask");
  s->maxReadSize = Word32(ctx, u"maxReadSize");
  s->supportedOpenBlockVector = Word16(ctx, u"supportedOpenBlockVector");
  s->supportedBlockVector = Word16(ctx, u"supportedBlockVector");
  if (s->maxReadSize > info.m_maxReadSize) info.m_maxReadSize = s->maxReadSize;
  const uint32_t attribCount = Word32(ctx, u"attribExtensionCount");
  // These names are not kept, but they must be decoded to reach extensionCount behind them.
  for (uint32_t i = 0; i < attribCount; ++i) {
    Frame f(u"attribExtension");
    datavect<unsigned char> skipped;
    DecodeStringT(ctx, skipped, &f);
  }
  const uint32_t count = Word32(ctx, u"extensionCount");
  // Each name takes at least its four length bytes: a count beyond what
  // the value holds reserves nothing and fails at the first missing name.
  const uint64_t room = ctx.BytesLeft() / 4;
  // With 40 bytes left, room is 10, so a claimed count of 1000000 reserves only ten more places.
  info.m_extensions.reserve(info.m_extensions.size() + (count < room ? count : room));
  for (uint32_t i = 0; i < count; ++i) {
    Frame f(u"supportedExtensions");
    basic_ncstring<char> name;
    DecodeStringT(ctx, name, &f);
    info.m_extensions.push_back(static_cast<basic_ncstring<char>&&>(name));
  }
  // Stored only once every field and name is decoded; names already pushed and a raised read size
  // stay in info if decoding throws.
  info.m_supported2 = s;
}

}  // namespace

void SftpSessionInfo::OnSftpVersion(const RefPtr<QtSftpVersion>& reply, const RefPtr<QtStr>& serverVersion) {
  m_remoteVersion = serverVersion;
  m_versionPacket = reply;
  m_sftpVersion = static_cast<int32_t>(reply->m_version);
  m_extensions.clear();
  basic_ncstring<char> announced, alternative;
  if (reply->m_version >= 3 && reply->m_extensions) {
    const basic_ncstring<char> attrs = SftpVendorExtensionNameUtf8("attrs"), intendedSize = SftpVendorExtensionNameUtf8("intended-size"),
                               maxIo = SftpVendorExtensionNameUtf8("max-io"), noBuffering = SftpVendorExtensionNameUtf8("no-buffering");
    const auto& pairs = reply->m_extensions.GetRef();
    for (uint64_t i = 0; i < pairs.Size(); ++i) {
      const QtSftpExtensionPair* pair = pairs.At(i);
      basic_ncstring<char> name;
      if (!pair->m_name || !Utf16ToUtf8(pair->m_name->AsSeq(), name)) continue;
      // A pair without data decodes as empty: a newline then counts as not announced, while a
      // number is too short and throws.
      const SeqPtr<unsigned char> data = pair->m_data ? pair->m_data->GetData() : SeqPtr<unsigned char>();
      StaticDecodeContext ctx(data);
      if (Is(name, "newline")) {
        announced.assign(reinterpret_cast<const char*>(data.data()), data.size());
      } else if (Is(name, "user@example.com")) {
        alternative.assign(reinterpret_cast<const char*>(data.data()), data.size());
      } else if (Is(name, "hardlink@openssh.com") || Is(name, "posix-rename@openssh.com") ||
                 Is(name, "limits@openssh.com") ||
                 Is(name, "fsync@openssh.com") || Is(name, "statvfs@openssh.com") ||
                 Is(name, "fstatvfs@openssh.com") || Is(name, attrs.AsSeq()) || Is(name, intendedSize.AsSeq())) {
        m_extensions.push_back(name);
      } else if (Is(name, maxIo.AsSeq())) {
        const uint32_t maxRead = VendorWord32(ctx, name, u" - maxReadSize");
        const uint32_t maxWrite = VendorWord32(ctx, name, u" - maxWriteSize");
        // supported2 may also give a read size; whichever is larger wins, in either order.
        if (maxRead > m_maxReadSize) m_maxReadSize = maxRead;
        if (maxWrite > m_maxWriteSize) m_maxWriteSize = maxWrite;
      } else if (Is(name, noBuffering.AsSeq())) {
        m_requiredAlignment = VendorWord32(ctx, name, u" - requiredAlignment");
      } else if (Is(name, "supported2")) {
        ReadSupported2(ctx, *this);
      }
    }
  }
  // Newline: announced, the version-4 default, the alternative, a Windows
  // server, else CR LF.
  if (!announced.empty()) {
    m_newlineKind = 1;
    m_newline = announced;
  } else if (m_sftpVersion >= 4) {
    m_newlineKind = 2;
    m_newline.assign("\r\n");
  } else if (!alternative.empty()) {
    // Reached only below version 4: from 4 on, CR LF is used even if this alternative was sent.
    m_newlineKind = 1;
    m_newline = alternative;
  } else if (serverVersion && IsWindowsSftpServerVersion(serverVersion->AsSeq())) {
    m_newlineKind = 3;
    m_newline.assign("\r\n");
  } else {
    m_newlineKind = 4;
    m_newline.assign("\r\n");
  }
  if (m_maxReadSize != 0) {
    if (m_maxWriteSize == 0) m_maxWriteSize = m_maxReadSize;
  } else {
    uint32_t size = 32768;
    const StrellSsh::PeerSoftware peer = StrellSsh::IdentifyPeer(serverVersion);
    if (peer.m_product == StrellSsh::kProductTarvaneServer) {
      if (peer.m_impl == StrellSsh::kImplStrellSsh) size = 1048576;
      if (peer.m_impl == StrellSsh::kImplWirelib) size = 65536;
    }
    m_maxReadSize = m_maxWriteSize = size;
  }
  // Tells an announced 4096 from the fallback 4096 set below; ApplyLimits rounds only to an
  // announced one.
  m_alignmentAnnounced = false;
  switch (m_requiredAlignment) {
    case 4096:
    case 8192:
    case 16384:
    case 32768:
    case 65536:
      m_alignmentAnnounced = true;
      break;
    default:
      m_requiredAlignment = 4096;
  }
  SetIoSize(m_requiredAlignment);
}

void SftpSessionInfo::SetIoSize(uint32_t alignment) {
  uint32_t io = m_maxReadSize < m_maxWriteSize ? m_maxReadSize : m_maxWriteSize;
  // Sizes of 100000 and 70000 with alignment 4096 give 69632. The bounds below are multiples of
  // every accepted alignment, except that 32768 is not a multiple of 65536.
  io -= io % alignment;
  if (io < 32768) io = 32768;
  if (io > 1048576) io = 1048576;
  // Raised to 32768, a size can fall below a 65536 alignment: the server's
  // no-buffering alignment wins, so requests stay aligned.
  if (io % alignment != 0) io = alignment;
  m_ioSize = io;
}

void SftpSessionInfo::ApplyLimits(uint64_t maxRead, uint64_t maxWrite) {
  // A plain cast would turn 0x100000000 into 0, which means unset here; larger values are held at
  // the 32-bit maximum.
  auto cap = [](uint64_t v) { return static_cast<uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
  if (maxRead) m_maxReadSize = cap(maxRead);
  if (maxWrite) m_maxWriteSize = cap(maxWrite);
  if (!maxRead && !maxWrite) return;
  // Without an announced alignment nothing is rounded: a limit of 261120 stays as it is, where
  // 4096 would cut it to 258048.
  SetIoSize(m_alignmentAnnounced ? m_requiredAlignment : 1);
}

SftpSessionInfo::TransferPlan SftpSessionInfo::PlanTransfer(uint32_t budget) const {
  // A record not yet filled by a VERSION plans with the sizes every server
  // gets by default.
  const uint64_t a = m_requiredAlignment ? m_requiredAlignment : 4096;
  const uint64_t s = m_ioSize ? m_ioSize : 32768;
  const uint64_t d = budget < 16384 ? 16384 : budget > 4194304 ? 4194304 : budget;
  TransferPlan plan;
  if (d <= 6 * a) {
    // With a = 4096 and d = 16384 this rounds to 4, so the plan is 3 requests of 4096; the floor
    // of 3 keeps at least 2 outstanding.
    uint64_t count = (d + a / 2) / a;
    if (count < 3) count = 3;
    plan.length = static_cast<uint32_t>(a);
    plan.count = static_cast<uint32_t>(count - 1);
  } else if (d > 6 * s) {
    // With s = 32768 and d = 1048576 the count is 32, so 31 requests of 32768 are planned.
    const uint64_t count = (d + s / 2) / s;
    plan.length = static_cast<uint32_t>(s);
    plan.count = static_cast<uint32_t>(count ? count - 1 : 0);
  } else {
    // A sixth of the budget, rounded up to the alignment.
    uint64_t length = (d + 6 * a - 1) / (6 * a) * a;
    // Needed when ApplyLimits left a size that is no multiple of a: with a = 4096, s = 261120 and
    // d = 1560000 the rounded length is 262144.
    if (length > s) length = s;
    plan.length = static_cast<uint32_t>(length);
    plan.count = 5;
  }
  return plan;
}

bool IsWindowsSftpServerVersion(SeqPtr<WCHAR> versionText) {
  return StrellSsh::IsWindowsSftpServer(StrellSsh::IdentifyPeerSoftware(versionText), versionText);
}

// Finds the names OnSftpVersion recorded: certain recognised ones and every extension name listed
// in supported2. Other announced extensions, such as max-io, are used or ignored without being
// recorded.
bool SftpSessionInfo::HasExtension(SeqPtr<char> name) const {
  for (const auto& e : m_extensions)
    if (Is(e, name)) return true;
  return false;
}

}  // namespace Sftp
}  // namespace SshClient
