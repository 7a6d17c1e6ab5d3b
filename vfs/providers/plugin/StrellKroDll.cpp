// StrellKroDll: construction, initialisation, destruction, the failure
// state and the context callbacks' common frame. Requests are in
// StrellKroDll_Requests.cpp, responses and logs in StrellKroDll_Responses.cpp.
#include "vfs/providers/plugin/StrellKroDll.h"

#include <mutex>
#include <new>
#include <set>

#include "base/TextConv.h"
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"
#include "platform/WinError.h"
#include "vfs/KroLog.h"
#include "vfs/providers/plugin/StrellKroDllCallbacks.h"
#include "vfs/providers/plugin/StrellKroDllHelper.h"

namespace {

const WCHAR kNotValid[] = u"The library is not a valid KRO provider.";

// Every context alive in the process, so that a callback through a pointer
// the module released already (or never had) is refused instead of
// touching freed memory.
std::mutex g_contextsLock;
// The set is allocated once and never deleted, so it has no destructor that could run at process
// exit while a module thread still calls back. Callers hold g_contextsLock while they use the
// reference.
std::set<const StrellKroDll::Context*>& Contexts() {
  static auto* contexts = new std::set<const StrellKroDll::Context*>();
  return *contexts;
}
// Counts asynchronous contexts in use: NewAsyncContext adds one and DropAsyncContext takes one
// off. Contexts waiting in the kept list are not included, and acquiring the same context twice
// does not count twice.
std::atomic<uint64_t> g_asyncContexts{0};
// Released asynchronous contexts are kept for reuse (up to a bound) rather
// than freed, so that a module calling through a context it released
// already reaches an entry point that refuses the call instead of freed
// memory. Guarded by g_contextsLock.
constexpr uint64_t kKeptContexts = 1024;
std::vector<StrellKroDll::Context*>& KeptContexts() {
  static auto* kept = new std::vector<StrellKroDll::Context*>();
  return *kept;
}

// What an asynchronous context leaves behind: its request and the shared
// data hold ports of the component graph and die on the main thread.
struct ContextLeftovers : StrellKroDllHelper::Disposal {
  RefPtr<StrellKroDll::RequestSlot> slot;
  RefPtr<StrellKroDll::SharedData> shared;
};

}  // namespace

// --- contexts ------------------------------------------------------------------------------

StrellKroDll::Context::Context(StrellKroDll* o, RefPtr<SharedData> s) : owner(o), shared(std::move(s)) {
  // The module calls back through these pointers, and DllCallbacks::Find turns the KRO_Context it
  // passes into this object again. A null owner marks an asynchronous context; the callbacks test
  // it to choose between the two kinds.
  SendResponse = &DllCallbacks::SendResponse;
  SendLog = &DllCallbacks::SendLog;
  SendLogByHandle = &DllCallbacks::SendLogByHandle;
  AddWaitObject = &DllCallbacks::AddWaitObject;
  AddTimer = &DllCallbacks::AddTimer;
  Wait = &DllCallbacks::Wait;
  SetException = &DllCallbacks::SetException;
  AcquireAsyncContext = &DllCallbacks::AcquireAsyncContext;
  ReleaseAsyncContext = &DllCallbacks::ReleaseAsyncContext;
  // Registration comes last, once the table is filled, because from here on Find accepts the
  // pointer.
  std::lock_guard<std::mutex> lock(g_contextsLock);
  Contexts().insert(this);
}

uint64_t StrellKroDll::LiveAsyncContexts() { return g_asyncContexts.load(); }

// Looks up the pointer value alone, so a stale pointer is compared but never read. Null and
// unregistered pointers both give nullptr, which Frame turns into a return of 0.
StrellKroDll::Context* DllCallbacks::Find(KRO_Context* c) {
  if (!c) return nullptr;
  StrellKroDll::Context* ctx = static_cast<StrellKroDll::Context*>(c);
  std::lock_guard<std::mutex> lock(g_contextsLock);
  return Contexts().count(ctx) ? ctx : nullptr;
}

void DllCallbacks::Forget(StrellKroDll::Context* ctx) {
  std::lock_guard<std::mutex> lock(g_contextsLock);
  Contexts().erase(ctx);
}

StrellKroDll::Context* DllCallbacks::NewAsyncContext(StrellKroDll::Context& main) {
  StrellKroDll::Context* a = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_contextsLock);
    // A kept context was taken out of the set when it was dropped, so it must be inserted again
    // here, with its count back at 1 and its shared data restored, or Find would refuse it.
    if (!KeptContexts().empty()) {
      a = KeptContexts().back();
      KeptContexts().pop_back();
      a->shared = main.shared;
      a->initLogSent = false;
      a->refs.store(1);
      Contexts().insert(a);
    }
  }
  // Must stay outside the locked block: the constructor takes g_contextsLock to register itself,
  // and std::mutex cannot be locked twice by the same thread.
  if (!a) a = new StrellKroDll::Context(nullptr, main.shared);
  a->phase = StrellKroDll::Phase::Request;
  a->slot = main.slot;
  ++g_asyncContexts;
  return a;
}

void DllCallbacks::DropAsyncContext(StrellKroDll::Context* ctx) {
  // Unregistering comes first, so that callbacks arriving from now on are refused before the
  // context is emptied. Forget takes and frees the lock itself, so the lock further down is a
  // separate one.
  Forget(ctx);
  std::unique_ptr<StrellKroDllHelper::Disposal> leftovers;
  {
    std::unique_ptr<ContextLeftovers> l(new ContextLeftovers);
    // Moving both references out means that a context in the kept list holds neither a request nor
    // shared data, however long it stays there.
    l->slot = std::move(ctx->slot);
    l->shared = std::move(ctx->shared);
    leftovers = std::move(l);
  }
  const bool mainThread = static_cast<ContextLeftovers*>(leftovers.get())->shared &&
                          static_cast<ContextLeftovers*>(leftovers.get())->shared->mainThread ==
                              std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(g_contextsLock);
    // With 1023 contexts kept this one is stored as the 1024th and ctx becomes null, which makes
    // the delete below do nothing. With 1024 kept, ctx stays set and is deleted.
    if (KeptContexts().size() < kKeptContexts) {
      KeptContexts().push_back(ctx);
      ctx = nullptr;
    }
  }
  delete ctx;
  --g_asyncContexts;
  if (mainThread) return;  // released right here
  // On another thread the main thread destroys them; without a helper the
  // process is ending and they are left to it.
  if (!StrellKroDllHelper::PostDisposal(leftovers)) (void)leftovers.release();
}

// --- the component -----------------------------------------------------------------------

StrellKroDll::StrellKroDll(uint32_t mountIndex, RefPtrConst<QtStr> moduleFileName, HMODULE module)
    : m_mountIndex(mountIndex),
      m_moduleFileName(moduleFileName ? moduleFileName : RefPtrConst<QtStr>(new QtStr)),
      m_module(module),
      m_shared(new SharedData),
      m_main(this, m_shared) {
  // Built in a mutable string and then published as const. A module file name of "a.dll" gives
  // "StrellKroDll:a.dll"; a null file name was replaced by an empty string above, so the
  // dereference holds.
  RefPtr<QtStr> name(new QtStr(u"StrellKroDll:"));
  name->append(m_moduleFileName->AsSeq());
  m_moduleName = RefPtrConst<QtStr>(name.Get());
}

StrellKroDll::~StrellKroDll() {
  // The main context is a member and dies with this object, so it leaves the set before anything
  // else is torn down.
  DllCallbacks::Forget(&m_main);
  for (KRO_Ace& a : m_aces) a = KRO_Ace{};
  m_failureError.Reset();
  m_main.slot.Reset();
  m_main.shared.Reset();
}

void StrellKroDll::Run() {
  // The helper keeps the upload tracker's notification links while a
  // plug-in provider runs.
  StrellKroDllHelper::ProviderStarted();
  // ProviderEnded has to balance ProviderStarted on both ways out. The bare throw passes the
  // original exception on unchanged.
  try {
    StrellKroProvider::Run();
  } catch (...) {
    StrellKroDllHelper::ProviderEnded();
    throw;
  }
  StrellKroDllHelper::ProviderEnded();
}

// Keeps the first failure only. If a handler calls SetException and a later callback in the same
// export fails too, RethrowFailure throws the SetException error and the later one is dropped.
void StrellKroDll::KeepFailure(Failure kind, RefPtr<QtError> error) {
  if (m_failure != Failure::None) return;
  m_failure = kind;
  m_failureError = std::move(error);
}

// Called after an export has returned, so that a failure met inside a callback is thrown from our
// own frame and not through the module's. The state is cleared before the throw, so each kept
// failure is thrown once.
void StrellKroDll::RethrowFailure() {
  const Failure kind = m_failure;
  if (kind == Failure::None) return;
  m_failure = Failure::None;
  RefPtr<QtError> error = std::move(m_failureError);
  switch (kind) {
    case Failure::WaitAbandoned: throw WaitAbandoned();
    case Failure::MustUnload: throw MustUnload();
    default: throw RelayedExit{error};
  }
}

bool StrellKroDll::HandleInit(const QtKroInit& init) {
  // The thread that runs initialisation becomes the main thread: OnMainThreadInExport compares
  // against m_mainThread, and DropAsyncContext against the copy in the shared data.
  m_mainThread = std::this_thread::get_id();
  m_main.phase = Phase::Init;
  m_main.initLogSent = false;
  // Asynchronous contexts have no owner to ask, so what they need is put into the shared data
  // here, before the module gets its first call with a context.
  SharedData& s = m_shared.GetRef();
  s.mainThread = m_mainThread;
  s.handlerIdx = init.m_handlerIdx;
  s.moduleName = GetModuleName();
  s.mountPath = GetMountPath();
  s.componentName = RefPtr<QtStr>(new QtStr(GetName().AsSeq()));
  s.initLogPort = init.m_outLog;
  s.dirWhitelist = m_dirWhitelist;
  s.dirBlacklist = m_dirBlacklist;

  // Writes the failure record and returns false, so that each failing check can return its result
  // directly. addResult supplies the part that differs between the checks.
  auto initFailure = [&](auto&& addResult) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure), 8);
    log.AddParameters();
    log.AddStr(u"library", m_moduleFileName->AsSeq(), 0);
    addResult(log);
    SendLog(init.m_outLog, false, log);
    return false;
  };
  if (!m_module)
    return initFailure([](KroLog& log) { log.AddResultError(WinApiError(u"GetModuleHandle()", ERROR_MOD_NOT_FOUND)); });

  auto version = reinterpret_cast<KRO_GetVersionFn>(GetProcAddress(m_module, "GetKroVersion"));
  m_init = reinterpret_cast<KRO_InitFn>(GetProcAddress(m_module, "HandleKroInit"));
  m_request = reinterpret_cast<KRO_RequestFn>(GetProcAddress(m_module, "HandleKroRequest"));
  m_destroy = reinterpret_cast<KRO_DestroyFn>(GetProcAddress(m_module, "HandleKroDestroy"));
  // The four exports are required together. Clearing the pointers when one is missing also makes
  // DestroyModule return early, so a rejected library gets no destroy call.
  if (!version || !m_init || !m_request || !m_destroy) {
    m_init = nullptr;
    m_request = nullptr;
    m_destroy = nullptr;
    return initFailure([](KroLog& log) { log.AddResultText(kNotValid); });
  }

  s.moduleVersion = version();

  // One level of the mount's settings: the node and its direct children.
  const QtNameValueTree* root = init.m_root.Get();
  KRO_ENSURE_TEXT(root != nullptr, "m_ptr != nullptr", "StrellKroDll::HandleInit");
  std::vector<KRO_Init> children;
  if (root->m_nested) {
    const uint64_t n = root->m_nested->Size();
    // childCount is a uint32_t. Without this check 4294967296 children would be cast to 0 while
    // the array was not empty.
    KRO_ENSURE_TEXT(n <= 0xFFFFFFFFu, "childCount fits 32 bits", "StrellKroDll::HandleInit");
    children.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      const QtNameValueTree* c = root->m_nested->At(i);
      // The pointers refer to the tree's own strings and are not copies; a missing child, name or
      // value is passed as null. The array itself is local, so the settings last only for the init
      // call.
      children[i].name = c && c->m_name ? c->m_name->c_str() : nullptr;
      children[i].value = c && c->m_value ? c->m_value->c_str() : nullptr;
    }
  }
  KRO_Init settings{};
  settings.name = root->m_name ? root->m_name->c_str() : nullptr;
  settings.value = root->m_value ? root->m_value->c_str() : nullptr;
  settings.childCount = static_cast<uint32_t>(children.size());
  settings.children = children.empty() ? nullptr : children.data();

  // While this flag is set, callbacks through the main context are accepted on the main thread;
  // outside an export CheckMainUse refuses them.
  m_inExport = true;
  const bool ok = m_init(m_mountIndex, &settings, &m_main) != 0;
  m_inExport = false;
  for (KRO_Init& c : children) c = KRO_Init{};
  // A failure kept during the call takes precedence over the module's return value: it is thrown
  // here and ok is never returned.
  RethrowFailure();
  if (!m_main.initLogSent) SendLog(init.m_outLog, false, KroLog(*this, static_cast<uint32_t>(KroLogCode::InitSuccess)));
  return ok;
}

// Reports answered slots to the provider base and moves the open ones to the front in their order.
// With A and C answered among A, B, C, D, the result is B, D and kept is 2.
void StrellKroDll::SweepAnswered() {
  uint64_t kept = 0;
  for (uint64_t i = 0; i < m_open.size(); ++i) {
    if (m_open[i]->answered.load()) {
      StrellKroProvider::OnAnswered(m_open[i]->request.GetRef());
    } else {
      m_open[kept++] = std::move(m_open[i]);
    }
  }
  m_open.resize(kept);
}

void StrellKroDll::DestroyModule() {
  if (m_destroyed || !m_destroy) return;
  // Set before the call, so the module's destroy export is entered at most once, even if
  // DestroyModule is called again.
  m_destroyed = true;
  m_main.phase = Phase::Destroy;
  m_main.slot.Reset();
  m_inExport = true;
  m_destroy(m_mountIndex, &m_main);
  m_inExport = false;
  // Requests still open: one that an asynchronous context answered counts
  // as answered; every other one is closed here, so that an answer coming
  // later is dropped and the provider base alone answers it.
  for (RefPtr<RequestSlot>& slot : m_open)
    if (slot->answered.exchange(true)) StrellKroProvider::OnAnswered(slot->request.GetRef());
  m_open.clear();
}

void StrellKroDll::HandleDestroy() {
  // The open requests are settled before a failure kept during the destroy call is thrown; the
  // other order would skip that work.
  DestroyModule();
  RethrowFailure();
}

// --- the callbacks' frame ---------------------------------------------------------------

namespace {

// For the name "Wait" and the reason "bad allocation" the text is "StrellKroDll: Wait() handler
// failed: bad allocation".
ncwstring FailureText(const WCHAR* name, SeqPtr<WCHAR> reason) {
  ncwstring t(u"StrellKroDll: ");
  t.append(SeqPtr<WCHAR>(name, WideStrLen(name)));
  t.append(u"() handler failed: ");
  t.append(reason);
  return t;
}

ncwstring UnhandledText(const WCHAR* name) {
  ncwstring t(u"StrellKroDll: ");
  t.append(SeqPtr<WCHAR>(name, WideStrLen(name)));
  t.append(u"() handler failed with unhandled exception");
  return t;
}

}  // namespace

// Takes the component name from the shared data and not from the owner, so it works for
// asynchronous contexts as well.
RefPtr<QtError> DllCallbacks::MakeError(const StrellKroDll::Context& ctx, SeqPtr<WCHAR> desc) {
  return RefPtr<QtError>(new QtError(ctx.shared->componentName, ErrCls::Strell, 0, RefPtr<QtStr>(new QtStr(desc)),
                                     nullptr));
}

// A main context has an export in progress after which RethrowFailure can throw the error. An
// asynchronous context has no such frame, so its error is posted through the helper.
void DllCallbacks::Route(StrellKroDll::Context& ctx, RefPtr<QtError> error) {
  if (ctx.owner)
    ctx.owner->KeepFailure(StrellKroDll::Failure::Failed, std::move(error));
  else
    StrellKroDllHelper::PostError(std::move(error));
}

bool DllCallbacks::OnMainThreadInExport(const StrellKroDll::Context& ctx) {
  // Both tests are needed: the flag is set for the whole process while an export runs, so a worker
  // thread calling at that moment is told apart only by its thread id.
  return ctx.owner && ctx.owner->m_inExport.load() && std::this_thread::get_id() == ctx.owner->m_mainThread;
}

// Asynchronous contexts pass unchecked, having no owner. For the main context the SoftFailure
// makes Frame log the refusal and return 0, without failing the provider.
void DllCallbacks::CheckMainUse(const StrellKroDll::Context& ctx) {
  if (ctx.owner && !OnMainThreadInExport(ctx))
    throw SoftFailure{u"The main context serves only the call that received it, on that call's thread; an answer "
                      u"given later goes through an asynchronous context"};
}

void DllCallbacks::LogSoftFailure(StrellKroDll::Context& ctx, const WCHAR* name, SeqPtr<WCHAR> reason) {
  const StrellKroDll::SharedData& s = ctx.shared.GetRef();
  const ncwstring text = FailureText(name, reason);
  // The record goes with the request when that can be read safely, else
  // with the mount's own records.
  const bool direct = !ctx.owner || OnMainThreadInExport(ctx);
  // Without a request, whether there is none or the call came from a wrong thread, the record goes
  // to the init log port and counts as not internal.
  const QtKroRequest* request = direct && ctx.slot ? ctx.slot->request.Get() : nullptr;
  KroLog log(s.moduleName, s.mountPath, nullptr, static_cast<uint32_t>(KroLogCode::OtherFailure), text.AsSeq(), 0, 4);
  log.AddParameters();
  if (request) log.AddRequestType(static_cast<uint32_t>(request->m_type));
  log.AddStr(u"callback", SeqPtr<WCHAR>(name, WideStrLen(name)), 0);
  log.AddResultText(reason);
  RefPtr<QtOutPort<QtKroLog>> port = request ? request->m_outLog : s.initLogPort;
  const bool internal = request ? request->m_internal : false;
  if (ctx.owner && direct)
    ctx.owner->SendLog(port, internal, log);
  else
    StrellKroDllHelper::PostLog(port, internal, log);
}

// Runs the body of a callback and turns its outcome into the C result: 1 when it completes, 0 when
// it throws. SoftFailure is only logged; the other known exceptions become errors through Route or
// a kept failure, and the outer handler takes whatever is left, including exceptions thrown by the
// inner handlers.
KRO_BOOL DllCallbacks::Frame(KRO_Context* c, const WCHAR* name, const std::function<void(StrellKroDll::Context&)>& body) {
  RefPtr<QtStr> component;
  try {
    StrellKroDll::Context* ctx = Find(c);
    if (!ctx) return 0;  // not a context of ours, or one released already
    // Copied before the body runs, because ReleaseAsyncContext can empty the context and the outer
    // handler still needs the name.
    component = ctx->shared->componentName;
    try {
      body(*ctx);
      return 1;
    } catch (SoftFailure& f) {
      LogSoftFailure(*ctx, name, f.reason);
      return 0;
    } catch (CallbackFailure& f) {
      Route(*ctx, MakeError(*ctx, FailureText(name, f.reason).AsSeq()));
      return 0;
    } catch (StrellComponent::WaitAbandoned&) {
      // Without an owner there is nowhere to keep this state, so it is thrown on to the outer
      // handler and reported as an unhandled exception.
      if (!ctx->owner) throw;
      ctx->owner->KeepFailure(StrellKroDll::Failure::WaitAbandoned, nullptr);
      return 0;
    } catch (StrellComponent::MustUnload&) {
      if (!ctx->owner) throw;
      ctx->owner->KeepFailure(StrellKroDll::Failure::MustUnload, nullptr);
      return 0;
    } catch (WException& e) {
      Route(*ctx, MakeError(*ctx, FailureText(name, e.GetDescription()).AsSeq()));
      return 0;
    } catch (std::bad_alloc&) {
      // This handler has to precede the one for std::exception, the base class of std::bad_alloc.
      // If building the text runs out of memory again, the outer handler takes over.
      Route(*ctx, MakeError(*ctx, FailureText(name, u"bad allocation").AsSeq()));
      return 0;
    } catch (std::exception& e) {
      const char* what = e.what();
      Route(*ctx, MakeError(*ctx, FailureText(name, NarrowToWide(SeqPtr<char>(what, NcStrLen(what))).AsSeq()).AsSeq()));
      return 0;
    }
  } catch (...) {
    StrellKroDllHelper::PostErrorText(UnhandledText(name).AsSeq(), component);
    return 0;
  }
}

// --- callbacks of this file -----------------------------------------------------------------

KRO_BOOL DllCallbacks::AddWaitObject(KRO_Context* c, void* object) {
  return Frame(c, u"AddWaitObject", [&](StrellKroDll::Context& ctx) {
    // Comes before CheckMainUse, which lets asynchronous contexts through; the controller below is
    // reached by way of the owner. Being a CallbackFailure, it is reported as an error and not
    // just logged.
    if (!ctx.owner) throw CallbackFailure{u"The operation is not supported on an asynchronous context"};
    CheckMainUse(ctx);
    ctx.owner->GetController()->AddWaitObject(static_cast<HANDLE>(object), SeqPtr<WCHAR>(), 0);
  });
}

KRO_BOOL DllCallbacks::AddTimer(KRO_Context* c, uint32_t milliseconds) {
  return Frame(c, u"AddTimer", [&](StrellKroDll::Context& ctx) {
    if (!ctx.owner) throw CallbackFailure{u"The operation is not supported on an asynchronous context"};
    CheckMainUse(ctx);
    ctx.owner->GetController()->AddTimerIn(milliseconds, TimerType::Hard);
  });
}

KRO_BOOL DllCallbacks::Wait(KRO_Context* c) {
  return Frame(c, u"Wait", [&](StrellKroDll::Context& ctx) {
    if (!ctx.owner) throw CallbackFailure{u"The operation is not supported on an asynchronous context"};
    CheckMainUse(ctx);
    // If the wait ends in WaitAbandoned or MustUnload, Frame keeps that and returns 0 to the
    // module; RethrowFailure raises it again once the export has returned.
    ctx.owner->GetController()->WaitInPort(static_cast<InPort* const*>(nullptr), 0);
  });
}

// Returns 1 when the error was taken, although it makes the provider fail: on the main context the
// error is thrown after the export returns. A null message leaves just the prefix "StrellKroDll:
// ".
KRO_BOOL DllCallbacks::SetException(KRO_Context* c, const KRO_WCHAR* message) {
  return Frame(c, u"SetException", [&](StrellKroDll::Context& ctx) {
    CheckMainUse(ctx);
    ncwstring desc(u"StrellKroDll: ");
    if (message) desc.append(SeqPtr<WCHAR>(message, WideStrLen(message)));
    RefPtr<QtError> error = MakeError(ctx, desc.AsSeq());
    if (ctx.owner)
      ctx.owner->KeepFailure(StrellKroDll::Failure::Failed, error);
    else
      StrellKroDllHelper::PostError(error);
  });
}

KRO_BOOL DllCallbacks::AcquireAsyncContext(KRO_Context* c, KRO_Context** asyncContext) {
  return Frame(c, u"AcquireAsyncContext", [&](StrellKroDll::Context& ctx) {
    CheckMainUse(ctx);
    if (ctx.phase != StrellKroDll::Phase::Request)
      throw CallbackFailure{u"Asynchronous context is available for request processing only"};
    if (!asyncContext) throw SoftFailure{u"The place for the asynchronous context is null"};
    if (!ctx.owner) {
      // Acquiring through an asynchronous context hands back the same pointer with one more
      // reference, so each acquire needs its own release.
      ctx.refs.fetch_add(1);
      *asyncContext = &ctx;
      return;
    }
    // The new context copies the main context's current slot, which ties it to that request;
    // without a slot it would have nothing to answer.
    if (!ctx.slot) throw SoftFailure{u"There is no outstanding request to respond to"};
    *asyncContext = NewAsyncContext(ctx);
  });
}

KRO_BOOL DllCallbacks::ReleaseAsyncContext(KRO_Context* c) {
  return Frame(c, u"ReleaseAsyncContext", [&](StrellKroDll::Context& ctx) {
    // Releasing the main context does nothing and reports success, since its lifetime belongs to
    // the component.
    if (ctx.owner) return;
    uint32_t n = ctx.refs.load();
    do {
      // A failed exchange reloads n, so the zero test is repeated on each round and the count
      // cannot wrap below zero.
      if (n == 0) throw SoftFailure{u"The asynchronous context was released already"};
    } while (!ctx.refs.compare_exchange_weak(n, n - 1));
    // n is the count before the decrement: from 2 it goes to 1 and the context lives on, from 1 it
    // goes to 0 and this call drops it.
    if (n == 1) DropAsyncContext(&ctx);
  });
}
