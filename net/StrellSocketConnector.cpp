/*
 * Turns one connect request into a connected TCP socket, trying the candidate addresses one after
 * the other. Run takes the request, reads the optional interface list, and builds the candidate
 * list from a literal address or, for a name, through Resolve and a child component. For an
 * address it creates a socket, binds it if needed, and connects without blocking while the
 * controller keeps running. The first success sends the socket out and ends the component. A
 * failed connect before the last address becomes a status text, and one on the last address ends
 * the component with an error.
 */
#include "net/StrellSocketConnector.h"

#include <cstdio>
#include <cstring>

#include "base/NumCast.h"
#include "base/WException.h"
#include "framework/QtOutPort.h"
#include "framework/QtVect.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtTrigger.h"
#include "net/SocketCreation.h"
#include "net/StrellTaskDispatcher.h"
#include "platform/Event.h"
#include "platform/Wait.h"

namespace {

[[noreturn]] void Fail(ErrCls cls, uint64_t code, SeqPtr<WCHAR> text) { throw StrellComponent::Exit(cls, code, text); }
[[noreturn]] void Fail(SeqPtr<WCHAR> text) { Fail(ErrCls::Strell, 0, text); }

// The buffer has room to spare: the largest 64-bit value has 20 digits, plus the terminator.
void AppendNum(ncwstring& out, uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
  for (const char* p = buf; *p; ++p) out.push_back(static_cast<WCHAR>(*p));
}

bool IsBlank(WCHAR c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

StrellSocketConnector::StrellSocketConnector()
    : m_in(this), m_outStatus(this), m_outSocket(this), m_outBindAck(this), m_outConnected(this) {}

bool StrellSocketConnector::ParseInterfaceList(SeqPtr<WCHAR> list, NetAddress& v4, NetAddress& v6,
                                               uint8_t& preferred) {
  bool found = false;
  uint64_t start = 0;
  // Running one step past the end lets the end of the text close the last entry as a separator
  // would.
  for (uint64_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',' && list[i] != ';') continue;
    uint64_t a = start, b = i;
    start = i + 1;
    while (a < b && IsBlank(list[a])) ++a;
    while (b > a && IsBlank(list[b - 1])) --b;
    if (a == b) continue;
    NetAddress entry;
    entry.FromText(SeqPtr<WCHAR>(list.data() + a, b - a), 0);
    if (entry.m_kind == NetAddress::kIpv4 && v4.m_kind == NetAddress::kNone) {
      v4 = entry;
    } else if (entry.m_kind == NetAddress::kIpv6 && v6.m_kind == NetAddress::kNone) {
      v6 = entry;
    } else {
      // Lands here for text that is not an IP address and for a further address of a family
      // already filled; both are ignored without an error.
      continue;
    }
    if (!found) preferred = entry.m_kind == NetAddress::kIpv4 ? 1 : 2;
    found = true;
  }
  return found;
}

// Appends the addresses of the request's host name to the list, in the order in which Run should
// try them. It blocks in the controller until the lookup child answers, and leaves by exception
// when no usable address remains.
void StrellSocketConnector::Resolve(const QtConnect& request, ncvector<AddressInfo>& list) {
  StrellCtlST* ctl = GetController();
  AutoInPort<QtVectS<QtBytes>> resultIn(this);
  AutoInPort<QtError> errorIn(this);
  auto* child = new StrellTaskDispatcher<TaskGetHostByName>;
  StrellLinks links;
  links.Add(&child->m_out, &resultIn);
  links.Add(&child->m_errOut, &errorIn);
  // Errors sent by the lookup and the exit of the child itself share one port, so the wait below
  // ends in either case.
  links.Add(&child->GetErrorOutPort(), &errorIn);
  ctl->AddComponent(OwnPtr<StrellComponent>(child), u"taskDispatcher", links, ComponentRole::Dependent);
  ctl->Deliver(&child->m_in, RefPtr<Quantum>(const_cast<QtStr*>(request.m_host.Get())));
  InPort* ins[2] = {&resultIn, &errorIn};
  RefPtr<Quantum> answer = ctl->WaitQuantum(ins, 2);
  // The child's error is passed on as it is, which keeps its class, code and text.
  if (RefPtr<QtError> error = answer.DynCast<QtError>()) throw RelayedExit{error};
  RefPtr<QtVectS<QtBytes>> items = answer.DynCast<QtVectS<QtBytes>>();
  if (!items || items->Size() == 0) Fail(u"StrellSocketConnector: No IP address found for the destination DNS name");
  ncvector<AddressInfo> v4, v6, all;
  bool anyValid = false;
  for (uint64_t i = 0; i < items->Size(); ++i) {
    const SeqPtr<unsigned char> b = items->At(i)->GetData();
    NetAddress a;
    // Entries that are not IPv4 or IPv6 are skipped. anyValid records that at least one was
    // readable, which separates "unsupported types" from "ruled out by the interface" below.
    if (!a.FromLookupBytes(b.data(), b.size())) continue;
    anyValid = true;
    a.m_port = request.m_port;
    // With interfaces given, an address is usable only if there is an interface of its family.
    // Loopback addresses are exempt from this test.
    if (m_intfGiven && !a.IsLoopback()) {
      const NetAddress& intf = a.m_kind == NetAddress::kIpv4 ? m_intf4 : m_intf6;
      if (intf.m_kind == NetAddress::kNone) continue;
    }
    AddressInfo info{a};
    (a.m_kind == NetAddress::kIpv4 ? v4 : v6).push_back(info);
    all.push_back(info);
  }
  if (!anyValid)
    Fail(u"StrellSocketConnector: The destination DNS name resolves only to unsupported address types (not IPv4 or 6)");
  if (all.empty()) {
    // All readable addresses were ruled out by the interface test. If an IPv6 interface exists,
    // IPv6 addresses would have passed, so those dropped must have been IPv4; otherwise it is the
    // other way round.
    if (m_intf6.m_kind != NetAddress::kNone)
      Fail(u"StrellSocketConnector: Cannot connect to a resolved IPv4 address from an IPv6 interface");
    Fail(u"StrellSocketConnector: Cannot connect to a resolved IPv6 address from an IPv4 interface");
  }
  // Groups by family but keeps the lookup order within each group. With answers A (IPv4), B
  // (IPv6), C (IPv4), a preference of 2 gives B, A, C and a preference of 1 gives A, C, B. Other
  // values leave the lookup order as it is.
  if (m_preferred == 1 || m_preferred == 2) {
    const ncvector<AddressInfo>& first = m_preferred == 1 ? v4 : v6;
    const ncvector<AddressInfo>& second = m_preferred == 1 ? v6 : v4;
    for (uint64_t i = 0; i < first.size(); ++i) list.push_back(first[i]);
    for (uint64_t i = 0; i < second.size(); ++i) list.push_back(second[i]);
  } else {
    for (uint64_t i = 0; i < all.size(); ++i) list.push_back(all[i]);
  }
}

void StrellSocketConnector::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtConnect> request;
  {
    InPort* p = &m_in;
    while (!request) request = ctl->WaitQuantum(&p, 1).DynCast<QtConnect>();
  }
  // Manual reset matters: the event must stay signalled from the controller's wait through the
  // check after it, until WSAEnumNetworkEvents resets it. One event serves all attempts.
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_event) Fail(ErrCls::WinApi, GetLastError(), u"StrellSocketConnector: Error creating connect event");
  struct EventCloser {
    HANDLE& h;
    ~EventCloser() {
      // CloseHandle may change the thread's last error, so it is saved and put back for code that
      // reads it after the unwinding.
      const DWORD last = GetLastError();
      CloseHandle(h);
      h = nullptr;
      SetLastError(last);
    }
  } closer{m_event};

  // Must precede the parsing, which overwrites the preference only when the list holds a usable
  // address.
  m_preferred = request->m_preferredIPversion;
  if (request->m_intfList)
    m_intfGiven = ParseInterfaceList(request->m_intfList->AsSeq(), m_intf4, m_intf6, m_preferred);

  NetAddress target;
  const SeqPtr<WCHAR> host = request->m_host ? request->m_host->AsSeq() : SeqPtr<WCHAR>();
  target.FromText(host, request->m_port);
  ncvector<AddressInfo> list;
  if (target.m_kind == NetAddress::kIpv4 || target.m_kind == NetAddress::kIpv6) {
    // A literal address has no alternative to fall back on, so a family mismatch with the
    // interfaces ends the component here instead of skipping the address as Resolve does.
    if (m_intfGiven && !target.IsLoopback()) {
      if (target.m_kind == NetAddress::kIpv4 && m_intf4.m_kind == NetAddress::kNone)
        Fail(u"StrellSocketConnector: Cannot connect to an IPv4 address from the specified IPv6 interface");
      if (target.m_kind == NetAddress::kIpv6 && m_intf6.m_kind == NetAddress::kNone)
        Fail(u"StrellSocketConnector: Cannot connect to an IPv6 address from the specified IPv4 interface");
    }
    list.push_back(AddressInfo{target});
  } else if (target.m_kind == NetAddress::kName) {
    Resolve(*request.Get(), list);
  } else {
    Fail(u"StrellSocketConnector: Invalid connect-to address type");
  }
  const bool isName = target.m_kind == NetAddress::kName;

  // The text of a failed attempt: what was asked for and what was tried.
  auto attemptText = [&](uint64_t failed, bool last) {
    ncwstring text(u"StrellSocketConnector: Could not connect to ");
    if (isName) {
      text.append(host);
      text.append(u", port ");
      AppendNum(text, request->m_port);
      // Only the final text for a name with several addresses lists them all; an earlier failure
      // names just the address that failed.
      if (last && list.size() > 1) {
        text.append(u". Attempted addresses: ");
        for (uint64_t i = 0; i < list.size(); ++i) {
          if (i) text.append(u", ");
          text.append(list[i].m_address.IpToText());
        }
      } else {
        text.append(u". Attempted address: ");
        text.append(list[failed].m_address.IpToText());
      }
    } else {
      text.append(list[failed].m_address.IpToText());
      text.append(u", port ");
      AppendNum(text, request->m_port);
    }
    return text;
  };

  bool noAttemptYet = true;
  for (uint64_t pos = 0; pos < list.size(); ++pos) {
    const NetAddress& address = list[pos].m_address;
    if (address.m_kind != NetAddress::kIpv4 && address.m_kind != NetAddress::kIpv6)
      Fail(u"StrellSocketConnector: Unexpected target address type in STATE_RESOLVED");
    RefPtr<QtSocket> socket;
    try {
      socket = QtSocket::Create(address.m_kind == NetAddress::kIpv4 ? CreateTcpSocketV4(static_cast<uint32_t>(request->m_socketProvider))
                                                                    : CreateTcpSocketV6(static_cast<uint32_t>(request->m_socketProvider)));
    } catch (SystemError& x) {
      // A family the system cannot create sockets for should not spoil the others, so the next
      // address is tried, without a status text. Only a failure on the last address ends the
      // component.
      if (pos + 1 < list.size()) continue;
      Fail(static_cast<ErrCls>(x.GetErrCls()), x.GetCode(),
           noAttemptYet ? u"StrellSocketConnector: Error creating socket for any of the available IPv4/6 addresses"
                        : u"StrellSocketConnector: Previous connection attempt(s) failed and no socket could be "
                          u"created for any of the remaining IPv4/6 addresses");
    }
    const SOCKET s = socket->Get();
    if (request->m_tcpNoDelay) {
      const char on = 1;
      if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, 1) != 0)
        Fail(ErrCls::WinApi, static_cast<uint64_t>(WSAGetLastError()), u"StrellSocketConnector: Error setting TCP_NODELAY");
    }
    // Binding is needed for a chosen interface, but also when someone wants the bind
    // acknowledgement: the local address and port have to exist before connect. Without an
    // interface the unspecified address of the target's family is used.
    const bool ackLinked = ctl->IsLinked(static_cast<const OutPort*>(&m_outBindAck));
    if (m_intfGiven || ackLinked) {
      const bool v4 = address.m_kind == NetAddress::kIpv4;
      NetAddress bindTo;
      if (!m_intfGiven) {
        if (v4) {
          bindTo.FromIpv4(0);
        } else {
          Ipv6Address zero{};
          bindTo.FromIpv6(zero);
        }
      } else {
        bindTo = v4 ? m_intf4 : m_intf6;
        // A socket bound to an outside interface's address cannot be relied on to reach a loopback
        // target, so the bind address becomes the loopback address of the same family. An
        // unspecified address already covers loopback and is kept.
        if (address.IsLoopback() && !bindTo.IsUnspecified() && !bindTo.IsLoopback()) bindTo.SetLocalHost(address.m_kind);
      }
      SOCKADDR_STORAGE ss;
      int length = sizeof ss;
      if (!bindTo.GetSockAddr(&ss, &length))
        Fail(v4 ? u"StrellSocketConnector: Error converting IPv4 interface" : u"StrellSocketConnector: Error converting IPv6 interface");
      if (bind(s, reinterpret_cast<const SOCKADDR*>(&ss), length) != 0) {
        ncwstring text(v4 ? u"StrellSocketConnector: Error binding IPv4 socket" : u"StrellSocketConnector: Error binding IPv6 socket");
        if (m_intfGiven) text.append(u" to the desired interface");
        Fail(ErrCls::WinApi, static_cast<uint64_t>(WSAGetLastError()), text.AsSeq());
      }
      if (ackLinked) {
        AutoInPort<QtTrigger> triggerIn(this);
        // A reply port made for this attempt travels inside the acknowledgement. The receiver
        // learns the local address and port, and connecting is held back until it sends a
        // QtTrigger through that port.
        RefPtr<QtOutPort<QtTrigger>> reply(new QtOutPort<QtTrigger>);
        StrellLinks links;
        links.Add(reply.Get(), &triggerIn);
        ctl->AddLinks(links);
        SOCKADDR_STORAGE bound;
        int boundLength = sizeof bound;
        if (getsockname(s, reinterpret_cast<SOCKADDR*>(&bound), &boundLength) != 0)
          Fail(ErrCls::WinApi, static_cast<uint64_t>(WSAGetLastError()), u"StrellSocketConnector: Could not retrieve bind address");
        NetAddress local;
        local.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&bound));
        RefPtr<QtBindAck> ack(new QtBindAck);
        ack->m_host = RefPtrConst<QtStr>(new QtStr(local.ToText()));
        ack->m_port = NumCast<uint16_t>(local.m_port);
        ack->m_outAck = reply;
        PutQuantum(m_outBindAck, ack);
        // Quanta other than QtTrigger are dropped and the wait goes on. An abandoned wait counts
        // as consent: the attempt continues with connect.
        try {
          InPort* p = &triggerIn;
          while (!ctl->WaitQuantum(&p, 1).DynCast<QtTrigger>()) {
          }
        } catch (WaitAbandoned&) {
        }
      }
    }
    // This also switches the socket to non-blocking mode, so connect below returns WSAEWOULDBLOCK
    // at once and the result arrives through the event.
    if (WSAEventSelect(s, m_event, FD_CONNECT) != 0)
      Fail(ErrCls::WinApi, static_cast<uint64_t>(WSAGetLastError()), u"StrellSocketConnector: WSAEventSelect() failed");
    SOCKADDR_STORAGE ss;
    int length = sizeof ss;
    if (!address.GetSockAddr(&ss, &length)) Fail(u"StrellSocketConnector: Error converting target address");
    int error = 0;
    if (connect(s, reinterpret_cast<const SOCKADDR*>(&ss), length) != 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        // The controller's wait may return for other reasons, so the event is checked with a zero
        // timeout and the wait object is added again before another round.
        do {
          ctl->AddWaitObject(m_event, SeqPtr<WCHAR>(), 0);
          ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
        } while (WaitForSingleObject(m_event, 0) != WAIT_OBJECT_0);
        WSANETWORKEVENTS events;
        std::memset(&events, 0, sizeof events);
        // Besides fetching the result, this call resets the event, so that the next address does
        // not start with a stale signal.
        if (WSAEnumNetworkEvents(s, m_event, &events) != 0 || !(events.lNetworkEvents & FD_CONNECT))
          Fail(u"StrellSocketConnector: Connect event signaled but WSAEnumNetworkEvents() did not report it");
        // Zero here means connected; otherwise it is the error code of the attempt, handled like
        // an immediate failure of connect.
        error = events.iErrorCode[FD_CONNECT_BIT];
      }
    }
    if (error == 0) {
      // The socket goes out before the QtConnected notice, and the notice is built only if that
      // port is linked.
      PutQuantum(m_outSocket, socket);
      if (ctl->IsLinked(static_cast<const OutPort*>(&m_outConnected))) {
        RefPtr<QtConnected> connected(
            new QtConnected(socket, RefPtr<QtStr>(new QtStr(address.IpToText())), NumCast<uint16_t>(address.m_port)));
        PutQuantum(m_outConnected, connected);
      }
      return;
    }
    const bool last = pos + 1 >= list.size();
    ncwstring text = attemptText(pos, last);
    // The error of the last address becomes the component's exit code; the codes of earlier ones
    // appear only in their status texts.
    if (last) Fail(ErrCls::WinApi, static_cast<uint64_t>(error), text.AsSeq());
    text.append(u". Result: ");
    text.append(WinApiError(u"connect()", static_cast<DWORD>(error)).GetDescription());
    PutQuantum(m_outStatus, RefPtr<QtStr>(new QtStr(text)));
    // From now on a socket creation failure on the last address is worded as following earlier
    // failed connection attempts.
    noAttemptYet = false;
  }
}
