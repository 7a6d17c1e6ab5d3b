// Runs one key-exchange handler against a server scripted by the test: the
// script answers each packet the handler sends with the packets of its
// reply; host keys that reach the session are accepted (or refused when the
// test says so); the outcome records what the handler sent, whether the
// session was asked, and the result or the error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/QtSspiResult.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/StrellSshKexHandler.h"
#include "tests/ssh/SshTransportTestUtil.h"

namespace kexdriver {

using transporttest::AsString;
using transporttest::Bytes;
using transporttest::Narrow;
using transporttest::Text;

// The payload leaves out the message number, which travels apart in type, both for packets from
// the handler and for those of the script.
struct Packet {
  int type = 0;
  std::string payload;
};

// Answers one packet of the handler with the server's packets.
using Script = std::function<std::vector<Packet>(const Packet& fromClient, const QtSshKexInfo& info)>;

// The driver fills this by reference while it runs. k, h, groupInfo and packets are set only
// together with result, and error stays empty when a result arrives.
struct Outcome {
  std::vector<Packet> sent;  // what the handler sent, in order
  // asked is set as soon as a host key arrives, before the answer, so it is true for a refused key
  // too.
  bool asked = false, result = false;
  std::string hostKeyAlg, hostKey;
  bool trust = false;
  std::string k, h, error;
  RefPtrConst<QtSshDhGroupInfo> groupInfo;
  // The handler's own count, copied from its result, not a count kept by the driver.
  uint64_t packets = 0;
  // What the GSS exchange hands on through its reply ports.
  RefPtr<QtSspiResult> sspiResult;
  // Every error is kept in order of arrival, whereas a second sspiResult would replace the first.
  std::vector<RefPtr<QtSshKexGssError>> gssErrors;
};

// The driver keeps a reference to this, so it has to outlive the run.
struct Setup {
  std::string kex;
  // An empty string makes the kex info carry a null string instead of an empty one.
  std::string negotiatedHostKey = "ssh-ed25519";
  bool refuseHostKey = false;
  // Packets the server sends before it sees anything of the handler.
  std::vector<Packet> first;
  // The GSS factory's reply ports, linked to the driver when given.
  RefPtr<QtOutPort<QtSspiResult>> sspiResultPort;
  RefPtr<QtOutPort<QtSshKexGssError>> gssErrorPort;
};

// Gives "class/code description": class 7, code 3 and the description "x" become "7/3 x".
inline std::string ErrorText(const QtError& e) {
  return std::to_string(uint32_t(e.m_cls)) + "/" + std::to_string(e.m_code) + " " +
         Narrow(RefPtrConst<QtStr>(e.m_desc));
}

class Driver : public StrellComponent {
 public:
  // Takes over the handler, but setup and out remain the caller's and must outlive the driver.
  Driver(OwnPtr<StrellSshKexHandler> handler, const Setup& setup, Script script, Outcome& out)
      : m_info(this), m_packet(this), m_inPacket(this), m_inHostKey(this), m_inResult(this), m_inError(this),
        m_inSspiResult(this, QuantaStore::kNeverFull), m_inGssError(this, QuantaStore::kNeverFull),
        m_handler(static_cast<OwnPtr<StrellSshKexHandler>&&>(handler)), m_setup(setup),
        m_script(std::move(script)), m_out(out) {}

  // The host-key reply port that the handler's factory is to be given.
  static RefPtr<QtOutPort<QtSshHostKey>> NewHostKeyPort() { return RefPtr<QtOutPort<QtSshHostKey>>(new QtOutPort<QtSshHostKey>()); }

  // Plays the session: links the handler's ports, starts the exchange and then serves whatever
  // arrives until a result or an error ends it.
  void Run() override {
    StrellCtlST* ctl = GetController();
    StrellLinks reply;
    // The factory got this port before the driver existed, so it is linked here, apart from the
    // handler's own ports and before the handler is added.
    reply.Add(m_hostKeyPort.Get(), &m_inHostKey);
    if (m_setup.sspiResultPort) reply.Add(m_setup.sspiResultPort.Get(), &m_inSspiResult);
    if (m_setup.gssErrorPort) reply.Add(m_setup.gssErrorPort.Get(), &m_inGssError);
    ctl->AddLinks(reply);
    // The plain pointer is taken first because m_handler gives up ownership when the component is
    // added, while the links still need the addresses of the handler's ports.
    StrellSshKexHandler* h = m_handler.Get();
    h->SetVerifiedHostKey(RefPtr<SshVerifiedHostKey>(new SshVerifiedHostKey));
    StrellLinks l;
    l.Add(&m_info, &h->m_inKexInfo);
    l.Add(&m_packet, &h->m_inPacket);
    l.Add(&h->m_outPacket, &m_inPacket);
    l.Add(&h->m_outKexResult, &m_inResult);
    l.Add(&h->GetErrorOutPort(), &m_inError);
    ctl->AddComponent(OwnPtr<StrellComponent>(m_handler.Release()), SeqPtr<WCHAR>(u"kexHandler"), l,
                      ComponentRole::Dependent);
    RefPtr<QtSshKexInfo> info(new QtSshKexInfo(
        1, Text("SSH-2.0-client"), Text("SSH-2.0-server"),
        RefPtrConst<QtSshOutPacket>(new QtSshOutPacket(SshMsg::KexInit, Bytes("local"))),
        RefPtrConst<QtSshInPacket>(new QtSshInPacket(0, SshMsg::KexInit, Bytes("remote"))), Text(m_setup.kex),
        m_setup.negotiatedHostKey.empty() ? RefPtrConst<QtStr>() : Text(m_setup.negotiatedHostKey),
        RefPtr<SshSigner>()));
    // Kept so that the script sees the very versions, KexInit packets and names the handler was
    // given.
    m_kexInfo = info;
    PutQuantum(m_info, info);
    // These go out before any packet of the handler is read, so a test can have the server speak
    // first.
    for (const Packet& p : m_setup.first) Send(p);

    // Limits the number of wake-ups, not the time: a handler that keeps sending without finishing
    // ends as "no end".
    for (int rounds = 0; rounds < 100; ++rounds) {
      // The two GSS ports are not waited for. What arrives there is picked up in a round that one
      // of these four ports starts.
      InPort* any[] = {&m_inPacket, &m_inHostKey, &m_inResult, &m_inError};
      ctl->WaitInPort(any, 4);
      InPort* in = &m_inPacket;
      // Packets, host key and GSS replies are read before the result and the error, because those
      // two return at once and would lose whatever came in the same round.
      while (RefPtr<QtSshOutPacket> p = ctl->GetQuantum(&in, 1).DynCast<QtSshOutPacket>()) {
        Packet got{static_cast<int>(p->m_type), AsString(p->m_data)};
        m_out.sent.push_back(got);
        // The whole reply to one packet is sent before the handler's next packet is looked at.
        for (const Packet& r : m_script(got, *m_kexInfo.Get())) Send(r);
      }
      InPort* hk = &m_inHostKey;
      if (RefPtr<QtSshHostKey> key = ctl->GetQuantum(&hk, 1).DynCast<QtSshHostKey>()) {
        m_out.asked = true;
        m_out.hostKeyAlg = Narrow(key->m_hostKeyAlg);
        m_out.hostKey = AsString(key->m_hostKey);
        m_out.trust = key->m_trustEstablished;
        if (m_setup.refuseHostKey) {
          // The answer goes through a port that the key itself brought along, so a port is made
          // and linked for this one answer.
          AutoOutPort<QtError> no(this);
          ctl->LinkOutPort(&no, key->m_outHostKeyError.Get());
          PutQuantum(no, MakeError(ErrCls::LocalSshDisconn, 9, u"Session: host key refused"));
        } else {
          AutoOutPort<QtSshHostKeyVerified> v(this);
          ctl->LinkOutPort(&v, key->m_outHostKeyVerified.Get());
          PutQuantum(v, RefPtr<QtSshHostKeyVerified>(new QtSshHostKeyVerified));
        }
      }
      InPort* sr = &m_inSspiResult;
      if (RefPtr<QtSspiResult> q = ctl->GetQuantum(&sr, 1).DynCast<QtSspiResult>()) m_out.sspiResult = q;
      InPort* ge = &m_inGssError;
      while (RefPtr<QtSshKexGssError> q = ctl->GetQuantum(&ge, 1).DynCast<QtSshKexGssError>()) m_out.gssErrors.push_back(q);
      InPort* res = &m_inResult;
      // Looked at before the error, so a round that holds both counts as a result.
      if (RefPtr<QtSshKexResult> r = ctl->GetQuantum(&res, 1).DynCast<QtSshKexResult>()) {
        m_out.result = true;
        m_out.k = AsString(r->m_k);
        m_out.h = AsString(r->m_h);
        m_out.groupInfo = r->m_dhGroupInfo;
        m_out.packets = r->m_nrInPacketsProcessed;
        return;
      }
      InPort* err = &m_inError;
      if (RefPtr<QtError> e = ctl->GetQuantum(&err, 1).DynCast<QtError>()) {
        m_out.error = ErrorText(*e.Get());
        return;
      }
    }
    m_out.error = "no end";
  }

  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyPort = NewHostKeyPort();

 private:
  // Numbers the packets in sending order, whether they come from the setup or the script: the
  // first gets 3, the next 4.
  void Send(const Packet& p) {
    PutQuantum(m_packet, RefPtr<QtSshInPacket>(new QtSshInPacket(m_seq++, static_cast<SshMsg>(p.type), Bytes(p.payload))));
  }

  AutoOutPort<QtSshKexInfo> m_info;
  AutoOutPort<QtSshInPacket> m_packet;
  AutoInPort<QtSshOutPacket> m_inPacket;
  AutoInPort<QtSshHostKey> m_inHostKey;
  AutoInPort<QtSshKexResult> m_inResult;
  AutoInPort<QtError> m_inError;
  AutoInPort<QtSspiResult> m_inSspiResult;
  AutoInPort<QtSshKexGssError> m_inGssError;
  OwnPtr<StrellSshKexHandler> m_handler;
  const Setup& m_setup;
  Script m_script;
  Outcome& m_out;
  RefPtr<QtSshKexInfo> m_kexInfo;
  uint32_t m_seq = 3;
};

// Runs the handler that make builds with the driver's host-key port.
inline Outcome Run(const Setup& setup, const std::function<OwnPtr<StrellSshKexHandler>(RefPtr<QtOutPort<QtSshHostKey>>)>& make,
                   Script script) {
  Outcome out;
  RefPtr<QtOutPort<QtSshHostKey>> port = Driver::NewHostKeyPort();
  OwnPtr<StrellSshKexHandler> h = make(port);
  auto* d = new Driver(static_cast<OwnPtr<StrellSshKexHandler>&&>(h), setup, std::move(script), out);
  // The port has to be the one make received, and set before the controller runs, since Run links
  // it. With the driver's default port the handler's host keys would reach nobody.
  d->m_hostKeyPort = port;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(d), SeqPtr<WCHAR>(u"session"));
  ctl.Run();
  return out;
}

}  // namespace kexdriver
