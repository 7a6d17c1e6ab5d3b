// StrellSpksDecoder and StrellSpksEncoder: the public-key subsystem's codec
// components. The client channel splices them into its data path once the
// server runs the subsystem: the decoder turns the server's channel data
// into one QtSpksPacket per packet (SpksStreamReader), the encoder turns
// each QtSpksPacket into the channel data of one packet. Both pass EOF and
// close on unchanged; an error ends them with the codec's text.
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtEof.h"
#include "ssh/messages/QtSpksPacket.h"
#include "ssh/messages/QtSshChannelClose.h"
#include "ssh/messages/QtSshChannelData.h"

class StrellSpksDecoder : public StrellComponent {
 public:
  StrellSpksDecoder();
  void Run() override;

  AutoInPort<QtSshChannelData> m_inData;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSshChannelClose> m_inClose;
  AutoOutPort<QtSpksPacket> m_outPacket;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtSshChannelClose> m_outClose;
};

class StrellSpksEncoder : public StrellComponent {
 public:
  StrellSpksEncoder();
  void Run() override;

  AutoInPort<QtSpksPacket> m_inPacket;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSshChannelClose> m_inClose;
  AutoOutPort<QtSshChannelData> m_outData;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtSshChannelClose> m_outClose;
};
