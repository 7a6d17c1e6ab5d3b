// Drives a provider (the local one by default) through a real controller, as the
// root does: the init, batches of requests, and the end or close orders.
// The body runs on the driver's fiber; Call sends one batch and collects
// its answers, logs are kept in arrival order.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "tests/vfs/ProviderDriver.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace wintest {

using vfstest::N;
using vfstest::Str;

inline RefPtr<QtNameValueTree> Tree(const std::vector<std::pair<std::u16string, std::u16string>>& kv) {
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  for (const auto& [k, v] : kv)
    nested->Add(RefPtrConst<QtNameValueTree>(
        new QtNameValueTree(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(k.c_str(), k.size()))),
                            RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(v.c_str(), v.size()))), nullptr)));
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"Provider"), Str(u"Win"), nested));
}

// A file-system path in the drive form of a POSIX path under drive C: = "/".
inline std::u16string WinOf(const std::string& posix) {
  std::u16string s(u"C:");
  for (char c : posix) s.push_back(c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c)));
  return s;
}

class WinDriver : public vfstest::KroPeer {
 public:
  using Body = std::function<void(WinDriver&)>;

  WinDriver(StrellKroProvider* provider, Body body)
      : outClose(this), errIn(this), inNotify(this), m_provider(provider), m_body(std::move(body)) {}

  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&outInit, &m_provider->m_inInit);
    links.Add(&outBatch, &m_provider->m_inRequests);
    links.Add(&outKroEof, &m_provider->m_inEof);
    links.Add(&outClose, &m_provider->m_inClose);
    links.Add(&m_provider->GetErrorOutPort(), &errIn);
    links.Add(&m_provider->m_outNotifyTransfer, &inNotify);
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_provider), u"kroWin@/m", links, ComponentRole::Dependent);
    LinkReplies();
  }

  void Run() override {
    try {
      m_body(*this);
    } catch (WaitAbandoned&) {
    }
  }

  void Init(RefPtr<QtNameValueTree> tree) { SendInit(1, std::move(tree)); }

  RefPtr<QtKroRequest> Request(KroRequestType type, QuantumS* content, bool internal = false) {
    return RefPtr<QtKroRequest>(
        new QtKroRequest(++m_nextId, type, RefPtr<QuantumS>(content), m_responsePort, m_logPort, internal));
  }

  // What arrives next; null once the provider is gone.
  RefPtr<Quantum> Take() { return NextQuantum(&errIn, &inNotify); }

  // Takes what arrives next and keeps it; false once the provider is gone.
  bool Next() {
    RefPtr<Quantum> q = Take();
    if (!q) return false;
    if (QtKroResponse* r = q.DynCast<QtKroResponse>()) {
      responses[r->m_id] = RefPtr<QtKroResponse>(r);
      order.push_back(r->m_id);
    } else if (QtKroLog* l = q.DynCast<QtKroLog>()) {
      logs.push_back(RefPtr<QtKroLog>(l));
    } else if (QtError* e = q.DynCast<QtError>()) {
      errors.push_back(N(e->m_desc->AsSeq()));
    } else if (QtKroNotifyTransfer* n = q.DynCast<QtKroNotifyTransfer>()) {
      notifies.push_back(N(n->m_nativePath->AsSeq()) + " " + std::to_string(n->m_bytesWritten));
    }
    return true;
  }

  // The next response, the rest dropped and nothing kept (for long runs);
  // null once the provider is gone.
  RefPtr<QtKroResponse> NextResponse() {
    for (RefPtr<Quantum> q = Take(); q; q = Take())
      if (QtKroResponse* r = q.DynCast<QtKroResponse>()) return RefPtr<QtKroResponse>(r);
    return nullptr;
  }
  // Whether a response waits already.
  bool HasResponse() {
    InPort* ins[] = {&inResponse};
    return GetController()->HasInput(ins, 1);
  }
  static bool Ok(const RefPtr<QtKroResponse>& r) { return r && StatusOf(r) == 0; }

  // Sends the batch and waits for the answers of all its requests.
  std::vector<RefPtr<QtKroResponse>> Call(const std::vector<RefPtr<QtKroRequest>>& requests) {
    Send(requests);
    std::vector<RefPtr<QtKroResponse>> out;
    for (const RefPtr<QtKroRequest>& r : requests) {
      while (!responses.count(r->m_id))
        if (!Next()) return out;
      out.push_back(responses[r->m_id]);
    }
    return out;
  }
  RefPtr<QtKroResponse> Call1(KroRequestType type, QuantumS* content) { return Call({Request(type, content)})[0]; }

  static uint32_t StatusOf(const RefPtr<QtKroResponse>& r) {
    const QtKroStatus* s = r ? r->m_content.DynCast<QtKroStatus>() : nullptr;
    return s ? static_cast<uint32_t>(s->m_statusCode) : 0xFFFFu;
  }

  // --- request helpers ------------------------------------------------------------------------
  // Opens a file; the handle, or null with *status set.
  RefPtr<QtBytes> Open(const char16_t* path, uint32_t flags, uint32_t access, uint32_t* status = nullptr,
                       RefPtr<QtKroAttrs> attrs = nullptr) {
    RefPtr<QtKroResponse> r =
        Call1(KroRequestType::Open, new QtKroOpen(Str(path), access, flags, attrs ? attrs : RefPtr<QtKroAttrs>(new QtKroAttrs)));
    const QtKroHandle* h = r ? r->m_content.DynCast<QtKroHandle>() : nullptr;
    if (status) *status = h ? 0 : StatusOf(r);
    if (h) lastCreated = h->m_createdNewFile;
    return h ? RefPtr<QtBytes>(const_cast<QtBytes*>(h->m_handle.Get())) : RefPtr<QtBytes>();
  }
  uint32_t Close(const RefPtr<QtBytes>& h) { return StatusOf(Call1(KroRequestType::Close, new QtKroClose(h))); }
  uint32_t Write(const RefPtr<QtBytes>& h, uint64_t offset, const std::string& data) {
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().resize(data.size());
    if (!data.empty()) std::memcpy(b->GetWritable().data(), data.data(), data.size());
    return StatusOf(Call1(KroRequestType::Write, new QtKroWrite(h, offset, b)));
  }
  // The data read, or "#<status>".
  std::string Read(const RefPtr<QtBytes>& h, uint64_t offset, uint32_t length, bool* eof = nullptr) {
    RefPtr<QtKroResponse> r = Call1(KroRequestType::Read, new QtKroRead(h, offset, length));
    const QtKroData* d = r ? r->m_content.DynCast<QtKroData>() : nullptr;
    if (!d) return "#" + std::to_string(StatusOf(r));
    if (eof) *eof = d->m_endOfFile;
    const SeqPtr<unsigned char> bytes = d->m_data ? d->m_data->GetData() : SeqPtr<unsigned char>();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  void End() {
    PutQuantum(outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    while (Next()) {
    }
  }

  // The log codes seen so far, space-separated.
  std::string LogCodes() const {
    std::string s;
    for (const RefPtr<QtKroLog>& l : logs) s += (s.empty() ? "" : " ") + std::to_string(static_cast<uint32_t>(l->m_code));
    return s;
  }
  // The body of the last record with this code.
  std::string LastLog(uint32_t code) const {
    for (size_t i = logs.size(); i-- > 0;)
      if (static_cast<uint32_t>(logs[i]->m_code) == code) return vfstest::RenderEncoded(logs[i]->m_data->GetData(), true);
    return "<none>";
  }

  AutoOutPort<QtEof> outClose;
  AutoInPort<QtError> errIn;
  AutoInPort<QtKroNotifyTransfer> inNotify;

  std::map<uint32_t, RefPtr<QtKroResponse>> responses;
  std::vector<uint32_t> order;
  std::vector<RefPtr<QtKroLog>> logs;
  std::vector<std::string> errors;
  std::vector<std::string> notifies;
  bool lastCreated = false;

 private:
  StrellKroProvider* m_provider;
  Body m_body;
  uint32_t m_nextId = 0;
};

// Runs a provider over a mount of `root` (a POSIX folder, drive C: = "/")
// with extra settings; the body drives it.
// With logPort, the records go through it (a KroLogPort keeps a level).
inline void RunWin(const std::string& root, std::vector<std::pair<std::u16string, std::u16string>> settings,
                   const WinDriver::Body& body, RefPtr<QtOutPort<QtKroLog>> logPort = nullptr) {
  settings.insert(settings.begin(), {u"MountPath", u"/m"});
  bool hasRoot = false;
  for (const auto& [k, v] : settings) hasRoot = hasRoot || k == u"RootPath" || k == u"UnlimitedAccess";
  if (!hasRoot) settings.push_back({u"RootPath", WinOf(root)});
  StrellCtlST ctl;
  auto* provider = new StrellKroWin;
  auto* driver = new WinDriver(provider, [&](WinDriver& d) {
    d.Init(Tree(settings));
    body(d);
  });
  if (logPort) driver->UseLogPort(std::move(logPort));
  ctl.AddComponent(OwnPtr<StrellComponent>(driver), u"kroRoot");
  ctl.Run();
}

}  // namespace wintest
