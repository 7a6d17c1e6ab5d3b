/*
 * Translates between SSH channel data and public-key subsystem packets with two components, each
 * of which waits on a payload, an EOF and a close port. The decoder keeps unfinished bytes between
 * data quanta until a whole packet can be taken out; the encoder keeps nothing and makes one data
 * quantum per packet. A close is forwarded and ends the run, while an EOF is forwarded and ends it
 * only if no close can follow.
 */
#include "ssh/client/managers/spks/StrellSpksCodec.h"

#include "framework/StrellCtlST.h"
#include "ssh/client/managers/spks/SpksWire.h"
#include "ssh/connection/StrellSshChannel.h"

namespace {

// EOF passes on; the component goes on only while a close may still come.
bool PassEof(StrellComponent& c, StrellCtlST& ctl, OutPort& out, const RefPtr<Quantum>& q, InPort& closeIn) {
  c.PutQuantum(out, q);
  // A close already queued counts even when its link is gone, so it is still forwarded before the
  // component ends.
  return ctl.HasInput(&closeIn) || ctl.IsLinked(&closeIn);
}

}  // namespace

StrellSpksDecoder::StrellSpksDecoder()
    : m_inData(this), m_inEof(this), m_inClose(this), m_outPacket(this), m_outEof(this), m_outClose(this) {}

void StrellSpksDecoder::Run() {
  StrellCtlST& ctl = *GetController();
  SpksStreamReader reader;
  InPort* ins[] = {&m_inData, &m_inEof, &m_inClose};
  for (;;) {
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 3);
    if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
      // Only the normal stream carries packets; standard-error text is
      // dropped.
      if (d->m_type != SshDataType::Normal || !d->m_data) continue;
      // A quantum may hold part of a packet or several packets, so the inner loop takes packets
      // until NeedMore and leaves the rest in the reader.
      reader.Append(d->m_data->GetData());
      for (;;) {
        RefPtr<QtSpksPacket> packet;
        ncwstring error;
        const SpksStreamReader::Result r = reader.Next(packet, error);
        if (r == SpksStreamReader::Result::NeedMore) break;
        if (r == SpksStreamReader::Result::Error) throw Exit(ErrCls::Strell, 0, error.AsSeq());
        PutQuantum(m_outPacket, packet);
      }
    } else if (IsQtSshChannelClose(q.Get())) {
      PutQuantum(m_outClose, q);
      return;
    } else if (!PassEof(*this, ctl, m_outEof, q, m_inClose)) {
      return;
    }
  }
}

StrellSpksEncoder::StrellSpksEncoder()
    : m_inPacket(this), m_inEof(this), m_inClose(this), m_outData(this), m_outEof(this), m_outClose(this) {}

void StrellSpksEncoder::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* ins[] = {&m_inPacket, &m_inEof, &m_inClose};
  for (;;) {
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 3);
    if (QtSpksPacket* p = q.DynCast<QtSpksPacket>()) {
      RefPtr<QtBytes> bytes(new QtBytes);
      ncwstring error;
      // Nothing is sent before the whole packet is encoded, so a failure puts no partial packet on
      // the channel.
      if (!EncodeSpksPacket(*p, bytes->GetWritable(), error)) throw Exit(ErrCls::Strell, 0, error.AsSeq());
      PutQuantum(m_outData, RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(bytes.Get()))));
    } else if (IsQtSshChannelClose(q.Get())) {
      PutQuantum(m_outClose, q);
      return;
    } else if (!PassEof(*this, ctl, m_outEof, q, m_inClose)) {
      return;
    }
  }
}
