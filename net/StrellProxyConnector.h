// StrellProxyConnector: opens an outgoing TCP connection to a target,
// directly or through a SOCKS4(a), SOCKS5 or HTTP CONNECT proxy, and then
// takes itself out of the data path: the user's ports are re-linked to the
// reader and writer it created, bytes that followed the proxy's reply are
// passed on, and QtConnectProxySuccess is announced.
//
// Children: "connector" (the TCP connection), "taskDispatcher" (local name
// lookups), "writer" and "reader" (the bytes). A proxy that refuses one
// target address is asked again for the next one over a new connection.
//
// What comes from the proxy is bounded: the handshake reads at most
// kMaxHandshakeBytes before its reply is complete. Target names that carry
// characters a proxy could read as a separator (NUL, CR, LF, blanks, other
// controls) are refused before anything is sent; SOCKS5 fields that do not
// fit their one-byte length are refused, not cut; a Basic user name with
// ":" is refused. Reason phrases are sanitised before they enter texts, and
// messages that carry credentials dump as their size only.
#pragma once

#include <cstdint>

#include "base/WException.h"
#include "base/datavect.h"
#include "base/ncvector.h"
#include "framework/QtSocket.h"
#include "framework/QtVect.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtConnectProxySuccess.h"
#include "framework/quanta/QtConnected.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"
#include "net/NetAddress.h"

class StrellProxyConnector : public StrellComponent {
 public:
  class UnrecognizedProxyType : public WException {
   public:
    UnrecognizedProxyType() = default;
    UnrecognizedProxyType(const UnrecognizedProxyType&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"StrellProxyConnector: unrecognized proxy type"; }
  };

  static constexpr uint64_t kMaxHandshakeBytes = 0x10000;

  enum State : uint32_t {
    STATE_WAITREQUEST = 0,
    STATE_CONNECTING = 1,
    STATE_PROXYCONNECTED = 2,
    STATE_RESOLVING = 3,
    STATE_SENDREQUEST = 4,
    STATE_SOCKS4_RESPONSE = 5,
    STATE_SOCKS5_HELLOREPLY = 6,
    STATE_SOCKS5_AUTHREPLY = 7,
    STATE_SOCKS5_CONNECTREQUEST = 8,
    STATE_SOCKS5_CONNECTREPLY = 9,
    STATE_SOCKS5_CONNECTREPLYDATA = 10,
    STATE_HTTP_RESPONSE = 11,
    STATE_RETRY = 12,
    STATE_DONE = 13,
  };

  StrellProxyConnector();
  // The same with a largest writer send of at least 0x8000.
  explicit StrellProxyConnector(bool largeWriterSends);

  void SetUpChildren() override;
  void Run() override;

  // The connection carries bulk data (an SSH session's packets of up to
  // 32 KiB and more): each system call here costs far more than the bytes
  // it moves, so the writer sends everything queued, up to 256 KiB, in one
  // call, and the reader takes up to 64 KiB per receive. Not more: a receive
  // of less than a tenth of its block is copied into a block of its size,
  // and a receive often returns what one 32 KiB packet brought, so with 64
  // KiB only small messages (below 6.5 KiB) take that copy.
  uint64_t m_readerReceiveSize = 0x10000;
  uint64_t m_writerSendSize = 0x40000;
  uint64_t m_writerLargestSend = 0x40000;
  OrphanMode m_readerOrphanMode = OrphanMode::Default;
  OrphanMode m_writerOrphanMode = OrphanMode::Default;

  AutoInPort<QtConnectProxy> m_inConnectProxy;
  AutoInPort<QtBytes> m_inData;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtAbort> m_inAbort;
  AutoInPort<QtError> m_inError;
  AutoInPort<QtBandwidthCtrl> m_inReaderBandwidth;
  AutoInPort<QtBandwidthCtrl> m_inWriterBandwidth;
  AutoOutPort<QtConnected> m_outConnected;
  AutoOutPort<QtStr> m_outStatus;
  AutoOutPort<QtConnectProxySuccess> m_outSuccess;
  AutoOutPort<QtBytes> m_outData;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtDataRate> m_outDataRate;
  AutoOutPort<QtBytesCount> m_outReaderBytesCount;
  AutoOutPort<QtBytesCount> m_outWriterBytesCount;
  AutoOutPort<QtError> m_outReaderExit;
  AutoOutPort<QtError> m_outWriterExit;
  AutoInPort<QtStr> m_inConnectorStatus;
  AutoInPort<QtError> m_inConnectorExit;
  AutoInPort<QtError> m_inLookupError;
  AutoInPort<QtError> m_inDispatcherExit;
  AutoInPort<QtError> m_inReaderExit;
  AutoInPort<QtError> m_inWriterExit;
  AutoInPort<QtConnected> m_inConnected;
  AutoInPort<QtVectS<QtBytes>> m_inLookupResult;
  AutoInPort<QtBytes> m_inReaderData;
  AutoInPort<QtEof> m_inReaderEof;
  AutoInPort<QtDataRate> m_inWriterDataRate;
  AutoInPort<QtBytesCount> m_inWriterBytesCount;
  AutoInPort<QtBytesCount> m_inReaderBytesCount;
  AutoOutPort<QtConnect> m_outConnect;
  AutoOutPort<QtStr> m_outLookup;
  AutoOutPort<QtSocket> m_outReaderSocket;
  AutoOutPort<QtSocket> m_outWriterSocket;
  AutoOutPort<QtBytes> m_outWriterData;
  AutoOutPort<QtEof> m_outWriterEof;
  AutoOutPort<QtAbort> m_outWriterAbort;
  AutoOutPort<QtError> m_outWriterError;
  AutoOutPort<QtBandwidthCtrl> m_outWriterBandwidth;
  AutoOutPort<QtBandwidthCtrl> m_outReaderBandwidth;

 private:
  void TakeRequests();
  void SendConnect(bool toProxy);
  void ChooseTarget();
  void TakeLookupAnswer();
  void SendRequest();
  void CollectProxyBytes();
  void ParseReplies();
  void Rebuild();
  void Succeed();

  // Reply reading: true when n unread bytes are there; fails with eodText
  // at the end of data, else false (wait for more).
  bool Need(uint64_t n, SeqPtr<WCHAR> eodText);
  uint8_t Byte();
  // The retry rule after a refusal.
  void Refused(ErrCls cls, uint64_t code, const ncwstring& text);
  void Send(RefPtr<QtBytes> message);
  // The target as sent to the proxy: refused when it could end a field
  // early or be read as another request.
  basic_ncstring<char> TargetBytes();
  void SetTargetText();
  bool TakePassword(datavect<unsigned char>& plain, SeqPtr<WCHAR> failurePrefix);

  void Socks4Request();
  void Socks4Reply();
  void Socks5Hello();
  void Socks5HelloReply();
  void Socks5AuthReply();
  void Socks5ConnectRequest();
  void Socks5ConnectReply();
  void Socks5ConnectReplyData();
  void HttpRequest();
  void HttpResponse();

  // The request.
  uint32_t m_socketProvider = 0;
  RefPtrConst<QtStr> m_host;
  uint16_t m_port = 0;
  uint8_t m_preferredIPversion = 1;
  RefPtrConst<QtStr> m_intfList;
  uint32_t m_proxyType = 0;
  bool m_resolveLocally = false;
  RefPtrConst<QtStr> m_proxyHost;
  uint16_t m_proxyPort = 0;
  RefPtrConst<QtStr> m_proxyUser;
  RefPtrConst<QtCrypt> m_proxyPass;

  // The handshake.
  uint32_t m_state = STATE_WAITREQUEST;
  bool m_useAuth = false;
  NetAddress m_targetAddress;
  ncvector<AddressInfo> m_addresses;
  uint64_t m_nextAddress = 0;
  bool m_nameToProxy = false;
  ncwstring m_targetText;
  datavect<unsigned char> m_received;
  uint64_t m_readPos = 0;
  bool m_eofSeen = false;
  NetAddress m_boundAddress;
  uint64_t m_boundLength = 0;
  ncvector<basic_ncstring<char>> m_responseLines;
};
