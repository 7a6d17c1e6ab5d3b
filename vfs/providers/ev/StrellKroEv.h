// StrellKroEv: the provider of a mount served by an external event handler.
// It touches no file system itself: every request is handed, as a
// QtKroEvRequest, to the event handler at the other end of the event pipe
// (through the process's one StrellKroEvHelper) and the handler's
// QtKroEvResponse becomes the request's answer and log record.
//
// The provider waits for the answer of each request before it takes the
// next, so at most one of its requests is outstanding, except at shut-down,
// when it sends the Close requests of all open handles ahead and collects
// their answers. When the event handler is gone (its session ended, or no
// event pipe was configured) every forwarded request is answered with
// status 13 (NoMedia).
//
// With a RootPath, every path a request names is prefixed with it before
// the handler sees it, and paths the handler returns are mapped back below
// it; a path the handler returns from outside the root is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsproto/QtKroEvRequest.h"
#include "fsproto/QtKroEvResponse.h"
#include "fsproto/QtKroEvAuxInfo.h"
#include "fsproto/QtKroEvAuxNr.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/StrellKroProvider_Dispatcher.h"
#include "vfs/TransferStats.h"

class KroLog;

class StrellKroEv : public StrellKroProvider_Dispatcher {
 public:
  // The id of the Remove that deletes an incomplete upload at shut-down.
  static constexpr uint32_t kCleanupRemoveId = 0xE12A5E11u;
  // Most names one directory read answers.
  static constexpr uint64_t kNamesPerRead = 50;

  StrellKroEv();
  ~StrellKroEv() override;

  RefPtrConst<QtStr> GetModuleName() const override;

  // The "Index" setting: a decimal number of at most 32 bits, nothing else.
  static bool ParseIndex(SeqPtr<WCHAR> text, uint32_t& index);
  // A path of the event handler's view in the client's view: unchanged
  // without a root path; "/" for the root itself; the rest from the '/'
  // after the root; false when the path lies outside the root
  // (case-sensitive).
  static bool StripRootPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> path, ncwstring& out);

  AutoInPort<QtKroEvResponse> m_responseIn;
  AutoOutPort<QtKroEvRequest> m_requestOut;

 protected:
  bool HandleInit(const QtKroInit& init) override;
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;
  void HandleDestroy() override;
  void OnAnswered(const QtKroRequest& request) override;

  KRO_DISPATCHER_HANDLERS(, override)

 private:
  struct FileHandle;
  struct DirHandle;
  struct Handle {
    virtual ~Handle() = default;
    virtual FileHandle* AsFile() { return nullptr; }
    virtual DirHandle* AsDir() { return nullptr; }
    bool m_internal = false;
    RefPtrConst<QtStr> m_path;
    RefPtrConst<QtBytes> m_evHandle;
    RefPtr<QtOutPort<QtKroLog>> m_logPort;
  };
  struct FileHandle : Handle {
    FileHandle* AsFile() override { return this; }
    bool m_textMode = false;
    TransferStats m_stats;
  };
  struct DirHandle : Handle {
    DirHandle* AsDir() override { return this; }
    bool m_dotsAdded = false;
    bool m_reachedEof = false;
    bool m_leftOutLogged = false;  // the listing's one record of names left out is sent
    std::vector<RefPtrConst<QtKroName>> m_pendingNames;
    RefPtr<QtKroEvResponse> m_failureResponse;
    DirListStats m_listStats;
  };
  using HandleKey = std::basic_string<unsigned char>;
  using Response = RefPtr<QtKroEvResponse>;

  bool HasRootPath() const { return m_rootPath && !m_rootPath->empty(); }
  SeqPtr<WCHAR> RootView() const;
  // The request with the root path before each of its paths.
  RefPtrConst<QtKroRequest> PrefixPaths(const RefPtrConst<QtKroRequest>& request) const;

  // --- the exchange -----------------------------------------------------------------
  Response ForwardRequest(const QtKroRequest& request, const KroRequestPaths& paths);
  Response ForwardRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path);
  // The answer of the request that carries id; an abandoned wait gives the
  // request's failure record and throws status 13.
  Response WaitResponse(const QtKroRequest& request, const KroRequestPaths& paths);
  // The next response with this id (others are dropped and logged); throws
  // WaitAbandoned when no answer can come any more.
  Response WaitNext(uint32_t id);
  void Send(uint32_t id, KroRequestType type, RefPtrConst<QuantumS> content);

  // --- handles ------------------------------------------------------------------------
  Handle* FindHandle(const QtKroRequest& request, const RefPtrConst<QtBytes>& handle);
  FileHandle* FindFileHandle(const QtKroRequest& request, const RefPtrConst<QtBytes>& handle);
  DirHandle* FindDirHandle(const QtKroRequest& request, const RefPtrConst<QtBytes>& handle);
  [[noreturn]] void FailInvalidHandle(const QtKroRequest& request);
  static HandleKey KeyOf(const RefPtrConst<QtBytes>& handle);

  // --- responses ----------------------------------------------------------------------
  static const QtKroEvAuxInfo* FindAuxError(const QtKroEvResponse& response);
  static const QtKroEvAuxNr* FindAuxNr(KroEvAuxInfo kind, const QtKroEvResponse& response);
  static const QtKroStatus* StatusOf(const QtKroEvResponse& response);
  void AddEvResult(KroLog& log, const QtKroEvResponse& response);
  // A response the request does not take (a handler that breaks the
  // protocol): the request's failure record and status 4, thrown; the
  // provider goes on. Without a request the record goes to the init port.
  void Expect(bool fits, const QtKroRequest& request, const KroRequestPaths& paths, const QtKroEvResponse& response);
  void LogBadResponse(const QtKroRequest* request, const KroRequestPaths& paths, const QtKroEvResponse& response);
  // A handle the event handler returned that is open already: status 4.
  [[noreturn]] void RefuseDuplicateHandle(const QtKroRequest& request, const KroRequestPaths& paths);
  void HandleStatusResponse(const QtKroRequest& request, const KroRequestPaths& paths, const Response& response,
                            const std::function<void()>& onSuccess = nullptr);
  void HandleFailureResponse(const QtKroRequest& request, const KroRequestPaths& paths, const Response& response);
  void LogSuccess(const QtKroRequest& request, const KroRequestPaths& paths,
                  const std::function<void(KroLog&)>& items = nullptr);
  void ForEachAuxWarning(const QtKroEvResponse& response, const std::function<void(const QtKroEvAuxInfo&)>& fn);
  void LogNewItemWarning(const QtKroRequest& request, SeqPtr<WCHAR> path, const QtKroAttrs* attrs, bool dir,
                         const QtKroEvAuxInfo& aux);
  // Forwards a request that only a status answers, by path(s) or by a file
  // handle looked up first.
  void ForwardForStatus(const RefPtrConst<QtKroRequest>& request, const KroRequestPaths& paths,
                        const std::function<void()>& onSuccess = nullptr);

  // --- directories ----------------------------------------------------------------------
  Response CreateDir(SeqPtr<WCHAR> path);
  bool CreateParentDirs(SeqPtr<WCHAR> path, const std::function<bool(SeqPtr<WCHAR>)>& mayCreate,
                        const std::function<void(SeqPtr<WCHAR>)>& onCreated);
  bool MayCreateParentDir(SeqPtr<WCHAR> path) const;
  void CreateRootDir(const QtKroInit& init);

  // --- shut-down --------------------------------------------------------------------------
  bool DrainResponses();

  uint32_t m_index = 0;
  // Where records that belong to no request go (the init message's port).
  RefPtr<QtOutPort<QtKroLog>> m_initLog;
  // The request being served and its copy with the root path prefixed.
  RefPtrConst<QtKroRequest> m_original;
  RefPtrConst<QtKroRequest> m_copy;
  bool m_destroying = false;
  bool m_initializing = false;
  std::map<HandleKey, std::unique_ptr<Handle>> m_handles;
  // Shut-down only: the event handler counts as gone, and Close answers
  // still owed.
  bool m_evGone = false;
  uint64_t m_closesOutstanding = 0;
};
