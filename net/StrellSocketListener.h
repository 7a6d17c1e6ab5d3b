// ListeningSocket: one listening TCP socket for one address, with its
// address-sharing rule and an event that FD_ACCEPT signals.
// StrellSocketListener: the component over it: takes one QtListen, binds
// the address and port (or a free port of a range), reports the port
// (QtListenPort) and emits one QtAccepted per connection until its limit.
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "framework/QtSocket.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAccepted.h"
#include "framework/quanta/QtListen.h"
#include "framework/quanta/QtListenPort.h"
#include "net/NetAddress.h"

class ListeningSocket {
 public:
  explicit ListeningSocket(bool componentMode);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  void StartListening(const NetAddress& address, uint32_t socketProvider, uint32_t exclusivity);
  void SetAcceptEvent(HANDLE event);
  // True with the new socket and the peer's address; false when none was
  // waiting (or it was reset before it could be taken) or no socket is open.
  bool Accept(SOCKET& accepted, NetAddress& peer);
  const NetAddress& GetBindAddress();
  void Reset();

  HANDLE AcceptEvent() const { return m_acceptEvent; }
  SOCKET Socket() const { return m_socket; }

 private:
  // The text of the mode: the component's own, or the operation's.
  SeqPtr<WCHAR> Text(SeqPtr<WCHAR> component, SeqPtr<WCHAR> plain) const { return m_componentMode ? component : plain; }
  void Start(const NetAddress& address, uint32_t socketProvider, uint32_t exclusivity);

  bool m_componentMode;
  bool m_externalEvent = false;
  AutoHandle m_ownEvent;
  HANDLE m_acceptEvent = nullptr;
  SOCKET m_socket = INVALID_SOCKET;
  NetAddress m_bindAddress;
  uint32_t m_socketProvider = 0;
  uint32_t m_exclusivity = 0;
  NetAddress m_boundAddress;
};

class StrellSocketListener : public StrellComponent {
 public:
  StrellSocketListener();

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  void Run() override;

  AutoInPort<QtListen> m_in;
  AutoOutPort<QtListenPort> m_outPort;
  AutoOutPort<QtAccepted> m_outAccepted;

 private:
  void Body();
};
