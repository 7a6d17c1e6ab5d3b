// Our transport with a key-exchange factory of the test's choice, between
// our packet decoder and encoder, against a real OpenSSH sshd on 127.0.0.1:
// the session is played by the test (settings, socket pump, version and
// host-key answers, the request for "ssh-userauth"); the outcome records
// the negotiated names, the host-key questions and the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "platform/Time.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/transport/StrellSshKexEcdhClient.h"
#include "ssh/transport/StrellSshKeyRexTimeout.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "ssh/transport/StrellSshTransport.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshTransportTestUtil.h"
#include "tests/ssh/SshdPeer.h"

namespace sshdkex {

using namespace transporttest;


// The factory of the exchange, given the session's host-key reply port.
using MakeFactory = std::function<RefPtr<SshKexHandlerFactory>(RefPtr<QtOutPort<QtSshHostKey>>)>;

// Session keeps a reference to this, so it has to outlive the run. kex is read only when factory
// is null; a factory of the test's own names its methods itself.
struct SessionSetup {
  std::string kex, hostKeyAlg, cipher, mac;
  // With no type given, the blob to compare with is an empty string, so a host-key question that
  // carries a key is answered with an error.
  std::string pinned;  // the host key type the server must present; empty: none
  MakeFactory factory = nullptr;  // null: the ECDH factory for kex
  bool requireStrict = true;      // the strict key exchange of OpenSSH
};

// An empty error means the service request was accepted: a run that ends without acceptance has an
// error text, "timed out" if nothing else was reported. After a failed connect only error is set.
struct Outcome {
  std::string error;
  // Holds m_trustEstablished of each question in order of arrival, stored before the answer is
  // chosen, so a refused key leaves an entry too.
  std::vector<bool> trust;  // per host-key question
  int kexDone = 0;
  bool accepted = false, strict = false;
  // In and Out are seen from our side: In is server to client, Out is client to server.
  std::string kex, hostKey, cipherIn, cipherOut, macIn, macOut;
};

// Gives class, code and description, so class 7 with code 14 starts "7/14 ". The text is never
// empty, which Run relies on: it takes a non-empty error as the sign to stop.
inline std::string ErrorText(const RefPtr<QtError>& e) {
  return std::to_string(uint32_t(e->m_cls)) + "/" + std::to_string(e->m_code) + " " +
         Narrow(RefPtrConst<QtStr>(e->m_desc));
}

// Plays the session: feeds settings, pumps the socket, answers version and
// host-key questions, and requests the user-authentication service.
class Session : public StrellComponent {
 public:
  // s and out are kept as references and must outlive the component; the pinned blob is copied.
  Session(const SessionSetup& s, int port, const std::string& pinnedBlob, Outcome& out)
      : m_algs(this), m_localVersion(this), m_options(this), m_packet(this), m_bytesIn(this),
        m_bytesOut(this, kCollect), m_versionVerify(this, kCollect), m_hostKey(this, kCollect),
        m_errors(this, kCollect), m_accept(this, kCollect), m_kexDone(this, kCollect),
        m_sessionId(this, kCollect), m_extensions(this, kCollect), m_higherPackets(this, kCollect),
        m_debug(this, kCollect), m_unimplemented(this, kCollect), m_addInfo(this, kCollect),
        m_inKexDone(this, kCollect), m_mismatch(this, kCollect),
        m_s(s), m_port(port), m_pinned(pinnedBlob), m_out(out) {}

  // Builds and links the four components, feeds the settings, then pumps the socket in rounds
  // until acceptance, an error or the deadline. The raw pointers stay in use after ownership has
  // gone to the controller; t is read once more after the loop.
  void Run() override {
    StrellCtlST& ctl = *GetController();
    auto* t = new StrellSshTransport;
    auto* d = new StrellSshPacketDecoder(1);
    auto* e = new StrellSshPacketEncoder(1);
    auto* rex = new StrellSshKeyRexTimeout;
    // Made before the factory, which takes it as the port for its host-key questions. Linking it
    // to m_hostKey brings those questions to the loop below.
    RefPtr<QtOutPort<QtSshHostKey>> reply(new QtOutPort<QtSshHostKey>());
    {
      StrellLinks r;
      r.Add(reply.Get(), &m_hostKey);
      ctl.AddLinks(r);
    }
    t->AddHostKeyAlgs(Wide(m_s.hostKeyAlg).AsSeq());
    t->AddKexHandlerFactory(m_s.factory ? m_s.factory(reply)
                                        : RefPtr<SshKexHandlerFactory>(
                                              new Factory_StrellSshKexEcdhClient(Wide(m_s.kex).AsSeq(), reply)));

    StrellLinks dl;
    dl.Add(&m_bytesIn, &d->m_inBytes);
    dl.Add(&m_options, &d->m_inOptions);
    dl.Add(&d->m_outVersionVerify, &m_versionVerify);
    dl.Add(&d->GetErrorOutPort(), &m_errors);
    ctl.AddComponent(OwnPtr<StrellComponent>(d), SeqPtr<WCHAR>(u"packetDecoder"), dl, ComponentRole::Dependent);
    StrellLinks el;
    el.Add(&e->m_outBytes, &m_bytesOut);
    // The session's own packets enter the encoder at the same port as the transport's, so the
    // service request does not pass through the transport. The answer does, and comes back on
    // m_accept.
    el.Add(&m_packet, &e->m_inTransportPackets);
    el.Add(&m_options, &e->m_inOptions);
    el.Add(&e->m_outOutstandingRequest, &d->m_inOutstandingRequest);
    el.Add(&e->m_outObfsSeed, &d->m_inObfsSeed);
    el.Add(&e->GetErrorOutPort(), &m_errors);
    ctl.AddComponent(OwnPtr<StrellComponent>(e), SeqPtr<WCHAR>(u"packetEncoder"), el, ComponentRole::Dependent);
    StrellLinks xl;
    xl.Add(&m_options, &rex->m_inOptions);
    xl.Add(&rex->GetErrorOutPort(), &m_errors);
    ctl.AddComponent(OwnPtr<StrellComponent>(rex), SeqPtr<WCHAR>(u"keyRexTimeout"), xl, ComponentRole::Dependent);

    // Each link here has the transport at one end, except the one that takes the peer's version
    // from the decoder to the encoder.
    StrellLinks l;
    l.Add(&m_algs, &t->m_inAlgs);
    l.Add(&m_localVersion, &t->m_inLocalVersion);
    l.Add(&m_options, &t->m_inOptions);
    l.Add(&d->m_outPeerVersion, &t->m_inRemoteVersion);
    l.Add(&d->m_outPeerVersion, &e->m_inPeerVersion);
    l.Add(&d->m_outTransportPackets, &t->m_inTransportPacket);
    l.Add(&d->m_outUserAuthPackets, &t->m_inUserAuthPacket);
    l.Add(&d->m_outConnectionPackets, &t->m_inConnectionPacket);
    l.Add(&d->m_outEof, &t->m_inEof);
    // Decoder, encoder and timeout can each ask for a new exchange; all three requests meet in
    // this one input.
    l.Add(&d->m_outKexTrigger, &t->m_inKexTrigger);
    l.Add(&e->m_outKexTrigger, &t->m_inKexTrigger);
    l.Add(&rex->m_outKexTrigger, &t->m_inKexTrigger);
    // Compression state makes a round trip for each direction: the codec reports to the transport,
    // and the transport's answer goes back to the same codec through the m_outNewCompressState
    // links.
    l.Add(&d->m_outNewCompressState, &t->m_inNewCompressStateIn);
    l.Add(&e->m_outNewCompressState, &t->m_inNewCompressStateOut);
    l.Add(&e->m_outUserAuthSuccessSent, &t->m_inUserAuthSuccessSent);
    l.Add(&t->m_outObfuscation, &d->m_inObfuscation);
    l.Add(&t->m_outObfuscation, &e->m_inObfuscation);
    l.Add(&t->m_outLocalVersion, &e->m_inLocalVersion);
    l.Add(&t->m_outPacket, &e->m_inTransportPackets);
    l.Add(&t->m_outKexStart, &d->m_inKexStart);
    l.Add(&t->m_outKexStart, &rex->m_inKexStart);
    // Key material is split by direction: incoming keys go to the decoder, outgoing keys to the
    // encoder. Swapping the two would leave both sides unable to read each other.
    l.Add(&t->m_outKeyMaterialIn, &d->m_inKeyMaterial);
    l.Add(&t->m_outKeyMaterialOut, &e->m_inKeyMaterial);
    l.Add(&t->m_outExtInfo, &d->m_inExtInfo);
    l.Add(&t->m_outExtInfo, &e->m_inExtInfo);
    l.Add(&t->m_outNewCompressStateIn, &d->m_inNewCompressState);
    l.Add(&t->m_outNewCompressStateOut, &e->m_inNewCompressState);
    // The timeout component sees both the start and the end of an exchange; the session gets the
    // same end signal to time its service request.
    l.Add(&t->m_outOutKexDone, &rex->m_inOutKexDone);
    l.Add(&t->m_outOutKexDone, &m_kexDone);
    l.Add(&t->m_outServiceAccept, &m_accept);
    l.Add(&t->GetErrorOutPort(), &m_errors);
    l.Add(&t->m_outSessionId, &m_sessionId);
    l.Add(&t->m_outExtensions, &m_extensions);
    l.Add(&t->m_outUserAuthPacket, &m_higherPackets);
    l.Add(&t->m_outConnectionPacket, &m_higherPackets);
    l.Add(&t->m_outDebug, &m_debug);
    l.Add(&t->m_outUnimplemented, &m_unimplemented);
    l.Add(&t->m_outXeAddInfo, &m_addInfo);
    l.Add(&t->m_outInKexDone, &m_inKexDone);
    l.Add(&t->m_outKexMismatch, &m_mismatch);
    ctl.AddComponent(OwnPtr<StrellComponent>(t), SeqPtr<WCHAR>(u"transport"), l, ComponentRole::Dependent);

    RefPtr<QtSshOptions> options(new QtSshOptions);
    options->m_requireStrictKex = m_s.requireStrict;
    // One put serves decoder, encoder, timeout and transport, as all four are linked to m_options.
    PutQuantum(m_options, options);
    PutQuantum(m_algs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text(m_s.cipher), Text(m_s.mac), Text("none"))));
    // SSH requires the "SSH-2.0-" prefix. The software version is "1.0", and what follows the
    // space is a comment.
    PutQuantum(m_localVersion, RefPtr<QtStr>(new QtStr(u"SSH-2.0-1.0 StrellSsh: sshd session test")));

    sshdpeer::Connection c(m_port);
    if (!c.Ok()) {
      m_out.error = "connect failed";
      return;
    }
    // GetTickCount64 counts milliseconds, so the whole session has 30 seconds, not each step. The
    // limit is checked only between rounds.
    const uint64_t deadline = GetTickCount64() + 30000;
    while (m_out.error.empty() && GetTickCount64() < deadline) {
      // Sends what earlier rounds produced. Packets and answers made further down in this round go
      // out at the top of the next one.
      c.Send(Take(m_bytesOut));
      const std::string got = c.ReadSome(10);
      // The cast is needed because the port takes a non-const quantum. The temporary from Bytes
      // lives to the end of the statement, so the new RefPtr has its own reference before that one
      // goes.
      if (!got.empty()) PutQuantum(m_bytesIn, RefPtr<QtBytes>(const_cast<QtBytes*>(Bytes(got).Get())));
      Settle();
      // Each question brings its own reply port, so a short-lived out port is linked to it for a
      // single answer. Every peer version is accepted.
      for (const RefPtr<QtSshVersionVerify>& v : All<QtSshVersionVerify>(m_versionVerify)) {
        AutoOutPort<QtSshVersionVerified> ok(this);
        ctl.LinkOutPort(&ok, v->m_outVersionVerified.Get());
        PutQuantum(ok, RefPtr<QtSshVersionVerified>(new QtSshVersionVerified));
      }
      for (const RefPtr<QtSshHostKey>& k : All<QtSshHostKey>(m_hostKey)) {
        m_out.trust.push_back(k->m_trustEstablished);
        // Compares the whole key blob byte for byte, not just the key type.
        if (AsString(k->m_hostKey) == m_pinned) {
          AutoOutPort<QtSshHostKeyVerified> ok(this);
          ctl.LinkOutPort(&ok, k->m_outHostKeyVerified.Get());
          PutQuantum(ok, RefPtr<QtSshHostKeyVerified>(new QtSshHostKeyVerified));
        } else {
          // The refusal does not stop the loop by itself; the run ends when an error arrives on
          // m_errors, or at the deadline.
          AutoOutPort<QtError> no(this);
          ctl.LinkOutPort(&no, k->m_outHostKeyError.Get());
          PutQuantum(no, MakeError(ErrCls::LocalSshDisconn, 9, u"Session: host key differs from the pinned key"));
        }
      }
      // If several errors arrive in one round, the last one is kept. Acceptance is still looked at
      // in the same round, so an outcome can have both.
      for (const RefPtr<QtError>& x : All<QtError>(m_errors)) m_out.error = ErrorText(x);
      const size_t done = All<QtSshOutKexDone>(m_kexDone).size();
      // Tests the count before it is raised, so only the first completed exchange triggers the
      // request. Two completions in one round give done 2 with kexDone 0: one request, then
      // kexDone 2. A later rekey finds kexDone above 0 and sends nothing.
      if (done > 0 && m_out.kexDone == 0)
        PutQuantum(m_packet, RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::ServiceRequest, Bytes(Str("ssh-userauth")))));
      m_out.kexDone += static_cast<int>(done);
      // The request and its reply both cross after the exchange, so acceptance shows that the new
      // keys work in both directions.
      if (!All<QtSshServiceAccept>(m_accept).empty()) m_out.accepted = true;
      if (m_out.accepted) break;
    }
    if (m_out.error.empty() && !m_out.accepted) m_out.error = "timed out";
    // This is what the transport settled on, not the requireStrict that was asked for.
    m_out.strict = t->m_kexStrict;
    m_out.kex = Narrow(t->m_negKexAlg);
    m_out.hostKey = Narrow(t->m_negHostKeyAlg);
    m_out.cipherIn = Narrow(t->m_negCipherAlgIn);
    m_out.cipherOut = Narrow(t->m_negCipherAlgOut);
    m_out.macIn = Narrow(t->m_negMacAlgIn);
    m_out.macOut = Narrow(t->m_negMacAlgOut);
  }

 private:
  // The in ports are drained only between rounds, and some not at all, so they must not fill up.
  static constexpr int32_t kCollect = QuantaStore::kNeverFull;

  // Gives the components ten turns with a zero wait. A packet may need several, going from decoder
  // to transport to encoder; work left over continues in the next round.
  void Settle() {
    for (int i = 0; i < 10; ++i) {
      GetController()->SetHaveWork();
      GetController()->WaitInPort(nullptr, 0);
    }
  }
  template <class T>
  std::vector<RefPtr<T>> All(InPort& port) {
    // Empties the port in order of arrival. A quantum is handed out once, so a second call returns
    // only what has come since.
    std::vector<RefPtr<T>> out;
    InPort* in = &port;
    while (RefPtr<Quantum> q = GetController()->GetQuantum(&in, 1)) out.push_back(RefPtr<T>(q.DynCast<T>()));
    return out;
  }
  std::string Take(InPort& port) {
    std::string s;
    for (const RefPtr<QtBytes>& b : All<QtBytes>(port)) s += AsString(b);
    return s;
  }

  AutoOutPort<QtSshAlgs> m_algs;
  AutoOutPort<QtStr> m_localVersion;
  AutoOutPort<QtSshOptions> m_options;
  AutoOutPort<QtSshOutPacket> m_packet;
  AutoOutPort<QtBytes> m_bytesIn;
  AutoInPort<QtBytes> m_bytesOut;
  AutoInPort<QtSshVersionVerify> m_versionVerify;
  AutoInPort<QtSshHostKey> m_hostKey;
  AutoInPort<QtError> m_errors;
  AutoInPort<QtSshServiceAccept> m_accept;
  AutoInPort<QtSshOutKexDone> m_kexDone;
  // What the transport reports that this test does not look at.
  AutoInPort<QtSshSessionId> m_sessionId;
  AutoInPort<QtSshExtensions> m_extensions;
  AutoInPort<QtSshInPacket> m_higherPackets;
  AutoInPort<QtSshDebug> m_debug;
  AutoInPort<QtSshUnimplemented> m_unimplemented;
  AutoInPort<QtSshXeAddInfo> m_addInfo;
  AutoInPort<QtSshInKexDone> m_inKexDone;
  AutoInPort<QtSshKexMismatch> m_mismatch;
  const SessionSetup& m_s;
  int m_port;
  std::string m_pinned;
  Outcome& m_out;
};

// A session with the server on port that must present the host key
// pinnedBlob.
inline Outcome RunSession(int port, const std::string& pinnedBlob, const SessionSetup& s) {
  // Declared before the controller, so it is destroyed after it and the session's reference to it
  // stays valid throughout.
  Outcome out;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Session(s, port, pinnedBlob, out)), SeqPtr<WCHAR>(u"session"));
  ctl.Run();
  return out;
}

inline Outcome RunSession(const sshdpeer::Sshd& sshd, const SessionSetup& s) {
  // Turns the key type into the server's actual blob. HostKeyBlob is not asked when no type is
  // pinned.
  return RunSession(sshd.Port(), s.pinned.empty() ? std::string() : sshd.HostKeyBlob(s.pinned), s);
}

}  // namespace sshdkex
