// Whether a decoded profile may be used: numeric ranges, ports given as
// text, interfaces that must be literal addresses, and forwarding rules that
// would listen on the same interface and port.
#include <cstring>

#include "base/TextConv.h"
#include "base/WException.h"
#include "net/NetAddress.h"
#include "platform/ServiceLookup.h"
#include "platform/Winsock.h"
#include "ssh/client/profile/TskProfile.h"

namespace TskProfile {

// Text made up of digits alone is read as a decimal number, so 022 gives 22 and 0 is accepted.
// Everything else, including empty text and a number above 65535, is looked up as the name of a
// TCP service, and a failed lookup throws. The result is in host byte order.
uint16_t PortFromText(SeqPtr<WCHAR> text) {
  bool digits = !text.empty();
  for (uint64_t i = 0; i < text.size() && digits; ++i) digits = text[i] >= u'0' && text[i] <= u'9';
  if (digits) {
    uint64_t v = 0;
    // Stops as soon as the value passes 65535, so v cannot overflow however long the text is:
    // 99999999999 ends the loop at 99999 and goes on to the name lookup.
    for (uint64_t i = 0; i < text.size() && v <= 65535; ++i) v = v * 10 + (text[i] - u'0');
    if (v <= 65535) return static_cast<uint16_t>(v);
  }
  basic_ncstring<char> name;
  uint16_t port = 0;
  // The lookup takes a null-terminated name. Text with a null character inside is refused, since
  // only the part before it would be looked up.
  if (!Utf16ToUtf8(text, name) || std::strlen(name.c_str()) != name.size() ||
      !GetServicePortByName(name.c_str(), "tcp", &port))
    throw WinApiError(u"getservbyname()", static_cast<DWORD>(WSAGetLastError() ? WSAGetLastError() : WSANO_DATA));
  // The service database gives the port in network byte order. Port 22 arrives on a little-endian
  // machine as 0x1600, and swapping the bytes gives 0x0016.
  return static_cast<uint16_t>((port >> 8) | (port << 8));
}

namespace {

[[noreturn]] void Invalid(const char16_t* message) { throw WStrException(SeqPtr<WCHAR>(message)); }

void Check(bool ok, const char16_t* message) {
  if (!ok) Invalid(message);
}

// Tests only that the text resolves to a port; the number is dropped, so 0 passes here.
void CheckPort(const WStr& text, const char16_t* message) {
  try {
    PortFromText(text.AsSeq());
  } catch (const SystemError&) {
    Invalid(message);
  }
}

// Parses the text without a port and compares the kind found. Callers that accept a single kind
// leave kind2 at -1.
bool IsKind(const WStr& text, int32_t kind1, int32_t kind2 = -1) {
  NetAddress a;
  a.FromText(text.AsSeq(), 0);
  return a.m_kind == kind1 || a.m_kind == kind2;
}

// The error texts for one direction of forwarding. Validate fills them by position, so the order
// of the members must match its brace lists.
struct ForwardingMessages {
  const char16_t* listenPort;
  const char16_t* destPort;
  const char16_t* listenInterface;  // null: any kind of interface
  const char16_t* clash;
};

// Goes through the rules in order and compares each with the listeners accepted before it, so a
// clash is reported at the later rule of the two.
template <class Entry>
void CheckForwardings(const ncvector<Entry>& entries, const ForwardingMessages& m) {
  ncvector<AddressInfo> listening;
  for (const Entry& e : entries) {
    uint16_t listenPort = 0, destPort = 0;
    try {
      listenPort = PortFromText(e.m_listenPort.AsSeq());
    } catch (const SystemError&) {
      Invalid(m.listenPort);
    }
    try {
      destPort = PortFromText(e.m_destPort.AsSeq());
    } catch (const SystemError&) {
      Invalid(m.destPort);
    }
    // A destination needs a real port, whereas a listen port of 0 is let through and handled
    // below.
    if (destPort == 0) Invalid(m.destPort);
    // The pointer is owned by hand until attach_back takes it over, so each way out of the loop
    // body before that has to delete it.
    AddressInfo* info = new AddressInfo();
    info->m_address.FromText(e.m_listenInterface.AsSeq(), listenPort);
    const NetAddress& a = info->m_address;
    // Tested before the port 0 exit, so a rule without a fixed port still needs a literal address
    // when this message is given.
    if (m.listenInterface && a.m_kind != NetAddress::kIpv4 && a.m_kind != NetAddress::kIpv6) {
      delete info;
      throw WLitException(SeqPtr<WCHAR>(m.listenInterface));
    }
    // Port 0 names no fixed port, so such a rule cannot clash and is not added to the list.
    if (listenPort == 0) {
      delete info;
      continue;
    }
    for (const AddressInfo& other : listening) {
      const NetAddress& b = other.m_address;
      if (a.m_port == b.m_port && a.m_kind == b.m_kind &&
          (a.IsUnspecified() || b.IsUnspecified() || a.Equals(b, 0))) {
        delete info;
        throw WLitException(SeqPtr<WCHAR>(m.clash));
      }
    }
    listening.attach_back(info);
  }
}

}  // namespace

// Throws at the first check that fails, so the order of the checks decides which message the user
// sees; returning means that all passed. TskConfig.cpp calls this straight after decoding, before
// the profile is handed on.
void Profile::Validate() const {
  const Login& l = m_login;
  Check(l.m_nPort <= 65535, u"TskProfile::Profile::Validate: invalid server port");
  // The limits of 8 here and 5 for the key type match the last cases of the switches in
  // SshClientSettingsFromProfile.cpp. A new method or key type has to be added in both places.
  Check(l.m_nInitAuthMethod <= 8, u"TskProfile::Profile::Validate: invalid initial authentication method");
  Check(l.m_publickey.m_type <= 5, u"TskProfile::Profile::Validate: invalid public key type");
  Check(l.m_nElevation >= 1 && l.m_nElevation <= 3, u"TskProfile::Profile::Validate: invalid elevation preferences");
  Check(m_options.m_nAutoReconnect <= 2, u"TskProfile::Profile::Validate: invalid auto reconnection");
  Check(m_options.m_nFirstReconnectTimeout <= 9999, u"TskProfile::Profile::Validate: invalid reconnection timeout");
  const Terminal& t = m_terminal;
  Check(t.m_nScreenWidth >= 10 && t.m_nScreenWidth <= 999, u"invalid screen width");
  Check(t.m_nScreenHeight >= 5 && t.m_nScreenHeight <= 999, u"TskProfile::Profile::Validate: invalid screen height");
  Check(t.m_nHistoryHeight <= 9999, u"TskProfile::Profile::Validate: invalid history height");
  const RemoteDesktop& rd = m_remoteDesktop;
  // Unlike the SSH server port above, 0 is refused here.
  Check(rd.m_nPort >= 1 && rd.m_nPort <= 65535,
        u"TskProfile::Profile::Validate: invalid Remote Desktop server port");
  Check(rd.m_nSharePrinters <= 2, u"TskProfile::Profile::Validate: invalid Remote Desktop share printers");
  Check(rd.m_nShareClipboard <= 2, u"TskProfile::Profile::Validate: invalid Remote Desktop share clipboard");
  Check(rd.m_nShareSmartCards <= 2, u"TskProfile::Profile::Validate: invalid Remote Desktop share smart cards");
  Check(rd.m_nSmartSizing <= 2, u"TskProfile::Profile::Validate: invalid Remote Desktop smart sizing");
  const FtpBridge& ftp = m_ftpBridge;
  Check(IsKind(ftp.m_listenInterface, NetAddress::kIpv4, NetAddress::kIpv6),
        u"TskProfile::Profile::Validate: invalid FTP bridge listen interface");
  CheckPort(ftp.m_listenPort, u"TskProfile::Profile::Validate: invalid FTP bridge listen port");
  CheckPort(ftp.m_ftpPasvStartPort, u"TskProfile::Profile::Validate: invalid FTP bridge PASV start port");
  CheckPort(ftp.m_ftpPasvEndPort, u"TskProfile::Profile::Validate: invalid FTP bridge PASV end port");
  const ProxyFwding& pf = m_proxyFwding;
  Check(IsKind(pf.m_listenInterface, NetAddress::kIpv4, NetAddress::kIpv6),
        u"TskProfile::Profile::Validate: invalid proxy fowarding listen interface");
  CheckPort(pf.m_listenPort, u"TskProfile::Profile::Validate: invalid proxy fowarding listen port");
  Check(IsKind(pf.m_bindIp4Interface, NetAddress::kIpv4),
        u"TskProfile::Profile::Validate: invalid proxy fowarding bind IPv4 interface");
  Check(IsKind(pf.m_bindIp6Interface, NetAddress::kIpv6),
        u"TskProfile::Profile::Validate: invalid proxy fowarding bind IPv6 interface");
  // The address counts only while its switch is on; leftover text behind a switched-off setting
  // does not make the profile invalid.
  Check(!pf.m_specifyServerPublicIp4 || IsKind(pf.m_serverPublicIp4, NetAddress::kIpv4),
        u"TskProfile::Profile::Validate: invalid proxy fowarding server public IPv4");
  Check(!pf.m_specifyServerPublicIp6 || IsKind(pf.m_serverPublicIp6, NetAddress::kIpv6),
        u"TskProfile::Profile::Validate: invalid proxy fowarding server public IPv6");
  CheckForwardings(m_c2sPortFwding.m_cltSideFwdings,
                   {u"TskProfile::Profile::Validate: invalid C2S Port Forwarding listen port",
                    u"TskProfile::Profile::Validate: invalid C2S Port Forwarding destination port",
                    u"TskProfile::Profile::Validate: invalid C2S Port Forwarding listen interface",
                    u"TskProfile::Profile::Validate: there are two C2S Port Forwarding entries attached to the same "
                    u"listening inteface and port"});
  // The null interface message lifts the literal-address rule: in this direction the server does
  // the listening, so the interface is for the server to interpret.
  CheckForwardings(m_s2cPortFwding.m_cltSideFwdings,
                   {u"TskProfile::Profile::Validate: invalid S2C Port Forwarding listen port",
                    u"TskProfile::Profile::Validate: invalid S2C Port Forwarding destination port", nullptr,
                    u"TskProfile::Profile::Validate: there are two S2C Port Forwarding entries attached to the same "
                    u"listening inteface and port"});
  Check(m_sftpSettings.m_local.m_nXferMode <= 6, u"TskProfile::Profile::Validate: invalid local transfer mode");
  Check(m_sftpSettings.m_remote.m_nXferMode <= 6, u"TskProfile::Profile::Validate: invalid remote transfer mode");
  Check(m_sftpSettings.m_nPipelineSizeKb >= 16 && m_sftpSettings.m_nPipelineSizeKb <= 4096,
        u"TskProfile::Profile::Validate: invalid pipeline size");
  Check(t.m_nAutoCloseWindow <= 2, u"TskProfile::Profile::Validate: invalid auto close window mode");
  // Exactly 16 entries, neither fewer nor more.
  Check(t.m_palette.size() == 16, u"TskProfile::Profile::Validate: invalid color palette");
  Check(m_options.m_nCloseExeOnDisconnect <= 3,
        u"TskProfile::Profile::Validate: invalid close on disconnect value");
  Check(m_ssh.m_sendExtInfo >= 1 && m_ssh.m_sendExtInfo <= 3,
        u"TskProfile::Profile::Validate: invalid send EXT_INFO value");
  // The same bounds to which TakeAlgorithms clamps the value.
  Check(m_ssh.m_dhGexMinBits >= 1023 && m_ssh.m_dhGexMinBits <= 8192,
        u"TskProfile::Profile::Validate: invalid DH gex min bits value");
}

}  // namespace TskProfile
