/*
 * Takes one error per call of Work, sends a disconnect packet where one is due, and ends by
 * throwing the same error on.
 */
#include "ssh/transport/StrellSshDisconnect.h"

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/QtBytesEncodeContext.h"
#include "framework/StrellCtlST.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"

StrellSshDisconnect::StrellSshDisconnect() : m_inError(this), m_outPacket(this) {}

int32_t StrellSshDisconnect::Work() {
  RefPtr<QtError> err = SshUtil::Take<QtError>(GetController(), m_inError);
  if (!err) return 0;
  if (err->m_cls != ErrCls::RemoteSshDisconn) {
    uint32_t reason = uint32_t(SshDisconnectReason::ByApplication);
    ncstring desc;
    if (err->m_cls == ErrCls::LocalSshDisconn) {
      reason = static_cast<uint32_t>(err->m_code);
      // A text that cannot be converted is dropped, so the packet still goes out with its reason.
      if (err->m_desc && !Utf16ToUtf8(err->m_desc->AsSeq(), desc)) desc.clear();
    }
    // The 12 bytes are the reason and two string lengths, 4 each; the last string is empty.
    QtBytesEncodeContext ctx(desc.size() + 12);
    if (!EncodeWord32(ctx, reason).ok || !EncodeString(ctx, desc.AsSeq()).ok || !EncodeString(ctx, SeqPtr<char>()).ok)
      throw Exit(ErrCls::Strell, 0, ctx.Join(u"- ", u"\n").AsSeq());
    PutQuantum(m_outPacket, RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::Disconnect, ctx.Bytes())));
  }
  throw RelayedExit{err};
}
