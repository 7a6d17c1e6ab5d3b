// A scripted peer for the SSH transport: a component whose Run is the
// test's script. It adds a StrellSshTransport as its child, feeds it version
// lines, options and decoded packets as the session and the packet decoder
// would, and collects everything the transport puts out. A test key-exchange
// factory hands out handlers that record what they were given and answer
// with a fixed K and H after taking a set number of kex-method packets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/transport/StrellSshTransport.h"
#include "tests/ssh/SshTransportTestUtil.h"

namespace transporttest {

inline RefPtr<QtSshInPacket> Packet(uint32_t seqNr, uint8_t type, const std::string& payload = std::string()) {
  return RefPtr<QtSshInPacket>(new QtSshInPacket(seqNr, static_cast<SshMsg>(type), Bytes(payload)));
}

// The server's KEXINIT lists.
struct ServerLists {
  std::string kex = "curve25519-sha256,ext-info-s,kex-strict-s-v00@openssh.com";
  std::string hostKey = "ssh-ed25519";
  std::string cipherC2S = "aes128-ctr", cipherS2C = "aes128-ctr";
  std::string macC2S = "hmac-sha2-256", macS2C = "hmac-sha2-256";
  std::string comprC2S = "none", comprS2C = "none";
  bool follows = false;
};

inline std::string KexInitPayload(const ServerLists& l) {
  return std::string(16, '\x5a') + Str(l.kex) + Str(l.hostKey) + Str(l.cipherC2S) + Str(l.cipherS2C) + Str(l.macC2S) +
         Str(l.macS2C) + Str(l.comprC2S) + Str(l.comprS2C) + Str("") + Str("") + std::string(1, l.follows ? 1 : 0) +
         U32(0);
}

// The ten lists of a KEXINIT payload that we sent.
inline std::vector<std::string> KexInitLists(const std::string& p) {
  std::vector<std::string> out;
  uint64_t at = 16;
  for (int i = 0; i < 10 && at + 4 <= p.size(); ++i) {
    const uint32_t n = (uint32_t(uint8_t(p[at])) << 24) | (uint32_t(uint8_t(p[at + 1])) << 16) |
                       (uint32_t(uint8_t(p[at + 2])) << 8) | uint32_t(uint8_t(p[at + 3]));
    out.push_back(p.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

// What the test handlers saw and how they answer.
struct KexScript {
  std::vector<std::string> created;  // names given to CreateHandler
  std::vector<RefPtr<QtSshKexInfo>> infos;
  uint32_t packetsBeforeResult = 1;  // kex-method packets taken before the result
  int64_t reportDelta = 0;           // added to the count of packets reported
  std::string k = std::string("\x00\xa1\xb2\xc3\xd4", 5);
  std::string h = std::string(32, '\x11');
};

class TestKexHandler : public StrellSshKexHandler {
 public:
  explicit TestKexHandler(KexScript& s) : m_s(s) {}
  RefPtr<Xe::Hash> CreateHash() override { return m_xe->CreateHashUnkeyed(u"sha256"); }
  int32_t Work() override {
    if (!m_info) {
      InPort* in = &m_inKexInfo;
      m_info = GetController()->GetQuantum(&in, 1).DynCast<QtSshKexInfo>();
      if (!m_info) return 0;
      m_s.infos.push_back(m_info);
    }
    while (m_nrInPacketsProcessed < m_s.packetsBeforeResult)
      if (!TakePacket()) return 0;
    m_nrInPacketsProcessed = static_cast<uint64_t>(static_cast<int64_t>(m_nrInPacketsProcessed) + m_s.reportDelta);
    PutResult(Bytes(m_s.k), Bytes(m_s.h), RefPtrConst<QtSshDhGroupInfo>());
    return 1;
  }

 private:
  KexScript& m_s;
  RefPtr<QtSshKexInfo> m_info;
};

class TestKexFactory : public SshKexHandlerFactory {
 public:
  TestKexFactory(KexScript& s, const std::string& names, bool allowsNull = false)
      : m_s(s), m_names(Wide(names)), m_allowsNull(allowsNull) {}
  int32_t ProtocolSide() const override { return 1; }
  SeqPtr<WCHAR> KexName() const override { return m_names.AsSeq(); }
  bool IsUsable() const override { return true; }
  bool AllowsNullHostKey() const override { return m_allowsNull; }
  OwnPtr<StrellSshKexHandler> CreateHandler(SeqPtr<WCHAR> kexName) override {
    m_s.created.push_back(Narrow(kexName));
    return OwnPtr<StrellSshKexHandler>(new TestKexHandler(m_s));
  }

 private:
  KexScript& m_s;
  ncwstring m_names;
  bool m_allowsNull;
};

struct TransportSetup {
  std::string kexNames = "curve25519-sha256";
  bool nullHostKey = false;
  std::string hostKeyAlgs = "ssh-ed25519,rsa-sha2-256";
  bool linkReorder = false;
  bool linkMismatch = true;
};

class Harness : public StrellComponent {
 public:
  using Script = std::function<void(Harness&)>;

  explicit Harness(Script script)
      : algs(this),
        obfs(this),
        localVersion(this),
        remoteVersion(this),
        packet(this),
        uaPacket(this),
        connPacket(this),
        eof(this),
        trigger(this),
        options(this),
        ncsIn(this),
        ncsOut(this),
        err(this, kCollect),
        sent(this, kCollect),
        kexStart(this, kCollect),
        keysIn(this, kCollect),
        keysOut(this, kCollect),
        sessionId(this, kCollect),
        inDone(this, kCollect),
        outDone(this, kCollect),
        extInfo(this, kCollect),
        extensions(this, kCollect),
        accept(this, kCollect),
        uaOut(this, kCollect),
        connOut(this, kCollect),
        reorder(this, kCollect),
        debug(this, kCollect),
        unimpl(this, kCollect),
        mismatch(this, kCollect),
        ncsInSeen(this, kCollect),
        ncsOutSeen(this, kCollect),
        obfsSeen(this, kCollect),
        versionSeen(this, kCollect),
        bytesIn(this),
        bytesOut(this, kCollect),
        versionVerify(this, kCollect),
        codecErr(this, kCollect),
        m_script(std::move(script)) {}

  void Run() override { m_script(*this); }

  StrellCtlST& Ctl() { return *GetController(); }

  // Adds the transport as a child with every link the session would make.
  // More links of the transport, made with the rest (components it is to
  // be linked with are added here first).
  using LinkHook = std::function<void(Harness&, StrellSshTransport&, StrellLinks&)>;

  StrellSshTransport& Start(const TransportSetup& setup = TransportSetup(), const LinkHook& more = nullptr) {
    StrellSshTransport* t = new StrellSshTransport;
    t->AddHostKeyAlgs(Wide(setup.hostKeyAlgs).AsSeq());
    t->AddKexHandlerFactory(RefPtr<SshKexHandlerFactory>(new TestKexFactory(kex, setup.kexNames, setup.nullHostKey)));
    StrellLinks l;
    l.Add(&algs, &t->m_inAlgs);
    l.Add(&obfs, &t->m_inObfuscation);
    l.Add(&localVersion, &t->m_inLocalVersion);
    l.Add(&remoteVersion, &t->m_inRemoteVersion);
    l.Add(&packet, &t->m_inTransportPacket);
    l.Add(&uaPacket, &t->m_inUserAuthPacket);
    l.Add(&connPacket, &t->m_inConnectionPacket);
    l.Add(&eof, &t->m_inEof);
    l.Add(&trigger, &t->m_inKexTrigger);
    l.Add(&options, &t->m_inOptions);
    l.Add(&ncsIn, &t->m_inNewCompressStateIn);
    l.Add(&ncsOut, &t->m_inNewCompressStateOut);
    l.Add(&t->GetErrorOutPort(), &err);
    l.Add(&t->m_outPacket, &sent);
    l.Add(&t->m_outKexStart, &kexStart);
    l.Add(&t->m_outKeyMaterialIn, &keysIn);
    l.Add(&t->m_outKeyMaterialOut, &keysOut);
    l.Add(&t->m_outSessionId, &sessionId);
    l.Add(&t->m_outInKexDone, &inDone);
    l.Add(&t->m_outOutKexDone, &outDone);
    l.Add(&t->m_outExtInfo, &extInfo);
    l.Add(&t->m_outExtensions, &extensions);
    l.Add(&t->m_outServiceAccept, &accept);
    l.Add(&t->m_outUserAuthPacket, &uaOut);
    l.Add(&t->m_outConnectionPacket, &connOut);
    l.Add(&t->m_outDebug, &debug);
    l.Add(&t->m_outUnimplemented, &unimpl);
    l.Add(&t->m_outNewCompressStateIn, &ncsInSeen);
    l.Add(&t->m_outNewCompressStateOut, &ncsOutSeen);
    l.Add(&t->m_outObfuscation, &obfsSeen);
    l.Add(&t->m_outLocalVersion, &versionSeen);
    if (setup.linkReorder) l.Add(&t->m_outReorderAlgs, &reorder);
    if (setup.linkMismatch) l.Add(&t->m_outKexMismatch, &mismatch);
    if (more) more(*this, *t, l);
    Ctl().AddComponent(OwnPtr<StrellComponent>(t), SeqPtr<WCHAR>(u"transport"), l, ComponentRole::Dependent);
    m_transport = t;
    return *t;
  }

  // Lets every other component run until nothing is left to do.
  void Settle() {
    for (int i = 0; i < 30; ++i) {
      Ctl().SetHaveWork();
      Ctl().WaitInPort(nullptr, 0);
    }
  }

  template <class T>
  void Put(AutoOutPort<T>& port, const RefPtr<T>& q) {
    PutQuantum(port, q);
  }
  void Put(AutoOutPort<QtSshInPacket>& port, uint32_t seqNr, uint8_t type, const std::string& payload = std::string()) {
    PutQuantum(port, Packet(seqNr, type, payload));
  }

  // Everything queued at one of the collecting ports.
  template <class T>
  std::vector<RefPtr<T>> All(AutoInPort<T>& port) {
    std::vector<RefPtr<T>> out;
    InPort* in = &port;
    while (RefPtr<Quantum> q = Ctl().GetQuantum(&in, 1)) out.push_back(RefPtr<T>(q.DynCast<T>()));
    return out;
  }

  // The message types of the packets sent since the last call.
  std::vector<int> SentTypes() {
    std::vector<int> types;
    for (const RefPtr<QtSshOutPacket>& p : All(sent)) {
      types.push_back(static_cast<int>(p->m_type));
      m_sentLog.push_back(p);
    }
    return types;
  }
  // The payload of the last packet of the type sent so far.
  std::string LastSent(uint8_t type) {
    SentTypes();
    for (uint64_t i = m_sentLog.size(); i-- > 0;)
      if (static_cast<uint8_t>(m_sentLog[i]->m_type) == type) return AsString(m_sentLog[i]->m_data);
    return std::string("<none>");
  }

  // "class/code text" of the transport's error, or "" while it runs.
  std::string Error() {
    std::vector<RefPtr<QtError>> e = All(err);
    if (e.empty()) return std::string();
    return std::to_string(static_cast<uint32_t>(e[0]->m_cls)) + "/" + std::to_string(e[0]->m_code) + " " +
           Narrow(RefPtrConst<QtStr>(e[0]->m_desc));
  }

  // The start of a connection: lists, our version line, the server's.
  void Begin(const std::string& ciphers = "aes128-ctr,aes256-ctr,chacha20-poly1305@openssh.com",
             const std::string& macs = "hmac-sha2-256,hmac-sha2-256-etm@openssh.com", const std::string& compr = "none",
             const std::string& serverVersion = "SSH-2.0-OpenSSH_9.2p1") {
    Put(algs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text(ciphers), Text(macs), Text(compr))));
    Put(localVersion, RefPtr<QtStr>(new QtStr(Wide("SSH-2.0-1.0 StrellSsh: test").AsSeq())));
    Put(remoteVersion, RefPtr<QtStr>(new QtStr(Wide(serverVersion).AsSeq())));
    Settle();
  }

  static constexpr int32_t kCollect = QuantaStore::kNeverFull;

  AutoOutPort<QtSshAlgs> algs;
  AutoOutPort<QtSshObfuscation> obfs;
  AutoOutPort<QtStr> localVersion;
  AutoOutPort<QtStr> remoteVersion;
  AutoOutPort<QtSshInPacket> packet;
  AutoOutPort<QtSshInPacket> uaPacket;
  AutoOutPort<QtSshInPacket> connPacket;
  AutoOutPort<QtEof> eof;
  AutoOutPort<QtSshKexTrigger> trigger;
  AutoOutPort<QtSshOptions> options;
  AutoOutPort<QtSshNewCompressState> ncsIn;
  AutoOutPort<QtSshNewCompressState> ncsOut;

  AutoInPort<QtError> err;
  AutoInPort<QtSshOutPacket> sent;
  AutoInPort<QtSshKexStart> kexStart;
  AutoInPort<QtSshKeyMaterial> keysIn;
  AutoInPort<QtSshKeyMaterial> keysOut;
  AutoInPort<QtSshSessionId> sessionId;
  AutoInPort<QtSshInKexDone> inDone;
  AutoInPort<QtSshOutKexDone> outDone;
  AutoInPort<QtSshExtInfo> extInfo;
  AutoInPort<QtSshExtensions> extensions;
  AutoInPort<QtSshServiceAccept> accept;
  AutoInPort<QtSshInPacket> uaOut;
  AutoInPort<QtSshInPacket> connOut;
  AutoInPort<QtSshReorderAlgs> reorder;
  AutoInPort<QtSshDebug> debug;
  AutoInPort<QtSshUnimplemented> unimpl;
  AutoInPort<QtSshKexMismatch> mismatch;
  AutoInPort<QtSshNewCompressState> ncsInSeen;
  AutoInPort<QtSshNewCompressState> ncsOutSeen;
  AutoInPort<QtSshObfuscation> obfsSeen;
  AutoInPort<QtStr> versionSeen;

  // Ports for a packet decoder and encoder between the transport and a
  // byte stream (linked only by tests that add them).
  AutoOutPort<QtBytes> bytesIn;
  AutoInPort<QtBytes> bytesOut;
  AutoInPort<QtSshVersionVerify> versionVerify;
  AutoInPort<QtError> codecErr;

  KexScript kex;
  StrellSshTransport* m_transport = nullptr;
  std::vector<RefPtr<QtSshOutPacket>> m_sentLog;

 private:
  Script m_script;
};

// The numbers in one text, separated by blanks.
inline std::string Join(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
  return s;
}

// The first exchange up to the idle state: the server's KEXINIT, one kex
// packet (the handler's result follows it), the server's NEWKEYS.
inline void FirstKex(Harness& h, const ServerLists& server = ServerLists()) {
  h.Put(h.packet, 0, 20, KexInitPayload(server));
  h.Settle();
  h.Put(h.packet, 1, 31);
  h.Settle();
  h.Put(h.packet, 2, 21);
  h.Settle();
}

// "number/trigger" of each key-exchange start announced since the last call.
inline std::string KexStarts(Harness& h) {
  std::string s;
  for (const RefPtr<QtSshKexStart>& k : h.All(h.kexStart))
    s += (s.empty() ? "" : " ") + std::to_string(k->m_kexNr) + "/" +
         std::to_string(static_cast<uint32_t>(k->m_kexTriggerType));
  return s;
}

// Runs the script on a controller of its own.
inline void RunScript(Harness::Script script) {
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Harness(std::move(script))), SeqPtr<WCHAR>(u"peer"));
  ctl.Run();
}

}  // namespace transporttest
