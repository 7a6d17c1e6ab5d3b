// A driver component for provider tests: it plays the root of one provider
// under a real controller (sends the init, batches of requests and the end
// or close orders, and records the responses, logs, errors and transfer
// notifications that come back, in arrival order). Its base, KroPeer, serves
// the root's test bench (KroRootFixture.h) as well.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "framework/StrellCtlST.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/StrellKroProvider.h"

namespace vfstest {

// A settings node, and a list of key/value children (a null value: none).
using KeyValues = std::initializer_list<std::pair<const char16_t*, const char16_t*>>;

inline RefPtr<QtNameValueTree> Node(const char16_t* name, const char16_t* value,
                                    RefPtr<QtVectS<QtNameValueTree>> nested = nullptr) {
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(name), value ? Str(value) : nullptr, std::move(nested)));
}

inline RefPtr<QtVectS<QtNameValueTree>> Children(KeyValues kv) {
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  for (const auto& [k, v] : kv) nested->Add(RefPtrConst<QtNameValueTree>(Node(k, v)));
  return nested;
}

// What came back, in arrival order: "resp <id> <type> [<status>]",
// "log <code>" ("i" after an internal one where the driver marks them),
// "error <text>", and what the driver adds ("notify <path> <bytes>",
// "upload").
struct Seen {
  std::vector<std::string> events;
  std::vector<RefPtr<QtKroLog>> logs;
  std::vector<RefPtr<QtKroResponse>> responses;
  std::vector<RefPtr<QtError>> errors;

  std::string Join() const { return vfstest::Join(events); }
  // The response to id, or null.
  const QtKroResponse* WaitFor(uint32_t id) const {
    for (const RefPtr<QtKroResponse>& r : responses)
      if (r->m_id == id) return r.Get();
    return nullptr;
  }
  // The log records with this code, rendered from their encoding (items
  // after the head).
  std::vector<std::string> LogBodies(uint32_t code) const {
    std::vector<std::string> out;
    for (const RefPtr<QtKroLog>& l : logs)
      if (static_cast<uint32_t>(l->m_code) == code) out.push_back(RenderEncoded(l->m_data->GetData(), true));
    return out;
  }
};

// The side that sends file-system requests to the component under test (a
// provider or the root): the init, batch and end-of-requests ports, the
// reply ports every request carries and the in-ports they feed, and the
// wait for what comes back.
class KroPeer : public StrellComponent {
 public:
  StrellCtlST& Ctl() { return *GetController(); }
  // Sends the records through this port instead (a KroLogPort keeps a
  // level, as the process's server does); before the component starts.
  void UseLogPort(RefPtr<QtOutPort<QtKroLog>> port) { m_logPort = std::move(port); }

  RefPtr<QtKroRequest> Request(uint32_t id, KroRequestType type, QuantumS* content, bool withLog = true) {
    return RefPtr<QtKroRequest>(
        new QtKroRequest(id, type, RefPtr<QuantumS>(content), m_responsePort, withLog ? m_logPort : nullptr, false));
  }

  void Send(std::initializer_list<RefPtr<QtKroRequest>> requests) { Send(std::vector<RefPtr<QtKroRequest>>(requests)); }
  void Send(const std::vector<RefPtr<QtKroRequest>>& requests) {
    RefPtr<QtVect<QtKroRequest>> batch(new QtVect<QtKroRequest>);
    for (const RefPtr<QtKroRequest>& r : requests) batch->Add(RefPtrConst<QtKroRequest>(r));
    PutQuantum(outBatch, batch);
  }

  AutoOutPort<QtKroInit> outInit;
  AutoOutPort<QtVect<QtKroRequest>> outBatch;
  AutoOutPort<QtKroEof> outKroEof;
  AutoInPort<QtKroResponse> inResponse;
  AutoInPort<QtKroLog> inLog;

 protected:
  KroPeer()
      : outInit(this),
        outBatch(this),
        outKroEof(this),
        inResponse(this),
        inLog(this),
        m_responsePort(new QtOutPort<QtKroResponse>),
        m_logPort(new QtOutPort<QtKroLog>) {}

  void SendInit(uint32_t idx, RefPtr<QtNameValueTree> settings) {
    PutQuantum(outInit, RefPtr<QtKroInit>(new QtKroInit(idx, std::move(settings), m_logPort)));
  }
  // Links the requests' reply ports to inResponse and inLog.
  void LinkReplies() {
    StrellLinks replies;
    replies.Add(m_responsePort.Get(), &inResponse);
    replies.Add(m_logPort.Get(), &inLog);
    GetController()->AddLinks(replies);
  }
  // What arrives next on the reply ports, the component's error port and
  // one more port; null once the component has ended and nothing is left.
  RefPtr<Quantum> NextQuantum(InPort* errors, InPort* more) {
    InPort* ins[] = {&inResponse, &inLog, errors, more};
    return NextOrEnd(Ctl(), ins, 4, errors);
  }
  // Records a response, log or error in seen; false for anything else.
  static bool Record(Seen& seen, const RefPtr<Quantum>& q, bool markInternal) {
    if (QtKroResponse* r = q.DynCast<QtKroResponse>()) {
      std::string e = "resp " + std::to_string(r->m_id) + " " + std::to_string(static_cast<uint32_t>(r->m_type));
      if (const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>())
        e += " " + std::to_string(static_cast<uint32_t>(s->m_statusCode));
      seen.events.push_back(e);
      seen.responses.push_back(RefPtr<QtKroResponse>(r));
    } else if (QtKroLog* l = q.DynCast<QtKroLog>()) {
      seen.events.push_back("log " + std::to_string(static_cast<uint32_t>(l->m_code)) +
                            (markInternal && l->m_internal ? "i" : ""));
      seen.logs.push_back(RefPtr<QtKroLog>(l));
    } else if (QtError* x = q.DynCast<QtError>()) {
      seen.events.push_back("error " + N(x->m_desc->AsSeq()));
      seen.errors.push_back(RefPtr<QtError>(x));
    } else {
      return false;
    }
    return true;
  }

  RefPtr<QtOutPort<QtKroResponse>> m_responsePort;
  RefPtr<QtOutPort<QtKroLog>> m_logPort;
};

class Driver : public KroPeer {
 public:
  using Body = std::function<void(Driver&)>;

  Driver(StrellKroProvider* provider, Seen& seen, Body body, const char16_t* providerName = u"kroTest@/data")
      : seen(seen),
        outClose(this),
        errIn(this),
        inNotify(this),
        m_provider(provider),
        m_body(std::move(body)),
        m_providerName(providerName) {}

  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&outInit, &m_provider->m_inInit);
    links.Add(&outBatch, &m_provider->m_inRequests);
    links.Add(&outKroEof, &m_provider->m_inEof);
    links.Add(&outClose, &m_provider->m_inClose);
    links.Add(&m_provider->GetErrorOutPort(), &errIn);
    links.Add(&m_provider->m_outNotifyTransfer, &inNotify);
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_provider), m_providerName, links,
                                  ComponentRole::Dependent);
    LinkReplies();
  }

  void Run() override {
    try {
      m_body(*this);
    } catch (WaitAbandoned&) {
    }
  }

  Seen& seen;

  void Init(RefPtr<QtNameValueTree> tree, uint32_t idx = 3) { SendInit(idx, std::move(tree)); }

  // Takes whatever arrives next and records it; false once nothing more can.
  bool Next() {
    RefPtr<Quantum> q = NextQuantum(&errIn, &inNotify);
    if (!q) return false;
    if (Record(seen, q, false)) return true;
    if (QtKroNotifyTransfer* n = q.DynCast<QtKroNotifyTransfer>())
      seen.events.push_back("notify " + N(n->m_nativePath->AsSeq()) + " " + std::to_string(n->m_bytesWritten));
    return true;
  }
  void Take(size_t n) {
    while (n-- && Next()) {
    }
  }
  // Everything until the provider is gone.
  void Drain() {
    while (Next()) {
    }
  }

  AutoOutPort<QtEof> outClose;
  AutoInPort<QtError> errIn;
  AutoInPort<QtKroNotifyTransfer> inNotify;

 private:
  StrellKroProvider* m_provider;
  Body m_body;
  const char16_t* m_providerName;
};

// A mount entry: a "Provider" node with the given value and the children.
inline RefPtr<QtNameValueTree> Tree(KeyValues kv, const char16_t* provider = u"StrellKroTest") {
  return Node(u"Provider", provider, Children(kv));
}

inline RefPtr<QtNameValueTree> MountTree() { return Tree({{u"MountPath", u"/data"}}); }

// Runs the driver and the provider to the end; returns what the driver saw.
inline Seen RunDriver(StrellKroProvider* p, Driver::Body body, const char16_t* providerName = u"kroTest@/data") {
  Seen seen;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(p, seen, std::move(body), providerName)), u"kroRoot");
  ctl.Run();
  return seen;
}

}  // namespace vfstest
