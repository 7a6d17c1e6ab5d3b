/*
 * Opens a TCP listening socket, accepts connections from it without blocking, and runs the
 * component loop that sends each accepted connection on as a quantum. The component either starts
 * the listener once on the requested address or walks a port range until a start succeeds; a
 * failed start closes its socket, which lets the same object be started again with the next port.
 * The accept event joins the two classes: the socket signals it, the component waits on it through
 * the controller and then accepts until nothing is left. System errors and text exceptions are
 * turned into the component's Exit at the outer edge.
 */
#include "net/StrellSocketListener.h"

#include <exception>

#include "base/NumCast.h"
#include "base/RandomSource.h"
#include "base/WException.h"
#include "framework/ListenExclusivity.h"
#include "framework/StrellCtlST.h"
#include "net/SocketCreation.h"
#include "platform/Event.h"

ListeningSocket::ListeningSocket(bool componentMode) : m_componentMode(componentMode) {}

ListeningSocket::~ListeningSocket() {
  Reset();
  m_bindAddress.Clear();
  m_boundAddress.Clear();
}

// Does nothing when no socket is open, so it can be called repeatedly. The member is set to
// INVALID_SOCKET before the close, so an exception from closing cannot leave a stale handle
// behind. The accept event is kept, and a later start reuses it.
void ListeningSocket::Reset() {
  if (m_socket == INVALID_SOCKET) return;
  m_boundAddress.Clear();
  const SOCKET s = m_socket;
  m_socket = INVALID_SOCKET;
  CloseSocket(s);
}

// Requires that no socket is open. If any step of Start() throws, the half-prepared socket is
// closed first, so the caller may call again at once with another address or port.
void ListeningSocket::StartListening(const NetAddress& address, uint32_t socketProvider, uint32_t exclusivity) {
  if (m_socket != INVALID_SOCKET)
    throw WStrException(Text(u"StrellSocketListener: StartListening() should not be called more than once without a call to Reset()",
                             u"ListeningSocket: StartListening() should not be called more than once without a call to Reset()"));
  try {
    Start(address, socketProvider, exclusivity);
  } catch (...) {
    // A standard exception from the cleanup is swallowed here, so that the rethrow below still
    // reports why the start failed.
    try {
      Reset();
    } catch (std::exception&) {
    }
    throw;
  }
}

void ListeningSocket::Start(const NetAddress& address, uint32_t socketProvider, uint32_t exclusivity) {
  m_bindAddress = address;
  m_socketProvider = socketProvider;
  m_exclusivity = exclusivity;
  if (address.m_kind != NetAddress::kIpv4 && address.m_kind != NetAddress::kIpv6)
    throw WStrException(Text(u"StrellSocketListener: Unrecognized type of bind address or no bind address set",
                             u"ListeningSocket: Unrecognized type of bind address or no bind address set"));
  try {
    m_socket = address.m_kind == NetAddress::kIpv4 ? CreateTcpSocketV4(socketProvider) : CreateTcpSocketV6(socketProvider);
  } catch (SystemError& x) {
    ncwstring op(x.GetOperation());
    op.append(u" in ListeningSocket::StartListening()");
    throw WinApiError(m_componentMode ? SeqPtr<WCHAR>(u"StrellSocketListener: Error creating socket") : op.AsSeq(),
                      static_cast<DWORD>(x.GetCode()));
  }
  const char on = 1;
  // The exclusivity value selects the sharing rule: 3 demands SO_REUSEADDR, 2 demands
  // SO_EXCLUSIVEADDRUSE, 0 sets neither. Other values, such as 1, try SO_EXCLUSIVEADDRUSE but
  // carry on if it is refused. The option has to be set before bind() to have an effect on it.
  if (exclusivity == 3) {
    if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, 1) != 0)
      throw WinApiError(Text(u"StrellSocketListener: Error setting SO_REUSEADDR", u"setsockopt(SO_REUSEADDR) in ListeningSocket::StartListening()"),
                        static_cast<DWORD>(WSAGetLastError()));
  } else if (exclusivity != 0) {
    if (setsockopt(m_socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &on, 1) != 0 && exclusivity == 2)
      throw WinApiError(Text(u"StrellSocketListener: Error setting SO_EXCLUSIVEADDRUSE",
                             u"setsockopt(SO_EXCLUSIVEADDRUSE) in ListeningSocket::StartListening()"),
                        static_cast<DWORD>(WSAGetLastError()));
  }
  SOCKADDR_STORAGE ss;
  int length = sizeof ss;
  if (!address.GetSockAddr(&ss, &length))
    throw WStrException(Text(u"StrellSocketListener: Error converting bind address", u"ListeningSocket: Error converting bind address"));
  if (bind(m_socket, reinterpret_cast<const SOCKADDR*>(&ss), length) != 0)
    throw WinApiError(Text(u"StrellSocketListener: Failed to bind to desired address", u"bind() in ListeningSocket::StartListening()"),
                      static_cast<DWORD>(WSAGetLastError()));
  if (listen(m_socket, SOMAXCONN) != 0)
    throw WinApiError(Text(u"StrellSocketListener: Failed to listen on desired address", u"listen() in ListeningSocket::StartListening()"),
                      static_cast<DWORD>(WSAGetLastError()));
  // An event given through SetAcceptEvent() is left alone. Otherwise one manual-reset event is
  // created on the first start and only reset on later ones, so a signal from an earlier socket
  // does not carry over.
  if (!m_externalEvent) {
    if (m_acceptEvent) {
      ResetEvent(m_acceptEvent);
    } else {
      m_ownEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!m_ownEvent.Valid())
        throw WinApiError(Text(u"StrellSocketListener: Error creating accept event", u"CreateEvent() in ListeningSocket::StartListening()"),
                          GetLastError());
      m_acceptEvent = m_ownEvent.Get();
    }
  }
  // Both branches leave the socket non-blocking: WSAEventSelect() does so implicitly, and without
  // an event FIONBIO does it. Accept() depends on this, since it expects WSAEWOULDBLOCK instead of
  // a blocking call when no connection waits.
  if (m_acceptEvent) {
    if (WSAEventSelect(m_socket, m_acceptEvent, FD_ACCEPT) != 0)
      throw WinApiError(Text(u"StrellSocketListener: WSAEventSelect() failed", u"WSAEventSelect() in ListeningSocket::StartListening()"),
                        static_cast<DWORD>(WSAGetLastError()));
  } else {
    ULONG nonBlocking = 1;
    if (ioctlsocket(m_socket, FIONBIO, &nonBlocking) != 0)
      throw WinApiError(Text(u"StrellSocketListener: ioctlsocket() failed", u"ioctlsocket() in ListeningSocket::StartListening()"),
                        static_cast<DWORD>(WSAGetLastError()));
  }
}

// Switches for good to a caller-supplied event; m_externalEvent is not cleared again. Null and
// INVALID_HANDLE_VALUE both mean no event. It works before a start, where the handle is only
// stored, and on an open socket, where the selection is replaced, or cancelled with an event mask
// of 0.
void ListeningSocket::SetAcceptEvent(HANDLE event) {
  m_externalEvent = true;
  m_acceptEvent = event == INVALID_HANDLE_VALUE ? nullptr : event;
  if (m_socket == INVALID_SOCKET) return;
  if (WSAEventSelect(m_socket, m_acceptEvent, m_acceptEvent ? FD_ACCEPT : 0) != 0)
    throw WinApiError(Text(u"StrellSocketListener: WSAEventSelect() failed", u"WSAEventSelect() in ListeningSocket::SetAcceptEvent()"),
                      static_cast<DWORD>(WSAGetLastError()));
}

bool ListeningSocket::Accept(SOCKET& accepted, NetAddress& peer) {
  if (m_socket == INVALID_SOCKET) return false;
  // The reset must come before accept(): that call re-arms FD_ACCEPT and signals the event again
  // if more connections wait, and a later reset would erase that signal. An external event is left
  // for its owner to reset.
  if (!m_externalEvent && m_acceptEvent) ResetEvent(m_acceptEvent);
  SOCKADDR_STORAGE ss;
  int length = sizeof ss;
  const SOCKET s = accept(m_socket, reinterpret_cast<SOCKADDR*>(&ss), &length);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    // A connection that the peer dropped while it was queued is no fault of the listener, so it
    // counts as nothing accepted rather than as an error.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAECONNABORTED) return false;
    throw WinApiError(Text(u"StrellSocketListener: Error accepting new connection", u"accept() in ListeningSocket::Accept()"),
                      static_cast<DWORD>(err));
  }
  // Until the function returns true the new socket belongs to it, so a failed address conversion
  // has to close it.
  try {
    peer.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&ss));
  } catch (...) {
    CloseSocket(s);
    throw;
  }
  accepted = s;
  return true;
}

// Asks the socket itself, so a start with port 0 yields the port the system picked. On failure it
// throws in component mode and otherwise returns a cleared address. The reference points at a
// member that the next call or Reset() overwrites.
const NetAddress& ListeningSocket::GetBindAddress() {
  SOCKADDR_STORAGE ss;
  int length = sizeof ss;
  if (m_socket == INVALID_SOCKET || getsockname(m_socket, reinterpret_cast<SOCKADDR*>(&ss), &length) != 0) {
    if (m_componentMode)
      throw WinApiError(u"StrellSocketListener: Failed to retrieve bind address", static_cast<DWORD>(WSAGetLastError()));
    m_boundAddress.Clear();
    return m_boundAddress;
  }
  m_boundAddress.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&ss));
  return m_boundAddress;
}

StrellSocketListener::StrellSocketListener() : m_in(this), m_outPort(this), m_outAccepted(this) {}

void StrellSocketListener::Run() {
  try {
    Body();
  } catch (SystemError& x) {
    // Keeps the error class, code and operation of a system error. An Exit thrown in Body() passes
    // unchanged, and other WExceptions become class Strell with code 0.
    throw Exit(static_cast<ErrCls>(x.GetErrCls()), x.GetCode(), x.GetOperation());
  } catch (Exit&) {
    throw;
  } catch (WException& x) {
    throw Exit(ErrCls::Strell, 0, x.GetDescription());
  }
}

void StrellSocketListener::Body() {
  StrellCtlST* ctl = GetController();
  ListeningSocket listening(true);
  RefPtr<QtListen> request;
  {
    InPort* p = &m_in;
    while (!request) request = ctl->WaitQuantum(&p, 1).DynCast<QtListen>();
  }
  NetAddress address;
  address.FromText(request->m_intf ? request->m_intf->AsSeq() : SeqPtr<WCHAR>(), request->m_port);
  const uint32_t provider = static_cast<uint32_t>(request->m_socketProvider);
  const uint32_t exclusivity = static_cast<uint32_t>(request->m_listenExclusivity);
  if (request->m_portRangeFirst == 0 && request->m_portRangeLast == 0) {
    listening.StartListening(address, provider, exclusivity);
  } else {
    // A missing end of the range is filled in: first 5000 with last 0 gives 5000 to 65535, and
    // first 0 with last 6000 gives 1 to 6000. Giving the ends in reverse order asks for a downward
    // search.
    uint32_t low = request->m_portRangeFirst ? request->m_portRangeFirst : 1;
    uint32_t high = request->m_portRangeLast ? request->m_portRangeLast : 65535;
    const bool down = high < low;
    if (down) std::swap(low, high);
    const uint32_t count = high - low + 1;
    uint32_t port;
    if (address.m_port != 0) {
      // A requested port is the starting point, pulled into the range: with 5000 to 5010, port 80
      // starts at 5000 and port 9000 at 5010.
      port = std::min(std::max(address.m_port, low), high);
    } else if (low == high) {
      port = low;
    } else {
      NoCrtRandom random(0);
      uint32_t r = 0;
      OpCx cx;
      if (!random.Ok()) throw WinApiError(u"CryptAcquireContext()", random.Error());
      if (!NoCrtRandom::GenRandom(&r, sizeof r, cx)) throw WinApiError(u"CryptGenRandom()", GetLastError() ? GetLastError() : 6);
      // The remainder is below count, so the start stays in range: low 5000, high 5010 gives count
      // 11, and r = 25 gives port 5003.
      port = low + r % count;
    }
    // Each port is tried at most once, wrapping at the end of the range. For 5000 to 5002 starting
    // at 5001 the order is 5001, 5002, 5000, and the third failure is thrown on.
    for (uint32_t attempt = 1;; ++attempt) {
      address.m_port = port;
      try {
        listening.StartListening(address, provider, exclusivity);
        break;
      } catch (SystemError& x) {
        // Only a port that is taken or denied is worth passing over; another error would not be
        // cured by a different port.
        if ((x.GetCode() != WSAEACCES && x.GetCode() != WSAEADDRINUSE) || attempt >= count) throw;
      }
      if (down)
        port = port == low ? high : port - 1;
      else
        port = port == high ? low : port + 1;
      // A long search goes through the controller after every 50 failed attempts instead of trying
      // the whole range in one stretch.
      if (attempt % 50 == 0) {
        ctl->SetHaveWork();
        ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
      }
    }
  }
  if (ctl->IsLinked(static_cast<const OutPort*>(&m_outPort))) {
    RefPtr<QtListenPort> bound(new QtListenPort);
    bound->m_port = NumCast<uint16_t>(listening.GetBindAddress().m_port);
    PutQuantum(m_outPort, bound);
  }
  const bool noDelay = request->m_tcpNoDelay;
  // A limit of 0 means unlimited: the test at the end of the loop then never reaches the
  // decrement, so the counter cannot wrap. A limit of 3 returns after the third connection, and
  // the listener's destructor closes the socket.
  uint32_t remaining = request->m_limit;
  request.Reset();
  address.Clear();
  for (;;) {
    ctl->AddWaitObject(listening.AcceptEvent(), SeqPtr<WCHAR>(), 0);
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
    SOCKET s = INVALID_SOCKET;
    NetAddress peer;
    // One signal can stand for several connections, so the queue is drained before the next wait.
    while (listening.Accept(s, peer)) {
      RefPtr<QtSocket> socket = QtSocket::Create(s);
      RefPtr<QtStr> host(new QtStr(peer.ToText()));
      if (noDelay) {
        const char on = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, 1) != 0)
          throw Exit(ErrCls::WinApi, static_cast<uint64_t>(WSAGetLastError()), u"StrellSocketListener: Error setting TCP_NODELAY");
      }
      PutQuantum(m_outAccepted, RefPtr<QtAccepted>(new QtAccepted(socket, host, NumCast<uint16_t>(peer.m_port))));
      if (remaining != 0 && --remaining == 0) return;
    }
  }
}
