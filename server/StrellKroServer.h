// StrellKroServer ("kroServer"): the front end of the process. It sets up
// the pipes to the SSH server, waits for the protocol selection on the
// control pipe, creates the root of the virtual file system ("kroRoot")
// with the settings that came with the selection, and then serves the
// client: in SFTP mode and in the file-system mode it turns every packet of
// the client's byte stream into one file-system request and every response
// back into a reply, in the order of the requests. Log records and upload
// notices of the file system travel on to the server over standard error.
//
// Flow control: at most kMaxOutstanding requests and an outstanding weight
// below kMaxOutstandingWeight are in flight; while either limit is reached,
// or a request waits, no further client bytes are taken, so the client's
// data stay in the standard-input pipe. Requests reach the root in batches
// (one QtVect per handover) whenever the front end is about to wait or one
// of its puts had to wait. Responses are released strictly in the order of
// their requests; early ones are held back.
//
// Everything runs on the component's fiber on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/OwnPtr.h"
#include "base/basic_ncstring.h"
#include "framework/BytesQueue.h"
#include "framework/QtOutPort.h"
#include "framework/QtVect.h"
#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroLog.h"
#include "fsproto/QtKroRequest.h"
#include "fsproto/QtKroResponse.h"
#include "fsproto/QtKroUpload.h"
#include "link/KroLogEvents.h"
#include "link/SubsysEnums.h"
#include "link/SubsysLog.h"
#include "link/SubsysLogLevel.h"
#include "server/KroSftpProtocol.h"
#include "server/OutstandingRequests.h"
#include "server/StrellTssSubsys.h"

// The options of the SFTP codec that the client's software asks for.
struct SftpPeerOptions {
  uint32_t decoderOptions;
  uint32_t encoderOptions;
};
SftpPeerOptions SftpOptionsForPeer(const RefPtr<QtStr>& remoteVersion);

// The SFTP side (KroSftpProtocol) runs inside the front end and reaches the
// pipes and the request loop through the KroSftpHost interface.
class KroScpSession;

class StrellKroServer : public StrellTssSubsys, public KroSftpHost {
 public:
  enum class Mode : uint32_t { Any = 0, Kro = 1, Sftp = 2, Scp = 3 };

  // Ends the set-up or the protocol phase at once and leads to Finish.
  struct GotoFinish {};

  static constexpr uint64_t kMaxOutstanding = 1000;
  static constexpr uint64_t kMaxOutstandingWeight = 0x800000;
  static constexpr uint64_t kMaxWeightedLength = 0x800000;
  static constexpr uint64_t kCtrlEndGraceMs = 30000;
  // How often a client whose input has ended is checked for having closed
  // its output while answers are still due.
  static constexpr uint64_t kClientGoneCheckMs = 100;

  // The domain under which the vendor-specific SFTP extensions are named
  // ("attrs@" + domain and the like) is kSftpDefaultVendorDomain unless this
  // environment variable holds a domain name.
  static constexpr const char16_t* kMakerDomainVariable = u"KROSERVER_SFTP_EXT_DOMAIN";
  // The records the SSH server keeps, when it says so in the environment:
  // "errors", "sessions" or "operations" (all, as without the variable);
  // LevelOfSubsysEvent gives each record's level. Records the server would
  // drop are not sent at all.
  static constexpr const char16_t* kLogLevelVariable = u"KROSERVER_LOG_LEVEL";
  // The level the server keeps, from the variable's value (every operation
  // for any other value).
  static SubsysLogLevel KeptLevel(SeqPtr<WCHAR> level);
  // Whether a record with this event id (and the file-system layer's code,
  // where it has one, and whether it is a lookup that found nothing) goes
  // to the server.
  bool KeepsEvent(uint32_t eventId, uint32_t kroCode = 0, bool lookupMiss = false) const;

  StrellKroServer();
  ~StrellKroServer() override;

  FiberStackParams GetStackParams() const override;
  void SetUpChildren() override;
  void Run() override;

  // --- ports towards the root --------------------------------------------
  AutoInPort<QtError> m_inRootError;
  AutoInPort<QtKroResponse> m_inResponse;
  AutoInPort<QtKroLog> m_inKroLog;
  AutoInPort<QtKroUpload> m_inKroUpload;
  AutoOutPort<QtVect<QtKroRequest>> m_outRequests;
  AutoOutPort<QtKroEof> m_outKroEof;
  AutoOutPort<QtEof> m_outRootCtrlEof;

  // --- state ---------------------------------------------------------------
  Mode m_mode = Mode::Any;
  RefPtr<QtOutPort<QtKroResponse>> m_responseReplyPort;
  RefPtr<QtOutPort<QtKroLog>> m_logReplyPort;

  SubsysLogLevel m_keptLevel = SubsysLogLevel::Operations;

  // Request bookkeeping.
  std::deque<RefPtr<QtKroRequest>> m_waitingRequests;
  RefPtr<QtVect<QtKroRequest>> m_pendingBatch;
  OutstandingRequests m_outstanding;
  uint64_t m_outstandingWeight = 0;
  std::map<uint32_t, RefPtr<QtKroResponse>> m_heldResponses;

  // SFTP protocol state: version, negotiation flags, codec options.
  KroSftpProtocol m_sftp{*this};

  // --- SCP: the engine's session (server/KroScpSession.h), set up by an
  // SCP selection; it runs in place of the request loop.
  std::unique_ptr<KroScpSession> m_scp;

  // --- set-up, run order and final phase ----------------------------------
  void Initialize();
  void Finish();
  void ReportCryptoSetupFailure(SeqPtr<WCHAR> step, const WException& e);

  // Creates the pipe components and links them to the ports of
  // StrellTssSubsys (server/StrellKroServer_Pipes.cpp).
  virtual void SetUpPipes();
  // Creates the root of the virtual file system; Initialize links it by the
  // types of its ports (QtKroInit, QtVect<QtKroRequest>, QtKroEof and QtEof
  // in, QtKroUpload out).
  virtual OwnPtr<StrellComponent> CreateRoot();

  // --- request loop --------------------------------------------------------
  void RunRequests();
  // The server has dropped the session (its control stream ended, or the
  // client can no longer take replies): the root's providers hear of it
  // through the session's log port, so that none keeps making a connection
  // for it. Returns the end of the grace in which the requests already
  // outstanding may still be answered.
  uint64_t DropSession();
  // The client's input has ended: the providers hear of it the same way,
  // so that none waits long for a server that does not answer the
  // requests already taken.
  void EndOfInput();
  // Asked while waiting once the client's input has ended and answers are
  // still due: whether the client has closed its output as well (it quit),
  // which no failed write shows while none is being made. When it has not,
  // the wait ends in time to look again.
  bool ClientLeft();
  bool CanAcceptInput() const;
  void SubmitRequest(const RefPtr<QtKroRequest>& request) override;
  void DispatchRequest(const RefPtr<QtKroRequest>& request);
  void OfferPendingBatch();
  // The footprint of the envelope plus the length a read, check-file or
  // copy asks for (each capped at kMaxWeightedLength).
  static uint64_t RequestWeight(const QtKroRequest& request);
  // Turns complete packets of the queue into requests; false ends the
  // request loop. Dispatches by mode.
  bool ProcessStdInData(BytesQueue& queue);
  bool ProcessKroStdInData(BytesQueue& queue);

  // --- responses -----------------------------------------------------------
  // Releases responses in request order; false ends the request loop.
  bool ReleaseResponse(const RefPtr<QtKroResponse>& response);
  // One released response to the client; dispatches by mode.
  bool ProcessKroResponse(const RefPtr<QtKroResponse>& response);
  void ReportResponseError(SeqPtr<WCHAR> text);

  // --- relaying to the server ------------------------------------------------
  // Each returns whether its put went without waiting; a put that waited is
  // followed by OfferPendingBatch outside SCP mode.
  bool SendSubsysLog(const RefPtr<QtSubsysLog>& log);
  void SendSubsysLog(const SubsysLog& log) override { SendSubsysLog(log.MakeQuantum()); }
  // The SFTP side's output: one packet, or text for the client's
  // standard error.
  void PutClientBytes(const RefPtr<QtBytes>& bytes) override;
  void PutClientStdErr(SeqPtr<char> text) override;
  void RelayKroLogsAndUploads();
  void RelayRootErrors();
  // Reports a QtError waiting on the pipe's error port; false when the put
  // had to wait (true also when nothing was waiting).
  bool ReportPipeError(InPort& errorPort, SeqPtr<WCHAR> connectionType);
  // Puts a quantum on an out-port; a put that had to wait offers the
  // pending batch (outside SCP mode). Returns whether it went at once.
  bool PutAndOffer(OutPort& port, RefPtr<Quantum> q);

  // --- records held back ----------------------------------------------------
  // While the client's requests are served, log records and upload notices
  // are collected and handed to the standard-error multiplexer together:
  // once kMaxHeldRecords wait, once the oldest has waited kHoldRecordsMs,
  // before the front end would wait longer than that, and when the protocol
  // phase ends. A busy session then writes one frame group for many
  // records instead of one write each. The order of the records stays.
  static constexpr uint64_t kMaxHeldRecords = 64;
  static constexpr uint64_t kHoldRecordsMs = 5;
  struct HeldRecord {
    OutPort* port;
    RefPtr<Quantum> quantum;
  };
  std::vector<HeldRecord> m_heldRecords;
  uint64_t m_heldSince = 0;
  bool m_holdRecords = false;
  // Puts a record or notice on its port, or holds it back (see above).
  void PutRecord(OutPort& port, RefPtr<Quantum> q);
  // Hands the held records on, in their order.
  void ReleaseHeldRecords();
  // Before the front end waits: releases the held records when their time
  // has come (true: the puts may have let other components run), else
  // makes the wait end by then.
  bool ReleaseOrTimeHeldRecords();
  // The protocol phase ended: holding stops, and what is held goes on (or
  // is dropped, when standard error has failed).
  void StopHoldingRecords(bool drop);

  // Takes the oldest quantum of one in-port (null when it is empty). Asked
  // of empty ports many times per request: the look at the count is inline
  // and costs less than the controller's call.
  RefPtr<Quantum> Take(InPort& port) { return port.Size() ? TakeQueued(port) : RefPtr<Quantum>(); }
  RefPtr<Quantum> TakeQueued(InPort& port);
  // Whether a pipe error, a log record, an upload notice or a root error
  // waits to be relayed.
  bool NoticesQueued() const {
    return m_inCtrlError.Size() || m_inStdInError.Size() || m_inStdOutError.Size() || m_inKroLog.Size() ||
           m_inKroUpload.Size() || m_inRootError.Size();
  }
  void UnlinkUnreadPorts();
  void CreateAndInitRoot(const RefPtr<QtNameValueTree>& kroParams);
  // Releases the front outstanding entry.
  void PopOutstanding();
};
