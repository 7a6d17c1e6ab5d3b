// A driver component for provider tests: it plays the root of one provider
// under a real controller (sends the init, batches of requests and the end
// or close orders, and records the responses, logs, errors and transfer
// notifications that come back, in arrival order).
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

// What reached the driver, in arrival order: "resp <id> <type> [<status>]",
// "log <code>", "error <text>", "notify <path> <bytes>".
struct Seen {
  std::vector<std::string> events;
  std::vector<RefPtr<QtKroLog>> logs;
  std::vector<RefPtr<QtKroResponse>> responses;
  std::vector<RefPtr<QtError>> errors;

  std::string Join() const {
    std::string s;
    for (const std::string& e : events) s += (s.empty() ? "" : " | ") + e;
    return s;
  }
};

class Driver : public StrellComponent {
 public:
  using Body = std::function<void(Driver&)>;

  Driver(StrellKroProvider* provider, Seen& seen, Body body, const char16_t* providerName = u"kroTest@/data")
      : seen(seen),
        outInit(this),
        outBatch(this),
        outKroEof(this),
        outClose(this),
        inResponse(this),
        inLog(this),
        errIn(this),
        inNotify(this),
        m_provider(provider),
        m_body(std::move(body)),
        m_providerName(providerName),
        m_responsePort(new QtOutPort<QtKroResponse>),
        m_logPort(new QtOutPort<QtKroLog>) {}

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
    StrellLinks replies;
    replies.Add(m_responsePort.Get(), &inResponse);
    replies.Add(m_logPort.Get(), &inLog);
    GetController()->AddLinks(replies);
  }

  void Run() override {
    try {
      m_body(*this);
    } catch (WaitAbandoned&) {
    }
  }

  StrellCtlST& Ctl() { return *GetController(); }
  Seen& seen;

  void Init(RefPtr<QtNameValueTree> tree, uint32_t idx = 3) {
    PutQuantum(outInit, RefPtr<QtKroInit>(new QtKroInit(idx, std::move(tree), m_logPort)));
  }

  RefPtr<QtKroRequest> Request(uint32_t id, KroRequestType type, QuantumS* content, bool withLog = true) {
    return RefPtr<QtKroRequest>(
        new QtKroRequest(id, type, RefPtr<QuantumS>(content), m_responsePort, withLog ? m_logPort : nullptr, false));
  }

  void Send(std::initializer_list<RefPtr<QtKroRequest>> requests) {
    RefPtr<QtVect<QtKroRequest>> batch(new QtVect<QtKroRequest>);
    for (const RefPtr<QtKroRequest>& r : requests) batch->Add(RefPtrConst<QtKroRequest>(r));
    PutQuantum(outBatch, batch);
  }

  // Takes whatever arrives next and records it; false once nothing more can.
  bool Next() {
    InPort* ins[] = {&inResponse, &inLog, &errIn, &inNotify};
    // The reply ports stay linked while the driver holds them, so the end
    // of the provider shows as its error port going unlinked.
    RefPtr<Quantum> q = Ctl().GetQuantum(ins, 4);
    while (!q) {
      if (!Ctl().IsLinked(&errIn)) return false;
      Ctl().AddExitChild();
      Ctl().WaitInPort(ins, 4);
      q = Ctl().GetQuantum(ins, 4);
    }
    if (QtKroResponse* r = q.DynCast<QtKroResponse>()) {
      std::string e = "resp " + std::to_string(r->m_id) + " " + std::to_string(static_cast<uint32_t>(r->m_type));
      if (const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>())
        e += " " + std::to_string(static_cast<uint32_t>(s->m_statusCode));
      seen.events.push_back(e);
      seen.responses.push_back(RefPtr<QtKroResponse>(r));
    } else if (QtKroLog* l = q.DynCast<QtKroLog>()) {
      seen.events.push_back("log " + std::to_string(static_cast<uint32_t>(l->m_code)));
      seen.logs.push_back(RefPtr<QtKroLog>(l));
    } else if (QtError* x = q.DynCast<QtError>()) {
      seen.events.push_back("error " + N(x->m_desc->AsSeq()));
      seen.errors.push_back(RefPtr<QtError>(x));
    } else if (QtKroNotifyTransfer* n = q.DynCast<QtKroNotifyTransfer>()) {
      seen.events.push_back("notify " + N(n->m_nativePath->AsSeq()) + " " + std::to_string(n->m_bytesWritten));
    }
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

  AutoOutPort<QtKroInit> outInit;
  AutoOutPort<QtVect<QtKroRequest>> outBatch;
  AutoOutPort<QtKroEof> outKroEof;
  AutoOutPort<QtEof> outClose;
  AutoInPort<QtKroResponse> inResponse;
  AutoInPort<QtKroLog> inLog;
  AutoInPort<QtError> errIn;
  AutoInPort<QtKroNotifyTransfer> inNotify;

 private:
  StrellKroProvider* m_provider;
  Body m_body;
  const char16_t* m_providerName;
  RefPtr<QtOutPort<QtKroResponse>> m_responsePort;
  RefPtr<QtOutPort<QtKroLog>> m_logPort;
};

// A mount entry: a "Provider" node with the given value and the children.
inline RefPtr<QtNameValueTree> Tree(std::initializer_list<std::pair<const char16_t*, const char16_t*>> kv,
                                    const char16_t* provider = u"StrellKroTest") {
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  for (const auto& [k, v] : kv)
    nested->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(k), v ? Str(v) : nullptr, nullptr)));
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"Provider"), Str(provider), nested));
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
