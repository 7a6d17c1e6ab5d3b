/*
 * Connects to a target directly or through a SOCKS4, SOCKS5 or HTTP CONNECT proxy, then takes
 * itself out of the data path. Run() is a state machine over m_state: a connector child opens the
 * socket, requests go out through the writer child, and replies come back through the reader child
 * into m_received, where the parsers share the position m_readPos. A refusal that leaves another
 * target address to try leads to a new proxy connection in Rebuild(). Success ends in Succeed(),
 * which passes on leftover data and joins the outer ports to the children's.
 */
#include "net/StrellProxyConnector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/NumCast.h"
#include "base/OpCx.h"
#include "base/TextConv.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/TextSanitizer.h"
#include "framework/quanta/QtWithheldBytes.h"
#include "net/StrellSocketConnector.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "net/StrellTaskDispatcher.h"

namespace {

// Throws, and is marked noreturn so that callers can end a branch with it without a return.
[[noreturn]] void Fail(ErrCls cls, uint64_t code, SeqPtr<WCHAR> text) { throw StrellComponent::Exit(cls, code, text); }
[[noreturn]] void Fail(uint64_t code, SeqPtr<WCHAR> text) { Fail(ErrCls::Strell, code, text); }

constexpr uint64_t kUnexpected = 0, kPrematureEod = 3, kNotImpl = 4, kProtocolErr = 5, kInvalidInput = 6;

void AppendNum(ncwstring& out, uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
  for (const char* p = buf; *p; ++p) out.push_back(static_cast<WCHAR>(*p));
}

ncwstring WithNum(SeqPtr<WCHAR> head, uint64_t n, SeqPtr<WCHAR> tail = SeqPtr<WCHAR>()) {
  ncwstring t(head);
  AppendNum(t, n);
  t.append(tail);
  return t;
}

// Keeps the low eight bits only, so a length has to be checked against 255 beforehand.
void Put8(datavect<unsigned char>& v, unsigned b) {
  const unsigned char c = static_cast<unsigned char>(b);
  v.append(&c, 1);
}
// High byte first, as the SOCKS messages want it: port 443 becomes 0x01, 0xBB.
void Put16(datavect<unsigned char>& v, unsigned n) {
  Put8(v, n >> 8);
  Put8(v, n & 0xFF);
}
void PutRaw(datavect<unsigned char>& v, const void* p, uint64_t n) {
  if (n) v.append(static_cast<const unsigned char*>(p), n);
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends to out without clearing it, which lets HttpRequest() write straight into its header
// line. Bytes past the end count as zero and their characters become '=': "ab" is taken as
// 0x616200 and gives "YWI=". An empty input adds nothing.
void Base64Encode(const unsigned char* p, uint64_t n, basic_ncstring<char>& out) {
  for (uint64_t i = 0; i < n; i += 3) {
    const uint32_t b0 = p[i], b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kBase64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kBase64[v & 63] : '=');
  }
}

}  // namespace

StrellProxyConnector::StrellProxyConnector() : StrellProxyConnector(false) {}

StrellProxyConnector::StrellProxyConnector(bool largeWriterSends)
    : m_inConnectProxy(this),
      m_inData(this),
      m_inEof(this),
      m_inAbort(this),
      m_inError(this, QuantaStore::kDropAll),
      m_inReaderBandwidth(this),
      m_inWriterBandwidth(this),
      m_outConnected(this),
      m_outStatus(this),
      m_outSuccess(this),
      m_outData(this),
      m_outEof(this),
      m_outDataRate(this),
      m_outReaderBytesCount(this),
      m_outWriterBytesCount(this),
      m_outReaderExit(this),
      m_outWriterExit(this),
      m_inConnectorStatus(this),
      m_inConnectorExit(this),
      m_inLookupError(this),
      m_inDispatcherExit(this),
      m_inReaderExit(this),
      m_inWriterExit(this),
      m_inConnected(this),
      m_inLookupResult(this),
      m_inReaderData(this),
      m_inReaderEof(this),
      m_inWriterDataRate(this, QuantaStore::kKeepNewest),
      m_inWriterBytesCount(this, QuantaStore::kKeepNewest),
      m_inReaderBytesCount(this, QuantaStore::kKeepNewest),
      m_outConnect(this),
      m_outLookup(this),
      m_outReaderSocket(this),
      m_outWriterSocket(this),
      m_outWriterData(this),
      m_outWriterEof(this),
      m_outWriterAbort(this),
      m_outWriterError(this),
      m_outWriterBandwidth(this),
      m_outReaderBandwidth(this) {
  // Raises the limit to at least 0x8000 (32768) bytes; a larger preset stays.
  if (largeWriterSends) m_writerLargestSend = std::max<uint64_t>(m_writerLargestSend, 0x8000);
}

// Rebuild() calls this again for each retry, after it has cut the ports to the old children.
// Ownership of a child passes to the controller in AddComponent(), and the plain pointers serve
// only for linking.
void StrellProxyConnector::SetUpChildren() {
  StrellCtlST* ctl = GetController();
  {
    auto* c = new StrellSocketConnector;
    StrellLinks links;
    links.Add(&m_outConnect, &c->m_in);
    links.Add(&c->m_outStatus, &m_inConnectorStatus);
    links.Add(&c->m_outConnected, &m_inConnected);
    links.Add(&c->GetErrorOutPort(), &m_inConnectorExit);
    ctl->AddComponent(OwnPtr<StrellComponent>(c), u"connector", links, ComponentRole::Dependent);
  }
  // A linked m_outLookup means that a dispatcher is there already. Rebuild() leaves that link
  // alone, so a retry adds no second one.
  if (!ctl->IsLinked(static_cast<const OutPort*>(&m_outLookup))) {
    auto* d = new StrellTaskDispatcher<TaskGetHostByName>;
    StrellLinks links;
    links.Add(&m_outLookup, &d->m_in);
    links.Add(&d->m_out, &m_inLookupResult);
    links.Add(&d->m_errOut, &m_inLookupError);
    links.Add(&d->GetErrorOutPort(), &m_inDispatcherExit);
    ctl->AddComponent(OwnPtr<StrellComponent>(d), u"taskDispatcher", links, ComponentRole::Dependent);
  }
  // Declared outside the block below because the reader's error port is linked to w->m_errorIn
  // further down, after the controller has taken ownership of the writer.
  auto* w = new StrellSocketWriter(m_writerSendSize, m_writerLargestSend);
  w->SetOrphanMode(m_writerOrphanMode);
  {
    StrellLinks links;
    links.Add(&m_outWriterSocket, &w->m_socketIn);
    links.Add(&m_outWriterData, &w->m_dataIn);
    links.Add(&m_outWriterEof, &w->m_eofIn);
    links.Add(&m_outWriterAbort, &w->m_abortIn);
    links.Add(&m_outWriterBandwidth, &w->m_bandwidthIn);
    links.Add(&m_outWriterError, &w->m_errorIn);
    links.Add(&w->m_rateOut, &m_inWriterDataRate);
    links.Add(&w->m_countOut, &m_inWriterBytesCount);
    links.Add(&w->GetErrorOutPort(), &m_inWriterExit);
    ctl->AddComponent(OwnPtr<StrellComponent>(w), u"writer", links, ComponentRole::Dependent);
  }
  auto* r = new StrellSocketReader(m_readerReceiveSize);
  r->SetOrphanMode(m_readerOrphanMode);
  {
    StrellLinks links;
    links.Add(&m_outReaderSocket, &r->m_socketIn);
    links.Add(&m_outReaderBandwidth, &r->m_bandwidthIn);
    links.Add(&r->m_dataOut, &m_inReaderData);
    links.Add(&r->m_eofOut, &m_inReaderEof);
    links.Add(&r->m_countOut, &m_inReaderBytesCount);
    links.Add(&r->GetErrorOutPort(), &m_inReaderExit);
    links.Add(&r->GetErrorOutPort(), &w->m_errorIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(r), u"reader", links, ComponentRole::Dependent);
  }
}

// Drains the queue, so when several requests are waiting, the last one with a target wins. If that
// one has no host, m_state stays at STATE_WAITREQUEST and Run() waits for another.
void StrellProxyConnector::TakeRequests() {
  StrellCtlST* ctl = GetController();
  InPort* p = &m_inConnectProxy;
  while (RefPtr<Quantum> q = ctl->GetQuantum(&p, 1)) {
    RefPtr<QtConnectProxy> r = q.DynCast<QtConnectProxy>();
    if (!r || !r->m_connect) continue;  // no target: nothing to connect to
    const QtConnect& c = *r->m_connect.Get();
    m_socketProvider = static_cast<uint32_t>(c.m_socketProvider);
    m_host = c.m_host;
    m_port = c.m_port;
    m_preferredIPversion = c.m_preferredIPversion;
    m_intfList = c.m_intfList;
    m_proxyType = static_cast<uint32_t>(r->m_proxyType);
    m_resolveLocally = r->m_resolveLocally;
    if (m_proxyType != 0) {
      m_proxyHost = r->m_proxyHost;
      m_proxyPort = r->m_proxyPort;
      m_proxyUser = r->m_proxyUser;
      m_proxyPass = r->m_proxyPass;
      // Without a user name or with an empty password, the proxy is addressed without credentials.
      m_useAuth = m_proxyUser && m_proxyPass && !m_proxyPass->Empty();
    }
  }
  if (m_host) SendConnect(m_proxyType != 0);
}

void StrellProxyConnector::SendConnect(bool toProxy) {
  RefPtr<QtConnect> c(new QtConnect);
  c->m_socketProvider = static_cast<SocketProvider>(m_socketProvider);
  c->m_preferredIPversion = m_preferredIPversion;
  c->m_intfList = m_intfList;
  c->m_host = toProxy ? m_proxyHost : m_host;
  c->m_port = toProxy ? m_proxyPort : m_port;
  PutQuantum(m_outConnect, c);
  m_state = STATE_CONNECTING;
}

// Decides what the proxy will be asked for: an IP address when the host is a literal or is
// resolved here, otherwise the name itself.
void StrellProxyConnector::ChooseTarget() {
  // Addresses are present already only on a retry. m_nextAddress then points at the next one to
  // try and must not be reset.
  if (!m_addresses.empty()) {
    m_state = STATE_SENDREQUEST;
    return;
  }
  const SeqPtr<WCHAR> host = m_host ? m_host->AsSeq() : SeqPtr<WCHAR>();
  m_targetAddress.FromText(host, m_port);
  if (m_targetAddress.m_kind == NetAddress::kNone) Fail(kUnexpected, u"StrellProxyConnector: Could not interpret target address");
  if (m_targetAddress.m_kind != NetAddress::kName) {
    m_addresses.push_back(AddressInfo{m_targetAddress});
    m_nextAddress = 0;
    m_state = STATE_SENDREQUEST;
  } else if (m_resolveLocally) {
    PutQuantum(m_outLookup, RefPtr<QtStr>(const_cast<QtStr*>(m_host.Get())));
    m_state = STATE_RESOLVING;
  } else {
    m_nameToProxy = true;
    m_state = STATE_SENDREQUEST;
  }
}

// Leaves the state at STATE_RESOLVING until an answer or an error has arrived. An empty answer
// ends the component, whereas a lookup error falls back to letting the proxy resolve the name.
void StrellProxyConnector::TakeLookupAnswer() {
  StrellCtlST* ctl = GetController();
  InPort* p = &m_inLookupResult;
  if (RefPtr<QtVectS<QtBytes>> items = ctl->GetQuantum(&p, 1).DynCast<QtVectS<QtBytes>>()) {
    if (items->Size() == 0) Fail(kUnexpected, u"StrellProxyConnector: No IP address found for the destination DNS name");
    ncvector<AddressInfo> second;
    for (uint64_t i = 0; i < items->Size(); ++i) {
      const SeqPtr<unsigned char> b = items->At(i)->GetData();
      NetAddress a;
      if (!a.FromLookupBytes(b.data(), b.size())) continue;
      a.m_port = m_port;
      // True for the preferred family: IPv4 when m_preferredIPversion is 1, IPv6 for any other
      // value. The other family is appended afterwards in its own order, so with 1 the answer v6a,
      // v4a, v4b is tried as v4a, v4b, v6a.
      const bool first = (m_preferredIPversion == 1) == (a.m_kind == NetAddress::kIpv4);
      (first ? m_addresses : second).push_back(AddressInfo{a});
    }
    for (uint64_t i = 0; i < second.size(); ++i) m_addresses.push_back(second[i]);
    if (m_addresses.empty())
      Fail(kUnexpected,
           u"StrellProxyConnector: The destination DNS name resolves only to unsupported address types (not IPv4 or 6)");
    m_nextAddress = 0;
    m_state = STATE_SENDREQUEST;
    return;
  }
  if (m_inLookupError.Size()) {
    // The lookup failed here: the proxy is asked to resolve the name.
    m_inLookupError.Clear();
    m_nameToProxy = true;
    m_state = STATE_SENDREQUEST;
  }
}

void StrellProxyConnector::Send(RefPtr<QtBytes> message) { PutQuantum(m_outWriterData, message); }

// Has to run before a request is built, since TargetBytes(), the refusal texts and the success
// quantum read m_targetText.
void StrellProxyConnector::SetTargetText() {
  m_targetText = m_nameToProxy ? m_targetAddress.ToText() : m_addresses[m_nextAddress].m_address.IpToText();
}

// Checks the name before it goes into a message with delimiters: a NUL would end the SOCKS4 field
// early, and a blank or line break would split the HTTP request line. Bytes from 0x80 up, as in
// UTF-8 names, pass.
basic_ncstring<char> StrellProxyConnector::TargetBytes() {
  basic_ncstring<char> out = WideToNarrow(m_targetText.AsSeq(), CP_UTF8);
  for (uint64_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c <= 0x20 || c == 0x7F)
      Fail(kInvalidInput, u"StrellProxyConnector: The target host name contains a blank or control character; it is not "
                          u"sent to the proxy");
  }
  if (out.empty()) Fail(kInvalidInput, u"StrellProxyConnector: The target host name is empty");
  return out;
}

// A failure throws with the reasons collected in cx, so callers need not look at the result.
bool StrellProxyConnector::TakePassword(datavect<unsigned char>& plain, SeqPtr<WCHAR> failurePrefix) {
  OpCx cx;
  if (!const_cast<QtCrypt*>(m_proxyPass.Get())->TryGetPlainFromCrypt(plain, cx)) {
    ncwstring text(failurePrefix);
    text.append(cx.Join(u"- ", u"\n"));
    Fail(kUnexpected, text.AsSeq());
  }
  return true;
}

void StrellProxyConnector::SendRequest() {
  switch (m_proxyType) {
    case 1: Socks4Request(); break;
    case 2: Socks5Hello(); break;
    case 3: HttpRequest(); break;
    default: throw UnrecognizedProxyType();
  }
}

// Appends what the reader has delivered to m_received; the parsers advance m_readPos and leave the
// bytes in place. A quantum other than QtBytes is taken as the end of the stream.
void StrellProxyConnector::CollectProxyBytes() {
  StrellCtlST* ctl = GetController();
  InPort* ins[2] = {&m_inReaderData, &m_inReaderEof};
  while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 2)) {
    if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) {
      const SeqPtr<unsigned char> d = b->GetData();
      PutRaw(m_received, d.data(), d.size());
      continue;
    }
    m_eofSeen = true;
    break;
  }
}

// Asks for n unread bytes. On false the caller returns before it consumes anything, so the same
// parser starts again at the same position on the next pass: with 3 of 8 bytes present it waits,
// and it reads all 8 once the other 5 are in. After the end of the stream no more can come, so a
// shortage throws eodText.
bool StrellProxyConnector::Need(uint64_t n, SeqPtr<WCHAR> eodText) {
  if (m_received.size() - m_readPos >= n) return true;
  if (m_eofSeen) Fail(kPrematureEod, eodText);
  return false;
}

// There is no range check here: a Need() or a loop condition must have covered the byte.
uint8_t StrellProxyConnector::Byte() { return m_received[m_readPos++]; }

// Moves on to the next address or ends the component. With three addresses, the first two refusals
// become status texts and retries, and the third throws. A name left to the proxy has no entry in
// m_addresses, so its first refusal is final.
void StrellProxyConnector::Refused(ErrCls cls, uint64_t code, const ncwstring& text) {
  if (m_addresses.empty() || m_nextAddress + 1 >= m_addresses.size()) Fail(cls, code, text.AsSeq());
  ++m_nextAddress;
  PutQuantum(m_outStatus, RefPtr<QtStr>(new QtStr(text)));
  m_state = STATE_RETRY;
}

// --- SOCKS4 ------------------------------------------------------------

void StrellProxyConnector::Socks4Request() {
  if (!m_nameToProxy) {
    // start tells the two failures apart: 0 means the search began at the head of the list and
    // found no IPv4 address at all. For the list v4, v6 a refusal moves the index to 1, and the
    // retry then ends as exhausted.
    const uint64_t start = m_nextAddress;
    while (m_nextAddress < m_addresses.size() && m_addresses[m_nextAddress].m_address.m_kind != NetAddress::kIpv4)
      ++m_nextAddress;
    if (m_nextAddress >= m_addresses.size())
      Fail(kUnexpected, start == 0 ? u"StrellProxyConnector: SOCKS4: no available IPv4 target addresses to connect to"
                                   : u"StrellProxyConnector: SOCKS4: exhausted available IPv4 target addresses without success");
  }
  SetTargetText();
  RefPtr<QtBytes> m(new QtBytes);
  datavect<unsigned char>& v = m->GetWritable();
  Put8(v, 4);
  Put8(v, 1);
  Put16(v, m_port);
  if (m_nameToProxy) {
    const basic_ncstring<char> name = TargetBytes();
    const unsigned char marker[4] = {0, 0, 0, 1};
    PutRaw(v, marker, 4);
    Put8(v, 0);
    PutRaw(v, name.data(), name.size());
    Put8(v, 0);
  } else {
    PutRaw(v, m_addresses[m_nextAddress].m_address.m_bytes.begin(), 4);
    Put8(v, 0);
  }
  Send(m);
  m_state = STATE_SOCKS4_RESPONSE;
}

// The reply has a fixed length of 8 bytes. Its last 6 are not evaluated but have to be skipped,
// because Succeed() passes on whatever lies after m_readPos as data from the target.
void StrellProxyConnector::Socks4Reply() {
  if (!Need(8, u"StrellProxyConnector: end of data while waiting for SOCKS4 response")) return;
  const uint8_t version = Byte();
  if (version != 0) Fail(kNotImpl, WithNum(u"StrellProxyConnector: SOCKS4 reply has unrecognized version (", version, u")").AsSeq());
  const uint8_t code = Byte();
  if (code == 90) {
    m_readPos += 6;
    m_state = STATE_DONE;
    return;
  }
  m_readPos += 6;
  ncwstring text(u"StrellProxyConnector: SOCKS4 request for '");
  text.append(m_targetText);
  text.push_back('\'');
  switch (code) {
    case 91: text.append(u" rejected or failed"); break;
    case 92: text.append(u" rejected because server cannot connect to identd on the client"); break;
    case 93: text.append(u" rejected because the client program and identd report different user-ids"); break;
    default: text.append(u" failed: unrecognized SOCKS4 reply code"); break;
  }
  Refused(ErrCls::Socks4, code, text);
}

// --- SOCKS5 ------------------------------------------------------------

void StrellProxyConnector::Socks5Hello() {
  RefPtr<QtBytes> m(new QtBytes);
  datavect<unsigned char>& v = m->GetWritable();
  Put8(v, 5);
  // With credentials, methods 0 (none) and 2 (user name and password) are both offered as 05 02 00
  // 02, and the proxy chooses. Otherwise the message is 05 01 00.
  if (m_useAuth) {
    Put8(v, 2);
    Put8(v, 0);
    Put8(v, 2);
  } else {
    Put8(v, 1);
    Put8(v, 0);
  }
  Send(m);
  m_state = STATE_SOCKS5_HELLOREPLY;
}

void StrellProxyConnector::Socks5HelloReply() {
  if (!Need(2, u"StrellProxyConnector: end of data while waiting for SOCKS5 hello reply")) return;
  const uint8_t version = Byte();
  if (version != 5) Fail(kNotImpl, WithNum(u"StrellProxyConnector: SOCKS5 reply has unrecognized version (", version, u")").AsSeq());
  const uint8_t method = Byte();
  if (method == 0) {
    m_state = STATE_SOCKS5_CONNECTREQUEST;
    return;
  }
  if (method == 2) {
    if (!m_useAuth)
      Fail(kProtocolErr, u"StrellProxyConnector: Proxy authentication is being used and no proxy password has been specified");
    basic_ncstring<char> user;
    if (!Utf16ToUtf8(m_proxyUser->AsSeq(), user)) Fail(kUnexpected, u"StrellProxyConnector: error converting m_proxyUser to UTF-8");
    datavect<unsigned char> pass;
    TakePassword(pass, u"StrellProxyConnector: proxy password decryption for SOCKS5 failed:\n");
    // A cut name or password would authenticate as somebody else.
    if (user.size() > 255) Fail(kInvalidInput, u"StrellProxyConnector: SOCKS5: the proxy user name is longer than 255 bytes");
    if (pass.size() > 255) Fail(kInvalidInput, u"StrellProxyConnector: SOCKS5: the proxy password is longer than 255 bytes");
    RefPtr<QtBytes> m(new QtWithheldBytes);
    datavect<unsigned char>& v = m->GetWritable();
    // This exchange has a version number of its own, 1 and not 5, which Socks5AuthReply() expects
    // as well. User "ab" with password "xyz" gives 01 02 61 62 03 78 79 7A.
    Put8(v, 1);
    Put8(v, static_cast<unsigned>(user.size()));
    PutRaw(v, user.data(), user.size());
    Put8(v, static_cast<unsigned>(pass.size()));
    PutRaw(v, pass.begin(), pass.size());
    Send(m);
    m_state = STATE_SOCKS5_AUTHREPLY;
    return;
  }
  if (method == 255)
    Fail(kProtocolErr, u"StrellProxyConnector: SOCKS5 method negotiation failed - no matching authentication method");
  Fail(kNotImpl, u"StrellProxyConnector: SOCKS5 method negotiation failed - unrecognized method presented by server");
}

void StrellProxyConnector::Socks5AuthReply() {
  if (!Need(2, u"StrellProxyConnector: end of data while waiting for SOCKS5 authentication reply")) return;
  const uint8_t version = Byte();
  if (version != 1)
    Fail(kNotImpl, WithNum(u"StrellProxyConnector: SOCKS5 authentication reply has unrecognized version (", version, u")").AsSeq());
  const uint8_t status = Byte();
  if (status != 0) Fail(ErrCls::Socks5Auth, status, WithNum(u"StrellProxyConnector: SOCKS5 proxy authentication failed with code ", status).AsSeq());
  m_state = STATE_SOCKS5_CONNECTREQUEST;
}

void StrellProxyConnector::Socks5ConnectRequest() {
  SetTargetText();
  RefPtr<QtBytes> m(new QtBytes);
  datavect<unsigned char>& v = m->GetWritable();
  Put8(v, 5);
  Put8(v, 1);
  Put8(v, 0);
  if (m_nameToProxy) {
    const basic_ncstring<char> name = TargetBytes();
    if (name.size() > 255) Fail(kInvalidInput, u"StrellProxyConnector: SOCKS5: the target host name is longer than 255 bytes");
    Put8(v, 3);
    Put8(v, static_cast<unsigned>(name.size()));
    PutRaw(v, name.data(), name.size());
  } else {
    const NetAddress& a = m_addresses[m_nextAddress].m_address;
    Put8(v, a.m_kind == NetAddress::kIpv4 ? 1 : 4);
    PutRaw(v, a.m_bytes.begin(), a.m_bytes.size());
  }
  Put16(v, m_port);
  Send(m);
  m_state = STATE_SOCKS5_CONNECTREPLY;
}

void StrellProxyConnector::Socks5ConnectReply() {
  // The five bytes are version, code, reserved, address type and the first address byte. For type
  // 3 that last one is the name's length and is read here; for types 1 and 4 it stays unread as
  // part of the address.
  if (!Need(5, u"StrellProxyConnector: end of data while waiting for SOCKS5 connect reply")) return;
  const uint8_t version = Byte();
  if (version != 5)
    Fail(kNotImpl, WithNum(u"StrellProxyConnector: SOCKS5 connect reply has unrecognized version (", version, u")").AsSeq());
  const uint8_t code = Byte();
  if (code == 0) {
    ++m_readPos;  // reserved
    const uint8_t type = Byte();
    m_boundAddress.Clear();
    if (type == 1) {
      m_boundAddress.m_kind = NetAddress::kIpv4;
      m_boundLength = 4;
    } else if (type == 3) {
      m_boundAddress.m_kind = NetAddress::kName;
      m_boundLength = Byte();
    } else if (type == 4) {
      m_boundAddress.m_kind = NetAddress::kIpv6;
      m_boundLength = 16;
    } else {
      Fail(kNotImpl, WithNum(u"StrellProxyConnector: SOCKS5 connect reply has unrecognized address type (", type, u")").AsSeq());
    }
    m_state = STATE_SOCKS5_CONNECTREPLYDATA;
    return;
  }
  m_readPos += 3;
  ncwstring text(u"StrellProxyConnector: SOCKS5 connect request for '");
  text.append(m_targetText);
  text.append(u"' failed: ");
  static const char16_t* const kReasons[] = {u"",
                                             u"General SOCKS server failure",
                                             u"Connection not allowed by ruleset",
                                             u"Network unreachable",
                                             u"Host unreachable",
                                             u"Connection refused",
                                             u"TTL expired",
                                             u"Command not supported",
                                             u"Address type not supported"};
  text.append(code <= 8 ? kReasons[code] : u"unrecognized reply code");
  Refused(ErrCls::Socks5Conn, code, text);
}

// This is a separate state because the length is known only once the fixed part has been consumed.
// The 2 extra bytes are the port, so an IPv4 reply waits for 6 bytes, an IPv6 reply for 18 and a
// name of 11 bytes for 13.
void StrellProxyConnector::Socks5ConnectReplyData() {
  if (!Need(m_boundLength + 2, u"StrellProxyConnector: end of data while waiting for SOCKS5 connect reply data")) return;
  m_boundAddress.m_bytes.assign(m_received.begin() + m_readPos, m_boundLength);
  m_readPos += m_boundLength;
  const uint8_t hi = Byte(), lo = Byte();
  m_boundAddress.m_port = (uint32_t{hi} << 8) | lo;
  m_state = STATE_DONE;
}

// --- HTTP CONNECT ------------------------------------------------------

void StrellProxyConnector::HttpRequest() {
  SetTargetText();
  basic_ncstring<char> request("CONNECT ");
  if (m_nameToProxy) {
    request.append(TargetBytes());
  } else {
    // The brackets keep the address's colons apart from the one before the port.
    const bool v6 = m_addresses[m_nextAddress].m_address.m_kind == NetAddress::kIpv6;
    if (v6) request.push_back('[');
    request.append(WideToNarrow(m_targetText.AsSeq(), CP_UTF8));
    if (v6) request.push_back(']');
  }
  char port[16];
  std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(m_port));
  request.append(port);
  request.append(" HTTP/1.0\r\n");
  RefPtr<QtBytes> m;
  if (m_useAuth) {
    datavect<unsigned char> pass;
    TakePassword(pass, u"StrellProxyConnector: proxy password decryption for HTTP Basic failed:\n");
    basic_ncstring<char> user;
    if (!Utf16ToUtf8(m_proxyUser->AsSeq(), user)) Fail(kUnexpected, u"StrellProxyConnector: error converting m_proxyUser to UTF-8");
    // Basic credentials end the user name at the first colon.
    for (uint64_t i = 0; i < user.size(); ++i)
      if (user[i] == ':') Fail(kInvalidInput, u"StrellProxyConnector: HTTP Basic: the proxy user name contains ':'");
    datavect<unsigned char> credentials;
    PutRaw(credentials, user.data(), user.size());
    Put8(credentials, ':');
    PutRaw(credentials, pass.begin(), pass.size());
    request.append("Proxy-Authorization: Basic ");
    Base64Encode(credentials.begin(), credentials.size(), request);
    request.append("\r\n");
    m = RefPtr<QtBytes>(new QtWithheldBytes);
  } else {
    m = RefPtr<QtBytes>(new QtBytes);
  }
  // This empty line ends the header block; without it the proxy would go on waiting for headers.
  request.append("\r\n");
  PutRaw(m->GetWritable(), request.data(), request.size());
  Send(m);
  m_state = STATE_HTTP_RESPONSE;
}

// Reads byte by byte and keeps the unfinished line as the last entry of m_responseLines, so a
// response may arrive in pieces of any size. After success, reading stops right behind the empty
// line that ends the headers; what follows is the target's data and stays unread for Succeed().
void StrellProxyConnector::HttpResponse() {
  while (m_readPos < m_received.size()) {
    const char c = static_cast<char>(Byte());
    if (m_responseLines.empty()) m_responseLines.push_back(basic_ncstring<char>());
    basic_ncstring<char>& line = m_responseLines[m_responseLines.size() - 1];
    line.push_back(c);
    const uint64_t n = line.size();
    if (n < 2 || line[n - 2] != '\r' || line[n - 1] != '\n') continue;
    if (m_responseLines.size() == 1) {
      // "HTTP/1.0 200" with CR LF makes 14 bytes, the shortest line accepted, so the fixed indexes
      // below (9 to 11 for the status code, 12 for the blank) stay inside the line.
      if (n < 14) Fail(kProtocolErr, u"StrellProxyConnector: Invalid HTTP response: status line too short");
      if (std::memcmp(line.data(), "HTTP", 4) != 0)
        Fail(kProtocolErr, u"StrellProxyConnector: Invalid HTTP response: unrecognized protocol name");
      if (std::memcmp(line.data() + 4, "/1.0 ", 5) != 0 && std::memcmp(line.data() + 4, "/1.1 ", 5) != 0)
        Fail(kProtocolErr, u"StrellProxyConnector: Invalid HTTP response: unrecognized HTTP protocol version");
      for (int i = 9; i < 12; ++i)
        if (line[i] < '0' || line[i] > '9')
          Fail(kProtocolErr, u"StrellProxyConnector: Invalid HTTP response: status code not numeric");
      if (n > 14 && line[12] != ' ')
        Fail(kProtocolErr, u"StrellProxyConnector: Invalid HTTP response: status code followed by unexpected character");
      // Any 2xx status counts as success; the header lines after it are gathered but not evaluated
      // until the empty line comes.
      if (line[9] == '2') {
        m_responseLines.push_back(basic_ncstring<char>());
        continue;
      }
      const unsigned status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
      ncwstring text(u"StrellProxyConnector: HTTP CONNECT request for '");
      text.append(m_targetText);
      text.append(u"' failed: status ");
      AppendNum(text, status);
      if (n > 14) {
        ncwstring reason;
        // The phrase starts at index 13 and ends before CR LF: "HTTP/1.0 403 Forbidden" has 24
        // bytes with its line end, and 24 - 15 leaves the 9 letters. If the conversion fails, the
        // message goes without a reason.
        if (Utf8ToUtf16(SeqPtr<char>(line.data() + 13, n - 15), reason)) {
          // The phrase comes from the proxy: one bounded line of text.
          ncwstring clean;
          if (!reason.empty()) SanitizeUntrustedText(clean, reason.AsSeq(), 200, kSanitizeSingleLine);
          text.append(u", reason: ");
          text.append(clean);
        }
      }
      Refused(ErrCls::Http, status, text);
      return;
    }
    // A line of two bytes is just CR LF. The status line cannot get here with that length, as the
    // check for 14 bytes comes first.
    if (n == 2) {
      m_state = STATE_DONE;
      return;
    }
    m_responseLines.push_back(basic_ncstring<char>());
  }
  // Tested only after the buffered bytes are used up, so a full response followed directly by the
  // end of the stream still succeeds.
  if (m_eofSeen) Fail(kPrematureEod, u"StrellProxyConnector: end of data while waiting for HTTP response");
}

// The tests follow the order of the handshake and form no else chain, so one pass can go through
// several states when their bytes are already here. The size limit comes last and applies to
// unfinished states only, so data behind a complete reply does not count against it.
void StrellProxyConnector::ParseReplies() {
  if (m_state == STATE_SOCKS4_RESPONSE) Socks4Reply();
  if (m_state == STATE_SOCKS5_HELLOREPLY) Socks5HelloReply();
  if (m_state == STATE_SOCKS5_AUTHREPLY) Socks5AuthReply();
  if (m_state == STATE_SOCKS5_CONNECTREQUEST) Socks5ConnectRequest();
  if (m_state == STATE_SOCKS5_CONNECTREPLY) Socks5ConnectReply();
  if (m_state == STATE_SOCKS5_CONNECTREPLYDATA) Socks5ConnectReplyData();
  if (m_state == STATE_HTTP_RESPONSE) HttpResponse();
  // A reply that is still incomplete after this many bytes is no reply.
  if (m_state >= STATE_SOCKS4_RESPONSE && m_state <= STATE_HTTP_RESPONSE && m_received.size() > kMaxHandshakeBytes)
    Fail(kProtocolErr, u"StrellProxyConnector: the proxy's reply exceeds 65536 bytes");
}

// After a refusal the connector, writer and reader are replaced and the proxy is dialled anew. The
// ports to the old children are cut and the in-ports emptied first, so that nothing left from the
// old connection is taken for the new one's.
void StrellProxyConnector::Rebuild() {
  StrellCtlST* ctl = GetController();
  ctl->RemoveOutPort(&m_outConnect);
  ctl->UnlinkAndClear(&m_inConnectorStatus);
  ctl->UnlinkAndClear(&m_inConnected);
  ctl->UnlinkAndClear(&m_inConnectorExit);
  for (OutPort* p : {static_cast<OutPort*>(&m_outWriterSocket), static_cast<OutPort*>(&m_outWriterData),
                     static_cast<OutPort*>(&m_outWriterEof), static_cast<OutPort*>(&m_outWriterAbort),
                     static_cast<OutPort*>(&m_outWriterError), static_cast<OutPort*>(&m_outWriterBandwidth)})
    ctl->RemoveOutPort(p);
  ctl->UnlinkAndClear(&m_inWriterDataRate);
  ctl->UnlinkAndClear(&m_inWriterBytesCount);
  ctl->UnlinkAndClear(&m_inWriterExit);
  ctl->RemoveOutPort(&m_outReaderSocket);
  ctl->RemoveOutPort(&m_outReaderBandwidth);
  ctl->UnlinkAndClear(&m_inReaderData);
  ctl->UnlinkAndClear(&m_inReaderEof);
  ctl->UnlinkAndClear(&m_inReaderBytesCount);
  ctl->UnlinkAndClear(&m_inReaderExit);
  SetUpChildren();
  // The parser state belongs to one connection and starts afresh. m_addresses and m_nextAddress
  // are kept, because ChooseTarget() continues from them.
  m_received.clear();
  m_readPos = 0;
  m_eofSeen = false;
  m_responseLines.clear();
  SendConnect(true);
}

void StrellProxyConnector::Succeed() {
  StrellCtlST* ctl = GetController();
  // Bytes behind the proxy's reply already belong to the target. They have to leave before
  // anything still queued at m_inReaderData, which came later.
  if (m_readPos < m_received.size()) {
    RefPtr<QtBytes> rest(new QtBytes);
    rest->GetWritable().assign(m_received.begin() + m_readPos, m_received.size() - m_readPos);
    PutQuantum(m_outData, rest);
  }
  // CollectProxyBytes() has taken the end-of-stream quantum off its port, so a new one is put in
  // its place.
  if (m_eofSeen) PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
  // What waits at the in-ports is handed on by puts first, in port order
  // (data before its end of stream): a put wakes the receiver, while the
  // bypass below only re-links.
  ctl->ForwardQueued(&m_inData, &m_outWriterData);
  ctl->ForwardQueued(&m_inEof, &m_outWriterEof);
  ctl->ForwardQueued(&m_inAbort, &m_outWriterAbort);
  ctl->ForwardQueued(&m_inWriterBandwidth, &m_outWriterBandwidth);
  ctl->ForwardQueued(&m_inReaderBandwidth, &m_outReaderBandwidth);
  ctl->ForwardQueued(&m_inReaderData, &m_outData);
  ctl->ForwardQueued(&m_inReaderEof, &m_outEof);
  ctl->Bypass(&m_inData, &m_outWriterData);
  ctl->Bypass(&m_inEof, &m_outWriterEof);
  ctl->Bypass(&m_inAbort, &m_outWriterAbort);
  ctl->Bypass(&m_inError, &m_outWriterError);
  ctl->Bypass(&m_inWriterBandwidth, &m_outWriterBandwidth);
  ctl->Bypass(&m_inReaderBandwidth, &m_outReaderBandwidth);
  ctl->Bypass(&m_inReaderData, &m_outData);
  ctl->Bypass(&m_inReaderEof, &m_outEof);
  ctl->Bypass(&m_inWriterDataRate, &m_outDataRate);
  ctl->Bypass(&m_inReaderBytesCount, &m_outReaderBytesCount);
  ctl->Bypass(&m_inWriterBytesCount, &m_outWriterBytesCount);
  ctl->Bypass(&m_inReaderExit, &m_outReaderExit);
  ctl->Bypass(&m_inWriterExit, &m_outWriterExit);
  // Through a proxy this reports the target last requested, an address or the name sent to the
  // proxy. For a direct connection m_host is what the connector reported, as Run() has replaced it
  // by then.
  if (ctl->IsLinked(static_cast<const OutPort*>(&m_outSuccess))) {
    RefPtr<QtStr> host = m_proxyType != 0 ? RefPtr<QtStr>(new QtStr(m_targetText))
                                          : RefPtr<QtStr>(new QtStr(m_host ? m_host->AsSeq() : SeqPtr<WCHAR>()));
    PutQuantum(m_outSuccess, RefPtr<QtConnectProxySuccess>(new QtConnectProxySuccess(host, m_port)));
  }
}

// Each pass takes in what the children report, advances the state as far as the input allows and
// then waits. The state tests are ordered so that one pass can lead from a new connection to a
// sent request. The range tests need the reply states to lie between STATE_SOCKS4_RESPONSE and
// STATE_RETRY in the enumeration.
void StrellProxyConnector::Run() {
  StrellCtlST* ctl = GetController();
  for (;;) {
    if (m_state == STATE_WAITREQUEST) TakeRequests();
    {
      InPort* p = &m_inConnectorStatus;
      while (RefPtr<Quantum> q = ctl->GetQuantum(&p, 1)) PutQuantum(m_outStatus, q);
    }
    // An error from a child ends this component with that same error, before the state is advanced
    // any further.
    for (InPort* p : {static_cast<InPort*>(&m_inConnectorExit), static_cast<InPort*>(&m_inDispatcherExit),
                      static_cast<InPort*>(&m_inReaderExit), static_cast<InPort*>(&m_inWriterExit)})
      if (RefPtr<QtError> e = ctl->GetQuantum(&p, 1).DynCast<QtError>()) throw RelayedExit{e};
    {
      InPort* p = &m_inConnected;
      while (RefPtr<QtConnected> c = ctl->GetQuantum(&p, 1).DynCast<QtConnected>()) {
        // Outside STATE_CONNECTING a connection is taken off the port and dropped, so a second one
        // cannot replace the one in use.
        if (m_state != STATE_CONNECTING) continue;
        PutQuantum(m_outReaderSocket, c->m_s);
        PutQuantum(m_outWriterSocket, c->m_s);
        PutQuantum(m_outConnected, c);
        if (m_proxyType == 0) {
          m_host = RefPtrConst<QtStr>(c->m_remoteHost.Get());
          m_port = c->m_remotePort;
          m_state = STATE_DONE;
        } else {
          // What the connector reports replaces the configured proxy, so Rebuild() dials the host
          // and port that were reached before.
          m_proxyHost = RefPtrConst<QtStr>(c->m_remoteHost.Get());
          m_proxyPort = c->m_remotePort;
          m_state = STATE_PROXYCONNECTED;
        }
      }
    }
    if (m_state == STATE_PROXYCONNECTED) ChooseTarget();
    if (m_state == STATE_RESOLVING) TakeLookupAnswer();
    if (m_state == STATE_SENDREQUEST) SendRequest();
    if (m_state >= STATE_SOCKS4_RESPONSE && m_state <= STATE_RETRY) CollectProxyBytes();
    ParseReplies();
    if (m_state == STATE_RETRY) Rebuild();
    if (m_state == STATE_DONE) {
      Succeed();
      return;
    }
    // The list matches what the steps above consume in the current state: reader data is waited
    // for only while CollectProxyBytes() takes it, and a request only in STATE_WAITREQUEST.
    datavect<InPort*> waits;
    for (InPort* p : {static_cast<InPort*>(&m_inConnectorStatus), static_cast<InPort*>(&m_inConnectorExit),
                      static_cast<InPort*>(&m_inDispatcherExit), static_cast<InPort*>(&m_inReaderExit),
                      static_cast<InPort*>(&m_inWriterExit), static_cast<InPort*>(&m_inConnected)})
      waits.push_back(p);
    if (m_state == STATE_WAITREQUEST) waits.push_back(&m_inConnectProxy);
    if (m_state == STATE_RESOLVING) {
      waits.push_back(&m_inLookupResult);
      waits.push_back(&m_inLookupError);
    }
    if (m_state >= STATE_SOCKS4_RESPONSE && m_state <= STATE_RETRY) {
      waits.push_back(&m_inReaderData);
      waits.push_back(&m_inReaderEof);
    }
    ctl->WaitInPort(waits.begin(), waits.size());
  }
}
