/*
 * Runs a file-system provider from its init quantum to its close: it reads the mount's settings,
 * lets the derived class start, and serves request batches until a close or an error ends the
 * loop. Exceptions carry the control flow: a thrown status answers one request, while a
 * KroCloseException travels up to Run as an orderly end. m_open lists the requests taken in but
 * not yet answered; sending a response removes its entry. Run fails whatever is left there before
 * it ends, except when the fiber must unload.
 */
#include "vfs/StrellKroProvider.h"

#include <exception>

#include "framework/StrellCtlST.h"
#include "vfs/KroLog.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingWords.h"
#include "vfs/SettingsTree.h"

using namespace KroProviderTexts;

// The root path starts as the shared empty text and is only ever replaced by a text with
// characters in ReadSettings, so it is not null before or after the settings are read.
StrellKroProvider::StrellKroProvider()
    : m_inInit(this),
      m_inRequests(this),
      m_inEof(this),
      m_inClose(this),
      m_outNotifyTransfer(this),
      m_outNotifyRename(this),
      m_outNotifyRemove(this),
      m_rootPath(SharedEmptyText()) {}

StrellKroProvider::~StrellKroProvider() = default;

// --- settings ----------------------------------------------------------------------

bool StrellKroProvider::ReadSettings(const QtKroInit& init) {
  const QtNameValueTree* tree = init.m_root.Get();
  // Gives null for a missing tree, a missing key and a key without a value alike; the tests below
  // then leave the member's default in place.
  auto value = [&](const WCHAR* key) { return tree ? SettingsTree::GetValue(*tree, key) : RefPtrConst<QtStr>(); };
  auto word = [](const RefPtrConst<QtStr>& v) { return v ? v->AsSeq() : SeqPtr<WCHAR>(); };

  RefPtrConst<QtStr> mountPath = value(kMountPath);
  if (RefPtrConst<QtStr> v = value(kUnlimitedAccess)) m_unlimitedAccess = IsTrueSettingWord(word(v));
  // Has to come after UnlimitedAccess is read: with unlimited access a RootPath setting is ignored
  // and the root stays empty.
  if (!m_unlimitedAccess)
    if (RefPtrConst<QtStr> v = value(kRootPath); v && !v->empty()) m_rootPath = v;
  if (RefPtrConst<QtStr> v = value(kCreateRoot)) m_createRoot = IsTrueSettingWord(word(v));
  if (RefPtrConst<QtStr> v = value(kMaxPathLength)) {
    SeqPtr<WCHAR> digits = word(v);
    m_maxPathLength = static_cast<uint32_t>(digits.ReadNrWord64(10, 0xFFFFFFFFu));
  }
  // A missing list stays null, which MatchNameFilter takes as no restriction; an empty whitelist
  // would refuse each name instead.
  m_dirWhitelist = value(kDirWhitelist);
  m_dirBlacklist = value(kDirBlacklist);
  m_fileWhitelist = value(kFileWhitelist);
  m_fileBlacklist = value(kFileBlacklist);
  if (RefPtrConst<QtStr> v = value(kDeleteIncompleteUploads)) m_deleteIncompleteUploads = IsTrueSettingWord(word(v));

  // The presence of the key decides, not its value: a MountPath with a null value is accepted as
  // the empty text.
  if (tree && SettingsTree::FindChild(*tree, kMountPath)) {
    m_mountPath = mountPath ? mountPath : SharedEmptyText();
    return true;
  }
  // Set before the record is built, because the component's mount path is part of what heads its
  // log records.
  m_mountPath = SharedEmptyText();
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure), 5);
  log.AddParameters();
  log.AddSettings(tree);
  log.AddResultText(kMountPathMissing);
  SendLog(init.m_outLog, false, log);
  return false;
}

// --- the component body -----------------------------------------------------------------

void StrellKroProvider::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtKroInit> init;
  {
    // The request port is left out, so batches that come before the init stay queued until
    // ServeRequests or FailUnanswered takes them.
    InPort* first[] = {&m_inInit, &m_inEof, &m_inClose};
    RefPtr<Quantum> q = ctl->WaitQuantum(first, 3);
    init = q.DynCast<QtKroInit>();
  }
  // init is null when the eof or close port delivered first. A close that is already waiting
  // beside a good init also wins, and the provider never starts.
  if (!init || ctl->HasInput(&m_inClose)) {
    FailUnanswered();
    return;
  }
  m_handlerIdx = init->m_handlerIdx;
  if (!ReadSettings(init.GetRef())) {
    FailUnanswered();
    return;
  }

  // Puts may switch fibers, so nothing is sent from inside a handler: the
  // exception is kept and thrown on once the answers are out.
  std::exception_ptr error;
  try {
    // A false return becomes an Exit, so both ways of failing take the same path below.
    // HandleDestroy is not called after a failed init.
    if (!HandleInit(init.GetRef())) throw Exit(ErrCls::Kro, 0xFFFFFFFFu, kHandleInitFalse);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    FailUnanswered();
    std::rethrow_exception(error);
  }
  init.Reset();

  enum { kPassThrough, kClose, kFailure } how = kPassThrough;
  bool unload = false;
  // ServeRequests has no normal return; it ends by an exception, and its type decides whether
  // HandleDestroy runs and what is thrown on.
  try {
    ServeRequests();
  } catch (KroCloseException&) {
    // An orderly end: error stays null, so Run returns normally unless HandleDestroy fails.
    how = kClose;
  } catch (std::exception&) {
    how = kFailure;
    error = std::current_exception();
  } catch (const RefPtrConst<QtKroStatus>& status) {
    // A status that no request can take ends the provider with an error
    // instead of leaving the fiber unhandled.
    ncwstring text(kStatusOutsideBatch);
    if (status && status->m_errorMessage) text.append(status->m_errorMessage->AsSeq());
    error = std::make_exception_ptr(
        Exit(ErrCls::Kro, status ? static_cast<uint64_t>(status->m_statusCode) : 0xFFFFFFFFu, text.AsSeq()));
  } catch (MustUnload&) {
    unload = true;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }

  // HandleDestroy runs after a close or a std::exception only; a stray status, MustUnload or an
  // unknown exception skips it.
  if (how != kPassThrough) {
    std::exception_ptr destroyError;
    try {
      HandleDestroy();
    } catch (KroCloseException&) {
    } catch (std::exception&) {
      // After a failure the first error is the one reported, so an error of HandleDestroy counts
      // only when a close led here.
      if (how == kClose) destroyError = std::current_exception();
    }
    if (destroyError) error = destroyError;
  }
  // The answers go out before the error is thrown on. With MustUnload nothing is sent.
  if (!unload) FailUnanswered();
  if (error) std::rethrow_exception(error);
}

void StrellKroProvider::ServeRequests() {
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inRequests, &m_inEof, &m_inClose};
  for (;;) {
    if (!ctl->HasInput(ins, 3)) {
      // Nothing can reach the provider any more: that is a close order too,
      // so the handles are still closed with their records.
      bool abandoned = false;
      try {
        ctl->AddUnlinkWaitPort();
        ctl->WaitInPort(ins, 3);
      } catch (WaitAbandoned&) {
        abandoned = true;
      }
      if (abandoned) throw KroCloseException();
    }
    RefPtr<Quantum> q = ctl->GetQuantum(ins, 3);
    if (q) {
      QtVect<QtKroRequest>* batch = q.DynCast<QtVect<QtKroRequest>>();
      // Noted before the close check below, so a batch that arrives together with a close is not
      // handled but still gets its failure answers from Run.
      if (batch)
        for (uint64_t i = 0; i < batch->Size(); ++i) m_open.push_back(batch->At(i));
      if (!batch || ctl->HasInput(&m_inClose)) throw KroCloseException();
      HandleRequestBatch(*batch);
    } else if (!ctl->IsLinked(&m_inClose)) {
      // No quantum although the wait ended: this is a close only when the close port has lost its
      // link, otherwise the loop goes on.
      throw KroCloseException();
    }
    HandleTriggers();
  }
}

// HandleRequest gets i by reference and may take following requests along by moving it to the last
// one it consumed: called with 2 and leaving 4, it has covered 3 and 4, and the loop goes on with
// 5. A thrown status answers only the request the call started with. Other exceptions leave the
// batch, and its unanswered requests stay in m_open.
void StrellKroProvider::HandleRequestBatch(const QtVect<QtKroRequest>& batch) {
  for (uint64_t i = 0; i < batch.Size(); ++i) {
    const RefPtrConst<QtKroRequest> request = batch.ConstPtrAt(i);
    const uint64_t orig = i;
    RefPtrConst<QtKroStatus> status;
    try {
      HandleRequest(request, batch, i);
      if (i != orig) {
        KRO_ENSURE_TEXT(i > orig, "reqIndex > reqIndexOrig", "StrellKroProvider::HandleRequestBatch");
        KRO_ENSURE_TEXT(i <= batch.Size(), "reqIndex <= batch.size()", "StrellKroProvider::HandleRequestBatch");
      }
    } catch (const RefPtrConst<QtKroStatus>& thrown) {
      status = thrown;
    }
    if (status) SendStatusResponse(request.GetRef(), status);
  }
}

void StrellKroProvider::HandleRequest(const RefPtrConst<QtKroRequest>&, const QtVect<QtKroRequest>&, uint64_t&) {
  KRO_ENSURE_TEXT(false, "!\"Override either HandleRequest or HandleRequestBatch\"",
                  "StrellKroProvider::HandleRequest");
}

// The conversion to RefPtrConst fixes the thrown type, which is the one the catch clauses in
// HandleRequestBatch and Run name.
void StrellKroProvider::ThrowKroStatus(uint32_t status) { throw RefPtrConst<QtKroStatus>(KroStatusFromCode(status)); }

void StrellKroProvider::ThrowKroStatus(const RefPtrConst<QtKroStatus>& status) { throw status; }

void StrellKroProvider::ThrowKroStatusWithText(uint32_t status, SeqPtr<WCHAR> text) {
  throw RefPtrConst<QtKroStatus>(KroStatusWithText(status, text));
}

// Lets a handler leave in the middle of its work: HandleRequestBatch catches only statuses, so the
// exception reaches Run and the request is failed there.
void StrellKroProvider::CheckClosing() {
  StrellCtlST* ctl = GetController();
  if (ctl->HasInput(&m_inClose) || !ctl->IsLinked(&m_inClose)) throw KroCloseException();
}

void StrellKroProvider::NotifyTransfer(const RefPtrConst<QtStr>& nativePath, const TransferStats& stats,
                                       KroEndedBy endedBy) {
  // A transfer that changed nothing is not reported; a newly created file with 0 bytes written is.
  if (!stats.m_createdNewFile && !stats.m_resizedFile && stats.m_write.totalBytes == 0) return;
  RefPtr<QtKroNotifyTransfer> n(new QtKroNotifyTransfer);
  n->m_handlerIdx = m_handlerIdx;
  n->m_nativePath = nativePath;
  n->m_createdNewFile = stats.m_createdNewFile;
  n->m_resizedFile = stats.m_resizedFile;
  n->m_bytesWritten = stats.m_write.totalBytes;
  n->m_endedBy = endedBy;
  PutQuantum(m_outNotifyTransfer, n);
}

// --- answers of last resort ---------------------------------------------------------

void StrellKroProvider::OnAnswered(const QtKroRequest& request) {
  // Compares addresses, not ids, so the response must be sent with the same request object that
  // came in the batch. A request that is not listed is ignored.
  for (uint64_t i = 0; i < m_open.size(); ++i) {
    if (m_open[i] == &request) {
      m_open.erase(i, 1);
      return;
    }
  }
}

void StrellKroProvider::FailRequest(const QtKroRequest& request) {
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, ExtractRequestPaths(request), request, code, 3);
  log->AddResultText(kEndedBeforeAnswer);
  SendLog(request, *log);
  // SendStatus requires a response port, so a request without one is only logged.
  if (request.m_outResponse) SendStatus(request, code);
}

void StrellKroProvider::FailUnanswered() {
  // Whatever still waits in the request port will never be served either.
  while (RefPtr<Quantum> q = m_inRequests.Pop()) {
    // Quanta that are not batches are dropped here.
    if (QtVect<QtKroRequest>* batch = q.DynCast<QtVect<QtKroRequest>>())
      for (uint64_t i = 0; i < batch->Size(); ++i) m_open.push_back(batch->At(i));
  }
  try {
    while (!m_open.empty()) {
      const RefPtrConst<QtKroRequest> request = m_open.const_ptr_at(0);
      // Removed before it is failed: a request without a response port never reaches OnAnswered,
      // and the loop would not end if that were left to remove it. The local reference keeps the
      // request alive meanwhile.
      m_open.erase(0, 1);
      FailRequest(request.GetRef());
    }
  } catch (MustUnload&) {
  } catch (WaitAbandoned&) {
  }
  // When MustUnload or WaitAbandoned cut the loop short, the remaining requests are let go without
  // an answer.
  m_open.clear();
}
