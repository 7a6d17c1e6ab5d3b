// The FTP bridge's control connection (line reader and dispatcher) under
// arbitrary client bytes, with its SFTP router, in front of a scripted SFTP
// server whose every answer the input chooses among the replies that fit
// the request. The client speaks over a socket pair; a reply 227 or 229
// makes the client open the passive data connection, send a few bytes and
// read until the end, so that transfers run to their end too.
// Checked:
// - the client receives whole reply lines: "ddd " or "ddd-" with a code of
//   100 to 599 (continuation lines of a multi-line reply begin with a
//   space), no control character inside a line, the greeting 220 first,
//   and nothing after the end of a multi-line reply but whole replies;
// - the session ends for "line too long" only when the input holds more
//   than 32768 bytes without a line end;
// - when the session ended without an error, every handle the server gave
//   out was closed again.
// PORT, EPRT, PASV and EPSV are made unknown words except where the input's
// first byte allows passive mode: the bridge would connect to any port an
// active-mode input names. Active transfers go to the client's port 20,
// where nobody listens.
// Input: a flags byte (SFTP version, passive mode allowed), a length byte
// and that many bytes of server choices (used in turn, again and again),
// then the client's bytes.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "sftp/messages/QtSftpAttrs.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpData.h"
#include "sftp/messages/QtSftpHandle.h"
#include "sftp/messages/QtSftpName.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpRead.h"
#include "sftp/messages/QtSftpReadDir.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "sftp/messages/QtSftpVersion.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"
#include "ssh/messages/QtSshChannelOpenCfm.h"
#include "ssh/messages/QtSshResponse.h"
#include "tests/net/PosixPeer.h"

namespace {

using FtpControl = StrellFtpBridge::FtpControl;
using Router = StrellFtpBridge::SftpRouter;

RefPtr<QtStr> Str(const std::u16string& s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s.data(), s.size()))); }

RefPtr<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(s.size());
  if (!s.empty()) memcpy(b->GetWritable().p_, s.data(), s.size());
  return b;
}

std::string HandleText(const RefPtr<QtBytes>& h) {
  if (!h) return std::string();
  const SeqPtr<unsigned char> d = h->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The answers of the scripted server, each picked by the next choice byte.
class Server {
 public:
  Server(const std::string& choices, uint32_t version) : m_choices(choices), m_version(version) {}

  RefPtr<QtSftpPacket> Answer(const QtSftpPacket& request) {
    RefPtr<QtSftpPacket> reply(new QtSftpPacket);
    reply->m_id = request.m_id;
    const uint8_t c = Next();
    switch (static_cast<uint32_t>(request.m_type)) {
      case kSftpInit: {
        RefPtr<QtSftpVersion> v(new QtSftpVersion);
        v->m_version = m_version;
        return Set(reply, kSftpVersion, v.Get());
      }
      case kSftpOpen:
      case kSftpOpenDir: {
        if (c % 5 == 4) return Status(reply, 2 + c % 3);
        const std::string name = "h" + std::to_string(m_nextHandle++);
        m_open.insert(name);
        RefPtr<QtSftpHandle> h(new QtSftpHandle);
        h->m_handle = Bytes(name);
        return Set(reply, kSftpHandle, h.Get());
      }
      case kSftpClose: {
        const QtSftpClose* close = QtSftpClose::Cast(request.m_content);
        if (close) m_open.erase(HandleText(close->m_handle));
        return Status(reply, 0);
      }
      case kSftpRead: {
        const QtSftpRead* read = QtSftpRead::Cast(request.m_content);
        int& count = m_reads[read ? HandleText(read->m_handle) : std::string()];
        if (++count > 6 || c % 7 == 6) return Status(reply, 1);
        if (c % 7 == 5) return Status(reply, c % 11);
        const uint32_t want = read ? read->m_length : 0;
        const uint32_t n = c % 3 == 0 || want < 64 ? want : want / (1 + c % 4);
        std::string data(n > 70000 ? 70000 : n, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = "ab\r\nc\n"[(i + c) % 6];
        RefPtr<QtSftpData> d(new QtSftpData);
        d->m_data = Bytes(data);
        d->m_endOfFile = c % 13 == 12;
        return Set(reply, kSftpData, d.Get());
      }
      case kSftpReadDir: {
        const QtSftpReadDir* rd = QtSftpReadDir::Cast(request.m_content);
        int& count = m_reads[rd ? HandleText(rd->m_handle) : std::string()];
        if (++count > 4 || c % 6 == 5) return Status(reply, c % 6 == 5 && c % 4 == 0 ? 4 : 1);
        RefPtr<QtSftpNames> names(new QtSftpNames);
        names->m_names = RefPtr<QtVectS<QtSftpName>>(new QtVectS<QtSftpName>);
        const uint32_t n = c % 5;
        for (uint32_t i = 0; i < n; ++i) names->m_names->Add(Entry(Next()));
        names->m_endOfList = c % 17 == 16;
        return Set(reply, kSftpNames, names.Get());
      }
      case kSftpRealPath: {
        if (c % 4 == 3) return Status(reply, 2);
        const QtSftpRealPath* rp = QtSftpRealPath::Cast(request.m_content);
        std::u16string path;
        if (rp && rp->m_originalPath) path.assign(rp->m_originalPath->data(), rp->m_originalPath->size());
        if (path.empty() || path[0] != u'/') path = u"/home/" + path;
        RefPtr<QtSftpNames> names(new QtSftpNames);
        names->m_names = RefPtr<QtVectS<QtSftpName>>(new QtVectS<QtSftpName>);
        if (c % 4 != 2) {
          RefPtr<QtSftpName> e(new QtSftpName);
          e->m_fileName = Str(path);
          e->m_attrs = RefPtr<QtSftpAttrs>(new QtSftpAttrs);
          names->m_names->Add(e);
        }
        return Set(reply, kSftpNames, names.Get());
      }
      case kSftpReadLink: {
        if (c % 3 == 2) return Status(reply, 2);
        RefPtr<QtSftpNames> names(new QtSftpNames);
        names->m_names = RefPtr<QtVectS<QtSftpName>>(new QtVectS<QtSftpName>);
        const uint32_t n = c % 5 == 4 ? 0 : c % 5 == 3 ? 2 : 1;
        for (uint32_t i = 0; i < n; ++i) names->m_names->Add(Entry(Next()));
        return Set(reply, kSftpNames, names.Get());
      }
      case kSftpStat:
      case kSftpLStat:
      case kSftpFStat: {
        if (c % 4 == 3) return Status(reply, 2);
        return Set(reply, kSftpAttrs, Attrs(c).Get());
      }
      default:
        return Status(reply, c % 3 ? 0 : c % 12);
    }
  }

  // Handles given out and not closed.
  size_t OpenHandles() const { return m_open.size(); }

 private:
  uint8_t Next() {
    if (m_choices.empty()) return 0;
    const uint8_t c = static_cast<uint8_t>(m_choices[m_at++ % m_choices.size()]);
    return static_cast<uint8_t>(c + m_at / m_choices.size());
  }
  static RefPtr<QtSftpPacket> Set(const RefPtr<QtSftpPacket>& p, uint8_t type, QuantumS* content) {
    p->m_type = static_cast<SftpPacketType>(type);
    p->m_content = RefPtr<QuantumS>(content);
    return p;
  }
  static RefPtr<QtSftpPacket> Status(const RefPtr<QtSftpPacket>& p, uint32_t code) {
    RefPtr<QtSftpStatus> s(new QtSftpStatus);
    s->m_statusCode = static_cast<decltype(s->m_statusCode)>(code);
    if (code & 1) s->m_errMsgUnsanitized = Str(u"bad\r\nthing\x7f");
    return Set(p, kSftpStatus, s.Get());
  }
  RefPtr<QtSftpAttrs> Attrs(uint8_t c) const {
    RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
    a->m_validAttrFlags = c & (kSftpAttrSize | kSftpAttrPermissions | kSftpAttrModifyTime);
    static const uint8_t kTypes[] = {kSftpTypeRegular, kSftpTypeDirectory, kSftpTypeSymlink, kSftpTypeUnknown};
    a->m_type = static_cast<decltype(a->m_type)>(kTypes[(c >> 3) % 4]);
    a->m_size = c * 1000003ULL;
    a->m_permissions = (c % 2 ? 0100644 : 040755);
    a->m_modifyTime = c % 32 == 31 ? ~uint64_t(0) : c * 86400ULL * 1000;
    if (m_version >= 4 && c % 8 == 7) {
      a->m_validAttrFlags |= kSftpAttrOwnerGroup;
      a->m_owner = Str(u"owner");
      a->m_group = Str(u"group");
    }
    return a;
  }
  RefPtr<QtSftpName> Entry(uint8_t c) const {
    static const char16_t* const kNames[] = {u".", u"..", u"a.txt", u"B.TXT", u"dir", u"link", u"\u00e9t\u00e9",
                                             u"x\"y", u"\xD800" u"lone"};
    RefPtr<QtSftpName> e(new QtSftpName);
    e->m_fileName = Str(kNames[c % 9]);
    e->m_attrs = Attrs(static_cast<uint8_t>(c * 37 + 11));
    return e;
  }

  std::string m_choices;
  size_t m_at = 0;
  uint32_t m_version;
  uint32_t m_nextHandle = 0;
  std::set<std::string> m_open;
  std::map<std::string, int> m_reads;
};

class Harness : public StrellComponent {
 public:
  Harness(const StrellFtpBridgeCommon& common, Server& server, std::string& error, bool& routerFailed)
      : serverIn(this),
        serverOut(this),
        channelError(this),
        controlError(this),
        routerError(this),
        sessionEnd(this),
        error(error),
        routerFailed(routerFailed),
        m_common(common),
        m_server(server) {}

  void Run() override {
    StrellCtlST& ctl = *GetController();
    auto* control = new FtpControl(m_common);
    auto* router = new Router;
    ctl.AddComponent(OwnPtr<StrellComponent>(router), u"sftpRouter", StrellLinks(), ComponentRole::Dependent);
    ctl.AddComponent(OwnPtr<StrellComponent>(control), u"ftpControl", StrellLinks(), ComponentRole::Dependent);
    StrellLinks l;
    l.Add(&control->GetErrorOutPort(), &controlError);
    l.Add(&router->GetErrorOutPort(), &routerError);
    l.Add(&channelError, &control->m_channelError);
    l.Add(&control->m_sessionEnd, &sessionEnd);
    l.Add(&serverOut, &router->m_inSftpReply);
    l.Add(&router->m_outSftpRequest, &serverIn);
    l.Add(&router->m_outControlReply, &control->m_sftpReplies);
    l.Add(&control->m_sftpRequests, &router->m_inControlRequest);
    l.Add(&control->m_transferSftpRequests, &router->m_inTransferRequest);
    l.Add(&control->m_transferReplyPorts, &router->m_inReplyPort);
    ctl.AddLinks(l);
    ctl.Deliver(&control->m_channelOpenCfm, RefPtr<Quantum>(new QtSshChannelOpenCfm));
    ctl.Deliver(&control->m_channelResponse, RefPtr<Quantum>(new QtSshResponse));

    // Serve until the control connection has ended, then take the requests
    // still on their way.
    while (ctl.IsLinked(&sessionEnd) && !ctl.HasInput(&routerError)) {
      Serve();
      InPort* w[4] = {&serverIn, &controlError, &routerError, &sessionEnd};
      ctl.AddExitChild();
      try {
        ctl.WaitInPort(w, 4);
      } catch (const WaitAbandoned&) {
      }
    }
    for (int i = 0; i < 5; ++i) {
      Serve();
      ctl.SetHaveWork();
      InPort* e = &routerError;
      try {
        ctl.WaitInPort(&e, 1);
      } catch (const WaitAbandoned&) {
      }
    }
    Serve();
    InPort* e = &controlError;
    if (RefPtr<Quantum> q = ctl.GetQuantum(&e, 1)) {
      auto* err = q.DynCast<QtError>();
      if (err && err->m_desc)
        for (WCHAR ch : err->m_desc->AsSeq()) error.push_back(static_cast<char>(ch));
      if (error.empty()) error = "?";
    }
    InPort* r = &routerError;
    routerFailed = ctl.HasInput(r);
  }

  void Serve() {
    StrellCtlST& ctl = *GetController();
    InPort* s = &serverIn;
    while (RefPtr<Quantum> q = ctl.GetQuantum(&s, 1)) {
      RefPtr<QtSftpPacket> reply = m_server.Answer(*q.DynCast<QtSftpPacket>());
      if (ctl.IsLinked(&serverOut)) PutQuantum(serverOut, reply);
    }
  }

  AutoInPort<QtSftpPacket> serverIn;
  AutoOutPort<QtSftpPacket> serverOut;
  AutoOutPort<QtError> channelError;
  AutoInPort<QtError> controlError;
  AutoInPort<QtError> routerError;
  AutoInPort<QtEof> sessionEnd;
  // The results, kept by the caller: the controller frees the component.
  std::string& error;
  bool& routerFailed;

 private:
  StrellFtpBridgeCommon m_common;
  Server& m_server;
};

// Opens a passive data connection, sends a little and reads to the end.
void DataClient(uint16_t port) {
  const int fd = posixpeer::ConnectLoopback(port);
  if (fd < 0) return;
  posixpeer::WriteAll(fd, "up\r\nload\r");
  posixpeer::ShutdownSend(fd);
  posixpeer::ReadAll(fd);
  posixpeer::Close(fd);
}

// The port of a 227 or 229 reply, or 0.
uint16_t PassivePort(const std::string& line) {
  unsigned p[6];
  if (line.compare(0, 4, "227 ") == 0) {
    const size_t open = line.find('(');
    if (open != std::string::npos &&
        std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]) == 6)
      return static_cast<uint16_t>(p[4] * 256 + p[5]);
  }
  if (line.compare(0, 4, "229 ") == 0) {
    const size_t at = line.find("(|||");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "(|||%u|)", &p[0]) == 1)
      return static_cast<uint16_t>(p[0]);
  }
  return 0;
}

// Reads the replies, checks their form and opens passive data connections.
void ReadReplies(int fd, std::vector<std::thread>& data, std::mutex& m) {
  std::string pending;
  bool first = true;
  std::string multi;  // the code of an open multi-line reply
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find("\r\n")) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      for (unsigned char ch : line) KRO_FUZZ_CHECK(ch >= 0x20 && ch != 0x7F);
      if (!multi.empty() && line.compare(0, 4, multi + " ") != 0) {
        KRO_FUZZ_CHECK(line.compare(0, 4, multi + "-") != 0);
        continue;
      }
      KRO_FUZZ_CHECK(line.size() >= 4 && (line[3] == ' ' || line[3] == '-'));
      KRO_FUZZ_CHECK(line[0] >= '1' && line[0] <= '5' && isdigit(static_cast<unsigned char>(line[1])) &&
                     isdigit(static_cast<unsigned char>(line[2])));
      if (first) KRO_FUZZ_CHECK(line.compare(0, 4, "220 ") == 0);
      first = false;
      if (!multi.empty()) {
        multi.clear();
        continue;
      }
      if (line[3] == '-') {
        multi = line.substr(0, 3);
        continue;
      }
      if (const uint16_t port = PassivePort(line)) {
        std::lock_guard<std::mutex> l(m);
        data.emplace_back(DataClient, port);
      }
    }
  }
  KRO_FUZZ_CHECK(pending.empty() && multi.empty());
}

// The client's bytes with PORT, EPRT (and unless allowed PASV, EPSV) as
// the first word of a line made unknown: same length, same line ends.
std::string Tame(std::string bytes, bool passive) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    size_t word = start;
    while (word < end && bytes[word] != ' ' && bytes[word] != '\t') ++word;
    if (word - start == 4) {
      std::string w = bytes.substr(start, 4);
      for (char& ch : w) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      if (w == "port" || w == "eprt" || (!passive && (w == "pasv" || w == "epsv"))) bytes.replace(start, 4, "xxxx");
    }
    start = end + 1;
  }
  return bytes;
}

bool HasLongRun(const std::string& bytes) {
  size_t run = 0;
  for (char ch : bytes) {
    run = ch == '\r' || ch == '\n' ? 0 : run + 1;
    if (run > FtpControl::kMaxLine) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const std::string choices = in.Bytes(in.Byte());
  const bool passive = flags & 4;
  const std::string client = Tame(in.Bytes(in.Left()), passive);
  static const uint32_t kVersions[] = {3, 4, 5, 6};
  Server server(choices, kVersions[flags % 4]);

  int fds[2];
  if (!posixpeer::SocketPair(fds)) return 0;

  RefPtr<SshClient::FtpBridge::Settings> settings(new SshClient::FtpBridge::Settings);
  settings->m_listenAddress.FromText(u"127.0.0.1", 0);
  settings->m_sftpStartDir = basic_ncstring<WCHAR>(u"/home");
  settings->m_sftpBlockSize = 1 + (flags >> 3) * 4096;
  settings->m_sftpNewline = (flags >> 6) & 3;
  StrellFtpBridgeCommon common;
  common.m_settings = RefPtrConst<SshClient::FtpBridge::Settings>(settings.Get());
  common.m_setup = RefPtr<StrellFtpBridgeCommon::Setup>(new StrellFtpBridgeCommon::Setup);
  common.m_setup->m_socket = QtSocket::Create(static_cast<SOCKET>(fds[0]));
  common.m_setup->m_ctrl = RefPtr<SshClient::FtpBridge::Log::Ctrl>(new SshClient::FtpBridge::Log::Ctrl);
  common.m_setup->m_ctrl->m_clientAddress.FromText(u"127.0.0.1", 40000);
  common.m_setup->m_ctrl->m_listenAddress.FromText(u"127.0.0.1", 2121);
  common.m_setup->m_ctrl->m_localAddress.FromText(u"127.0.0.1", 2121);

  std::vector<std::thread> dataClients;
  std::mutex dataMutex;
  std::thread reader(ReadReplies, fds[1], std::ref(dataClients), std::ref(dataMutex));
  std::thread writer([&] {
    posixpeer::WriteAll(fds[1], client);
    posixpeer::ShutdownSend(fds[1]);
  });

  std::string error;
  bool routerFailed = false;
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new Harness(common, server, error, routerFailed)), u"harness");
    ctl.Run();
  }
  common = StrellFtpBridgeCommon();
  writer.join();
  reader.join();
  {
    std::lock_guard<std::mutex> l(dataMutex);
    for (std::thread& t : dataClients) t.join();
  }
  posixpeer::Close(fds[1]);

  // The scripted server only sends replies that fit their requests.
  KRO_FUZZ_CHECK(!routerFailed);
  if (error.find("FTP line received is too long") != std::string::npos) KRO_FUZZ_CHECK(HasLongRun(client));
  if (error.empty()) KRO_FUZZ_CHECK(server.OpenHandles() == 0);
  return 0;
}
