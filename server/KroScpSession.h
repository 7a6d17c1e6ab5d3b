// KroScpSession: the SCP engine inside the front end. It implements the
// engine's operations against the virtual file system: every file-system
// operation is one request, sent alone to the root and waited for on the
// front end's fiber; the client's bytes come from the front end's
// standard-input port and go out on its standard-output port; log records
// go to the server; the exit code waits here until the front end's final
// phase sends it.
//
// The session holds the one open file or directory handle of the engine.
// Every request but the file data and the close leaves alone with id 0 and
// is waited for. The reads and writes of a file's data leave with ids of
// their own, up to the engine's window at once, so that the file system works on the next
// blocks while one travels to or from the client; their responses are
// matched by id whatever order they arrive in. A close is answered while
// the client sends its next record. While it waits, the front
// end's file-system logs, upload notices and root errors still reach the
// server.
#pragma once

#include <deque>
#include <map>

#include "framework/quanta/QtExitCode.h"
#include "fsproto/KroEnums.h"
#include "fsproto/QtKroResponse.h"
#include "link/QtSubsysScp.h"
#include "server/KroScpEngine.h"

class StrellKroServer;

class KroScpSession final : public AbstrScpServer {
 public:
  // Event codes of the session's log records.
  static constexpr uint32_t kLogCommandError = 263267;
  static constexpr uint32_t kLogCommandErrorSuppress = 363819;
  static constexpr uint32_t kLogCommand = 363268;
  static constexpr uint32_t kLogInternalError = 263269;
  static constexpr uint32_t kLogInternalErrorSuppress = 363820;
  static constexpr uint32_t kLogPath = 363270;
  static constexpr uint32_t kLogProtocolError = 363271;
  static constexpr uint32_t kLogExitCode = 463272;
  static constexpr uint32_t kLogIncompleteFile = 363273;

  explicit KroScpSession(StrellKroServer& frontEnd) : m_fe(frontEnd) {}

  // SCP mode's initialisation: the permission bits of the selection and its
  // command. False when the command was refused (already reported).
  bool Start(const QtSubsysScp& selection);
  // The front end's own failure before the run: an error line for the
  // client and exit code 1.
  void ReportInitFailure();
  // The final phase: the exit code, when one was set, goes to the client
  // and into the log.
  void SendExitCode();

  const QtExitCode* ExitCode() const { return m_scpExitCode.Get(); }

  // The engine's run; a close still on its way is collected before the
  // run ends.
  void Run();

 protected:
  void LogCommandError(uint32_t kind, SeqPtr<WCHAR> command) override;
  void LogCommand(SeqPtr<WCHAR> command) override;
  void LogPath(SeqPtr<WCHAR> path) override;
  void LogProtocolError(uint32_t kind) override;
  void LogResult(const WinApiError& e) override;
  void LogIncompleteFile(SeqPtr<WCHAR> path, uint64_t received, uint64_t size) override;
  KroStatResult Stat(SeqPtr<WCHAR> path, uint32_t flags, bool internal) override;
  KroStatResult FStat(uint32_t flags, bool internal) override;
  KroResult SetStat(SeqPtr<WCHAR> path, const KroSetAttrs& attrs, bool internal) override;
  KroResult FSetStat(const KroSetAttrs& attrs, bool internal) override;
  KroResult FSetSize(uint64_t size, bool internal) override;
  KroResult Open(SeqPtr<WCHAR> path, uint32_t desiredAccess, uint32_t flags, uint32_t createMode,
                 bool internal) override;
  KroResult OpenDir(SeqPtr<WCHAR> path, bool internal) override;
  KroResult Close(bool internal) override;
  KroResult MkDir(SeqPtr<WCHAR> path, uint32_t mode, bool internal) override;
  KroReadDirResult ReadDir(bool internal) override;
  KroReadResult Read(uint64_t offset, uint32_t length, bool internal) override;
  KroResult Write(uint64_t offset, const RefPtr<QtBytes>& data, bool internal) override;
  void StartRead(uint64_t offset, uint32_t length, bool internal) override;
  KroReadResult FinishRead(bool internal) override;
  void DropReads(bool internal) override;
  KroResult StartWrite(uint64_t offset, const RefPtr<QtBytes>& data, bool internal) override;
  KroResult FinishWrites(bool internal) override;
  RefPtr<QtBytes> ReadInput() override;
  void WriteOutput(const RefPtr<QtBytes>& bytes) override;
  void SetExitCode(uint32_t code, bool force) override;

 private:
  enum class WaitMode { Input = 0, Response = 1 };

  // keepReads leaves the reads in flight in flight (a request that
  // changes nothing they bring); otherwise they are collected first.
  RefPtr<QtKroResponse> SendRequestAndWait(KroRequestType type, RefPtrConst<QuantumS> content, bool internal,
                                           bool keepReads = false);
  // Puts one request with the id on its way to the root.
  void SendRequest(uint32_t id, KroRequestType type, RefPtrConst<QuantumS> content, bool internal);
  // The response with the id; responses of other ids that arrive first
  // are held.
  RefPtr<QtKroResponse> WaitForResponse(uint32_t id);
  uint32_t NextDataId();
  KroReadResult ReadResult(const RefPtr<QtKroResponse>& response);
  // The oldest write in flight; keeps its failure when it is the first.
  void CollectWrite();
  // Waits for every read and write still in flight.
  void DrainData();
  void WaitScpEvent(WaitMode mode);
  // The result of a status response; with check, a status of 0 where
  // another response was due is an internal error.
  KroResult ResponseToResult(const RefPtr<QtKroResponse>& response, bool check);
  // Logs the text, sets exit code 1 and ends the run.
  [[noreturn]] void InternalError(SeqPtr<WCHAR> text);
  KroStatResult StatResult(const RefPtr<QtKroResponse>& response);
  void NeedHandle(SeqPtr<WCHAR> textWhenMissing);
  void NeedNoHandle();

  StrellKroServer& m_fe;
  RefPtrConst<QtBytes> m_scpHandle;
  // The open file was created by the open: it cannot be longer than the
  // data written to it.
  bool m_scpHandleNewFile = false;
  RefPtr<QtExitCode> m_scpExitCode;
  bool m_clientInputFinished = false;
  bool m_inputClosed = false;
  bool m_reportStdOut = true;
  uint64_t m_deadline = 0;
  std::map<uint32_t, RefPtr<QtKroResponse>> m_heldResponses;
  uint32_t m_lastDataId = 0;
  std::deque<uint32_t> m_readsInFlight;
  std::deque<uint32_t> m_writesInFlight;
  uint32_t m_closeInFlight = 0;  // the id of a close not yet answered, or 0
  bool m_writeFailed = false;
  KroResult m_writeFailure;
};
