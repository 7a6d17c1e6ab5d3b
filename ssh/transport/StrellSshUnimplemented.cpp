/*
 * Drains the input port and queues one reply per packet, with the packet's sequence number as the
 * whole payload.
 */
#include "ssh/transport/StrellSshUnimplemented.h"

#include "framework/CodecPrimitives.h"
#include "framework/QtBytesEncodeContext.h"
#include "framework/StrellCtlST.h"
#include "ssh/transport/SshComponentUtil.h"

StrellSshUnimplemented::StrellSshUnimplemented() : m_inPacket(this), m_outPacket(this) {}

int32_t StrellSshUnimplemented::Work() {
  while (RefPtr<QtSshInPacket> p = SshUtil::Take<QtSshInPacket>(GetController(), m_inPacket)) {
    // Four bytes hold exactly the one 32-bit word the payload consists of.
    QtBytesEncodeContext ctx(4);
    if (!EncodeWord32(ctx, p->m_seqNr).ok) throw Exit(ErrCls::Strell, 0, ctx.Join(u"- ", u"\n").AsSeq());
    PutQuantum(m_outPacket, RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::Unimplemented, ctx.Bytes())));
  }
  return 0;
}
