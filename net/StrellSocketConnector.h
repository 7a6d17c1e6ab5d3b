// StrellSocketConnector: opens one outgoing TCP connection for one
// QtConnect. A literal address is tried directly; a host name is resolved
// by a child lookup dispatcher ("taskDispatcher") and its addresses are
// tried in the preferred order until one connects. Each failed attempt that
// another follows is reported as a text on the status port; the connected
// socket leaves as QtSocket (and QtConnected when that port is linked).
// It can bind to configured local interfaces first, and report the bound
// address (QtBindAck) and wait for the go-ahead before connecting. Every
// failure ends the component with a QtError.
#pragma once

#include "framework/QtSocket.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBindAck.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtConnected.h"
#include "framework/quanta/QtStr.h"
#include "net/NetAddress.h"

class StrellSocketConnector : public StrellComponent {
 public:
  StrellSocketConnector();

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  void Run() override;

  AutoInPort<QtConnect> m_in;
  AutoOutPort<QtStr> m_outStatus;
  AutoOutPort<QtSocket> m_outSocket;
  AutoOutPort<QtBindAck> m_outBindAck;
  AutoOutPort<QtConnected> m_outConnected;

  // The interface list of a request: entries separated by "," or ";",
  // trimmed; the first IPv4 and the first IPv6 entry count, host names are
  // skipped. Returns whether any address was found.
  static bool ParseInterfaceList(SeqPtr<WCHAR> list, NetAddress& v4, NetAddress& v6, uint8_t& preferred);

 private:
  void Resolve(const QtConnect& request, ncvector<AddressInfo>& list);
  bool Attempt(const QtConnect& request, const NetAddress& target, RefPtr<QtSocket>& socket, int& error);

  HANDLE m_event = nullptr;
  NetAddress m_intf4, m_intf6;
  bool m_intfGiven = false;
  uint8_t m_preferred = 1;
};
