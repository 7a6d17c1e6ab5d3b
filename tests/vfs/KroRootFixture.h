// A test bench for the file-system root: a front-end stand-in that creates
// a real StrellKroRoot under a real controller, sends it the settings tree,
// request batches, the end of requests or an abort, and records every
// response, log and error that comes back; and test providers on the real
// provider base that keep a small in-memory file table and record what
// reached them.
//
// Usage:
//   kroroot::Bench bench;                      // owns the providers' states
//   bench.Run(Settings({Mount(u"StrellKroWin", u"/"), ...}), [&](kroroot::FrontEnd& fe) {
//     fe.Send({fe.Open(1, u"/data/x", ...)});
//     RefPtr<QtKroResponse> r = fe.WaitResponse(1);
//     ...
//   });
//   bench.State(1).requests   // what mount 1's provider saw
//
// Every kind word ("StrellKroWin", "StrellKroSftp", ...) gets a test
// provider here, so the mount table, routing and relay are tested with
// the providers the build does not have yet.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/quanta/QtTrigger.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroWrite.h"
#include "tests/vfs/ProviderDriver.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/KroHandles.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/StrellKroProvider_Dispatcher.h"
#include "vfs/StrellKroRoot.h"

namespace kroroot {

using vfstest::Join;
using vfstest::N;
using vfstest::Str;

// Every permission a mount can have.
constexpr const char16_t* kAll = u"List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,CreateLink";

// --- settings trees ---------------------------------------------------------------------

using vfstest::Children;
using vfstest::KeyValues;
using vfstest::Node;

// A "Provider" entry: kind word (or module name), mount path and settings.
inline RefPtr<QtNameValueTree> Mount(const char16_t* kind, const char16_t* mountPath, KeyValues more = {}) {
  RefPtr<QtVectS<QtNameValueTree>> nested = Children(more);
  if (mountPath) nested->Add(RefPtrConst<QtNameValueTree>(Node(u"MountPath", mountPath)));
  return Node(u"Provider", kind, nested);
}

// The root's tree: root-level keys, then the mounts.
inline RefPtr<QtNameValueTree> Settings(std::initializer_list<RefPtr<QtNameValueTree>> mounts, KeyValues root = {}) {
  RefPtr<QtVectS<QtNameValueTree>> nested = Children(root);
  for (const RefPtr<QtNameValueTree>& m : mounts) nested->Add(RefPtrConst<QtNameValueTree>(m));
  return Node(u"KroRoot", nullptr, nested);
}

// --- the test provider ------------------------------------------------------------------

// What one mount's provider saw and holds; owned by the bench, since the
// controller deletes the provider when it ends.
struct ProviderState {
  bool started = false;       // received its init
  bool destroyed = false;     // HandleDestroy ran
  std::string mountPath;      // as the init carried it
  uint32_t handlerIdx = 0;
  // One line per request: "<Type> <path or handle in hex> [flags]".
  std::vector<std::string> requests;
  std::vector<uint64_t> batchSizes;
  // The provider's files and directories (paths inside the mount).
  std::set<std::u16string> files;
  std::set<std::u16string> dirs;
  // Requests of these types are kept unanswered until the provider ends
  // (then the base answers them).
  std::set<KroRequestType> hold;
  // The provider stops at its first request until the front end opens the
  // gate (FrontEnd::OpenGate): a provider that is busy, whose request port
  // fills up.
  bool gated = false;
  // A close tells the upload tracker that the file was written.
  bool notifyOnClose = false;
  // Sent as a log before each answer when set (for the relay's log order).
  bool logBeforeAnswer = false;
  // Called first for every request; returns true when it answered.
  std::function<bool(class TestProvider&, const QtKroRequest&)> script;
};

using vfstest::Hex;

class TestProvider : public StrellKroProvider_Dispatcher, public KroHandles {
 public:
  explicit TestProvider(ProviderState& state) : state(state), m_inGate(this) {}

  RefPtrConst<QtStr> GetModuleName() const override {
    static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroTest"));
    return name;
  }

  ProviderState& state;
  AutoInPort<QtTrigger> m_inGate;
  // Open handles: handle bytes to path.
  std::map<std::string, std::u16string> open;

  void Answer(const QtKroRequest& r, uint32_t code) {
    if (state.logBeforeAnswer) {
      KroLog log(*this, KroLogCodeOfRequest(r) + (code ? 200 : 0), 1);
      log.AddStatusCode(code);
      SendLog(r, log);
    }
    SendStatus(r, code);
  }

 protected:
  bool HandleInit(const QtKroInit& init) override {
    state.started = true;
    state.mountPath = m_mountPath ? N(m_mountPath->AsSeq()) : "";
    state.handlerIdx = init.m_handlerIdx;
    return true;
  }
  void HandleDestroy() override { state.destroyed = true; }

  void HandleRequestBatch(const QtVect<QtKroRequest>& batch) override {
    state.batchSizes.push_back(batch.Size());
    StrellKroProvider_Dispatcher::HandleRequestBatch(batch);
  }

  // Records the request; true when the script answered it or it is held.
  bool Take(const RefPtrConst<QtKroRequest>& r, const std::string& what) {
    if (state.gated) {
      InPort* gate[] = {&m_inGate};
      GetController()->WaitQuantum(gate, 1);
      state.gated = false;
    }
    state.requests.push_back(what);
    if (state.hold.count(r->m_type)) return true;
    return state.script && state.script(*this, r.GetRef());
  }
  static std::string P(const RefPtrConst<QtStr>& s) { return s ? N(s->AsSeq()) : "<null>"; }
  static std::u16string U(const RefPtrConst<QtStr>& s) { return s ? std::u16string(s->AsSeq().data(), s->size()) : u""; }
  static std::string H(const RefPtrConst<QtBytes>& b) { return b ? Hex(b->GetData()) : "<null>"; }

  void HandleOpen(const RefPtrConst<QtKroRequest>& r) override {
    const QtKroOpen& o = *KroCast<QtKroOpen>(r.GetRef());
    if (Take(r, "Open " + P(o.m_fileName) + " " + std::to_string(o.m_flags & 7) + " " + std::to_string(o.m_flags & ~7u)))
      return;
    const std::u16string path = U(o.m_fileName);
    const uint32_t d = o.m_flags & KroOpenFlag::AccessDisposition;
    const bool exists = state.files.count(path) != 0;
    bool created = false;
    if (d == KroOpenFlag::CreateNew && exists) return Answer(r.GetRef(), 11);
    if ((d == KroOpenFlag::OpenExisting || d == KroOpenFlag::TruncateExisting) && !exists)
      return Answer(r.GetRef(), 2);
    if (!exists) {
      state.files.insert(path);
      created = true;
    }
    RefPtr<QtBytes> h = NewHandle();
    open[Hex(h->GetData())] = path;
    SendHandleResponse(r.GetRef(), RefPtrConst<QtKroHandle>(new QtKroHandle(h, created)));
  }
  void HandleClose(const RefPtrConst<QtKroRequest>& r) override {
    const QtKroClose& c = *KroCast<QtKroClose>(r.GetRef());
    if (Take(r, "Close " + H(c.m_handle))) return;
    auto it = open.find(H(c.m_handle));
    if (it == open.end()) return Answer(r.GetRef(), 9);
    if (state.notifyOnClose) {
      TransferStats stats;
      stats.m_write.totalBytes = 1;
      NotifyTransfer(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(it->second.data(), it->second.size()))), stats,
                     KroEndedBy::Client);
    }
    open.erase(it);
    Answer(r.GetRef(), 0);
  }
  void HandleRead(const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t&) override {
    const QtKroRead& m = *KroCast<QtKroRead>(r.GetRef());
    if (Take(r, "Read " + H(m.m_handle))) return;
    if (!open.count(H(m.m_handle))) return Answer(r.GetRef(), 9);
    RefPtr<QtBytes> data(new QtBytes);
    data->GetWritable().push_back('d');
    SendDataResponse(r.GetRef(), RefPtrConst<QtKroData>(new QtKroData(data, true)));
  }
  void HandleWrite(const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t&) override {
    const QtKroWrite& m = *KroCast<QtKroWrite>(r.GetRef());
    if (Take(r, "Write " + H(m.m_handle))) return;
    Answer(r.GetRef(), open.count(H(m.m_handle)) ? 0 : 9);
  }
  void HandleOpenDir(const RefPtrConst<QtKroRequest>& r) override {
    const QtKroOpenDir& m = *KroCast<QtKroOpenDir>(r.GetRef());
    if (Take(r, "OpenDir " + P(m.m_path))) return;
    const std::u16string path = U(m.m_path);
    if (path != u"/" && !state.dirs.count(path)) return Answer(r.GetRef(), 2);
    RefPtr<QtBytes> h = NewHandle();
    open[Hex(h->GetData())] = path;
    SendHandleResponse(r.GetRef(), RefPtrConst<QtKroHandle>(new QtKroHandle(h, false)));
  }
  void HandleMkDir(const RefPtrConst<QtKroRequest>& r) override {
    const QtKroMkDir& m = *KroCast<QtKroMkDir>(r.GetRef());
    if (Take(r, "MkDir " + P(m.m_path))) return;
    const std::u16string path = U(m.m_path);
    const size_t slash = path.rfind(u'/');
    const std::u16string parent = slash == 0 ? u"/" : path.substr(0, slash);
    if (state.dirs.count(path)) return Answer(r.GetRef(), 11);
    if (parent != u"/" && !state.dirs.count(parent)) return Answer(r.GetRef(), 2);
    state.dirs.insert(path);
    Answer(r.GetRef(), 0);
  }

#define KRO_TEST_PLAIN(Name, Text) \
  void Name(const RefPtrConst<QtKroRequest>& r) override { \
    if (!Take(r, Text)) Answer(r.GetRef(), 0);                \
  }
  KRO_TEST_PLAIN(HandleStat, "Stat")
  KRO_TEST_PLAIN(HandleSetStat, "SetStat")
  KRO_TEST_PLAIN(HandleReadDir, "ReadDir")
  KRO_TEST_PLAIN(HandleRemove, "Remove")
  KRO_TEST_PLAIN(HandleRmDir, "RmDir")
  KRO_TEST_PLAIN(HandleRealPath, "RealPath")
  KRO_TEST_PLAIN(HandleRename, "Rename")
  KRO_TEST_PLAIN(HandleReadLink, "ReadLink")
  KRO_TEST_PLAIN(HandleLink, "Link")
  KRO_TEST_PLAIN(HandleBlock, "Block")
  KRO_TEST_PLAIN(HandleUnblock, "Unblock")
  KRO_TEST_PLAIN(HandleTextSeek, "TextSeek")
  KRO_TEST_PLAIN(HandleCheckFile, "CheckFile")
  KRO_TEST_PLAIN(HandleSpaceAvail, "SpaceAvail")
  KRO_TEST_PLAIN(HandleFileCopy, "FileCopy")
  KRO_TEST_PLAIN(HandleDataCopy, "DataCopy")
  KRO_TEST_PLAIN(HandleNativePath, "NativePath")
  KRO_TEST_PLAIN(HandleFSync, "FSync")
  KRO_TEST_PLAIN(HandleStatvfs, "Statvfs")
#undef KRO_TEST_PLAIN
};

// --- the root under test ------------------------------------------------------------------

// The real root with test providers for every kind and a clock the test
// sets.
class TestRoot : public StrellKroRoot {
 public:
  TestRoot(std::map<uint32_t, ProviderState>& states, uint64_t& clock) : m_states(states), m_clock(clock) {}

  using StrellKroRoot::Handlers;

  // The front end's gate port, linked to every provider's gate.
  OutPort* m_gate = nullptr;

 protected:
  OwnPtr<StrellKroProvider> CreateProvider(const ProviderSpec& spec, ncwstring&) override {
    TestProvider* p = new TestProvider(m_states[spec.handlerIdx]);
    if (m_gate) {
      StrellLinks links;
      links.Add(m_gate, &p->m_inGate);
      GetController()->AddLinks(links);
    }
    return OwnPtr<StrellKroProvider>(p);
  }
  uint64_t TickCountMs() const override { return m_clock; }

 private:
  std::map<uint32_t, ProviderState>& m_states;
  uint64_t& m_clock;
};

// --- the front end stand-in ------------------------------------------------------------------

// What came back, in order: "resp <id> <type> [<status>]", "log <code>"
// ("log <code>i" for an internal record), "error <text>", "upload".
using vfstest::Seen;

class FrontEnd : public vfstest::KroPeer {
 public:
  using Body = std::function<void(FrontEnd&)>;

  FrontEnd(StrellKroRoot* root, RefPtr<QtNameValueTree> settings, Seen& seen, Body body)
      : seen(seen),
        outEof(this),
        inError(this),
        inUpload(this),
        outGate(this),
        m_root(root),
        m_settings(std::move(settings)),
        m_body(std::move(body)) {}

  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&outInit, &m_root->m_inInit);
    links.Add(&outBatch, &m_root->m_inRequests);
    links.Add(&outKroEof, &m_root->m_inKroEof);
    links.Add(&outEof, &m_root->m_inEof);
    links.Add(&m_root->GetErrorOutPort(), &inError);
    links.Add(&m_root->m_outUpload, &inUpload);
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_root), u"kroRoot", links, ComponentRole::Dependent);
    LinkReplies();
  }

  void Run() override {
    if (m_settings) SendInit(0, m_settings);
    try {
      m_body(*this);
      Drain();
    } catch (WaitAbandoned&) {
    }
  }

  // --- requests -----------------------------------------------------------------------------
  RefPtr<QtKroRequest> Open(uint32_t id, const char16_t* path, uint32_t flags, uint32_t access) {
    return Request(id, KroRequestType::Open, new QtKroOpen(Str(path), access, flags, nullptr));
  }
  RefPtr<QtKroRequest> Close(uint32_t id, const RefPtrConst<QtBytes>& h) {
    return Request(id, KroRequestType::Close, new QtKroClose(h));
  }
  RefPtr<QtKroRequest> Read(uint32_t id, const RefPtrConst<QtBytes>& h) {
    return Request(id, KroRequestType::Read, new QtKroRead(h, 0, 10));
  }
  RefPtr<QtKroRequest> Write(uint32_t id, const RefPtrConst<QtBytes>& h) {
    RefPtr<QtBytes> data(new QtBytes);
    data->GetWritable().push_back('x');
    return Request(id, KroRequestType::Write, new QtKroWrite(h, 0, data));
  }

  void SendKroEof() { PutQuantum(outKroEof, RefPtr<QtKroEof>(new QtKroEof)); }
  void SendAbort() { PutQuantum(outEof, RefPtr<QtEof>(new QtEof)); }
  // Lets a gated provider go on.
  void OpenGate() { PutQuantum(outGate, RefPtr<QtTrigger>(new QtTrigger)); }

  // --- what comes back ----------------------------------------------------------------------
  // Takes the next quantum and records it; false once the root has ended.
  bool Next() {
    RefPtr<Quantum> q = NextQuantum(&inError, &inUpload);
    if (!q) return false;
    if (!Record(seen, q, true)) seen.events.push_back("upload");
    return true;
  }
  // Everything until the response with this id (ids are unique within a
  // test, and the response may have come already); null if the root ended.
  RefPtr<QtKroResponse> WaitResponse(uint32_t id) {
    size_t from = 0;
    for (;;) {
      for (size_t i = from; i < seen.responses.size(); ++i)
        if (seen.responses[i]->m_id == id) return seen.responses[i];
      from = seen.responses.size();
      if (!Next()) return nullptr;
    }
  }
  // Everything until a log record with this code; false if the root ended.
  bool WaitLog(uint32_t code) {
    size_t from = 0;
    for (;;) {
      for (size_t i = from; i < seen.logs.size(); ++i)
        if (static_cast<uint32_t>(seen.logs[i]->m_code) == code) return true;
      from = seen.logs.size();
      if (!Next()) return false;
    }
  }
  // The status code of the response to id (or -1).
  int64_t Status(uint32_t id) {
    RefPtr<QtKroResponse> r = WaitResponse(id);
    const QtKroStatus* s = r ? r->m_content.DynCast<QtKroStatus>() : nullptr;
    return s ? static_cast<int64_t>(s->m_statusCode) : -1;
  }
  // The handle of the response to id (null when it is no handle).
  RefPtrConst<QtBytes> HandleOf(uint32_t id) {
    RefPtr<QtKroResponse> r = WaitResponse(id);
    const QtKroHandle* h = r ? r->m_content.DynCast<QtKroHandle>() : nullptr;
    return h ? h->m_handle : nullptr;
  }
  void Drain() {
    while (Next()) {
    }
  }

  Seen& seen;
  AutoOutPort<QtEof> outEof;
  AutoInPort<QtError> inError;
  AutoInPort<QtKroUpload> inUpload;
  AutoOutPort<QtTrigger> outGate;

 private:
  StrellKroRoot* m_root;
  RefPtr<QtNameValueTree> m_settings;
  Body m_body;
};

// Runs one session: the front end, the root and its providers, to the end.
struct Bench {
  std::map<uint32_t, ProviderState> states;
  uint64_t clock = 1000000;
  Seen seen;

  ProviderState& State(uint32_t handlerIdx) { return states[handlerIdx]; }

  // With root null, a TestRoot on this bench's states and clock.
  void Run(RefPtr<QtNameValueTree> settings, FrontEnd::Body body, StrellKroRoot* root = nullptr) {
    if (!root) root = new TestRoot(states, clock);
    FrontEnd* fe = new FrontEnd(root, std::move(settings), seen, std::move(body));
    if (TestRoot* t = dynamic_cast<TestRoot*>(root)) t->m_gate = &fe->outGate;
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(fe), u"kroServer");
    ctl.Run();
  }
};

// Open flags and access words the tests use.
constexpr uint32_t kRead = KroAccessFlag::Read;
constexpr uint32_t kWrite = KroAccessFlag::Write;

}  // namespace kroroot
