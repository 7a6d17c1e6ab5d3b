// KroSftpProtocol: the SFTP side of the front end. It negotiates the
// protocol version with the client, decodes the client's packets from the
// byte queue, answers the packets it can answer itself (version, refusals,
// undecodable input), turns every other request into one file-system
// request, and turns each file-system response back into the SFTP reply of
// its request, encoded for the negotiated version.
//
// It owns no ports: everything it sends, logs or submits goes through the
// KroSftpHost it is given (the front-end component, or a test's recorder),
// so the whole protocol runs and is tested without a controller.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "framework/BytesQueue.h"
#include "framework/QtVect.h"
#include "fsproto/QtKroRequest.h"
#include "fsproto/QtKroResponse.h"
#include "link/SubsysLog.h"
#include "sftp/messages/QtSftpExtensionPair.h"
#include "sftp/codec/SftpDecoder.h"
#include "sftp/messages/QtSftpPacket.h"

// What the SFTP side needs of the component that runs it.
class KroSftpHost {
 public:
  // A log record for the server (standard error).
  virtual void SendSubsysLog(const SubsysLog& log) = 0;
  // One encoded packet for the client (standard output). The host offers
  // its pending request batch when the put had to wait.
  virtual void PutClientBytes(const RefPtr<QtBytes>& bytes) = 0;
  // Text for the client's standard error.
  virtual void PutClientStdErr(SeqPtr<char> text) = 0;
  // One translated request (dispatched now or queued by the host).
  virtual void SubmitRequest(const RefPtr<QtKroRequest>& request) = 0;

 protected:
  ~KroSftpHost() = default;
};

class KroSftpProtocol {
 public:
  // The largest packet either way (body without its length word).
  static constexpr uint32_t kMaxPacket = 0x800000;
  // The sizes the vendor extensions announce.
  static constexpr uint32_t kMaxIo = 0x400000;
  static constexpr uint32_t kNoBufferingAlignment = 4096;

  // Decoder options every session has: paths longer than any file system
  // path are refused before they are converted. Times are passed on as the
  // client sent them (one near 1970 is a time to set, not a placeholder).
  static constexpr uint32_t kBaseDecoderOptions = SftpDecoder::kBoundPaths;

  explicit KroSftpProtocol(KroSftpHost& host) : m_host(host) {}

  // The session's settings from the protocol selection: offer version 3 at
  // most, how long names show times (1 local with offset, 2 local, 3 UTC),
  // and the option bits that the client's software asks for.
  void Configure(bool limitToSftp3, uint32_t displayTime, uint32_t decoderOptions, uint32_t encoderOptions);

  // Decodes and handles every complete packet of the queue; false when the
  // processing of the client's input must end.
  bool ProcessStdInData(BytesQueue& queue);

  // The SFTP reply of one released response; false after a logged failure.
  bool ProcessKroResponse(const QtKroResponse& response);

  // Encodes one packet for the negotiated version and puts it out; false
  // (logged) when it cannot be encoded. A large payload that the packet
  // shows whole from payload's bytes, which belong to this reply alone, is
  // not copied: the packet goes out as a QtBytesPieces around it.
  bool SendSftpPacket(const QtSftpPacket& packet, uint32_t replyOptions,
                      const RefPtr<QtBytes>& payload = RefPtr<QtBytes>());
  // A STATUS reply; the text and "en" go out from version 3 on.
  bool SendSftpStatus(uint32_t id, uint32_t code, SeqPtr<WCHAR> text);

  uint32_t Version() const { return m_version; }
  bool VersionNegotiated() const { return m_versionNegotiated; }
  bool VersionSelectAllowed() const { return m_versionSelect; }
  uint32_t DecoderOptions() const { return m_decoderOptions; }
  uint32_t EncoderOptions() const { return m_encoderOptions; }

  // The VERSION reply's extension pairs for a version (exposed for tests);
  // an empty reference after a logged failure.
  RefPtr<QtVectS<QtSftpExtensionPair>> BuildVersionExtensions(uint32_t version);

 private:
  bool HandleInit(const QtSftpPacket& packet);
  // INIT handled, and whether processing goes on.
  bool HandleVersionSelect(uint32_t id, const QtBytes* data);
  bool HandleExtended(const QtSftpPacket& packet, QtKroRequest& request, bool* submit);
  bool Translate(const QtSftpPacket& packet, QtKroRequest& request, bool* submit);
  bool Unsupported(uint32_t id, uint32_t packetType);
  // Answers a request whose path is longer than any file system path.
  bool RefusePathTooLong(uint32_t id, uint32_t packetType);
  // A path or name that is not valid UTF-8: "invalid file name".
  bool RefuseNameNotUtf8(uint32_t id, uint32_t packetType);
  // Logs the refusal of a request for its path or name and answers it.
  bool RefuseName(uint32_t id, uint32_t packetType, uint32_t status, const WCHAR* text);
  void ImplicitVersion();

  // Extended-reply data of the three extended responses.
  bool SendExtendedReply(uint32_t id, SeqPtr<WCHAR> what, const RefPtr<QtBytes>& data, EncodeContext& ctx,
                         bool ok);

  KroSftpHost& m_host;
  bool m_limitToSftp3 = false;
  bool m_versionNegotiated = false;
  bool m_versionSelect = true;
  uint32_t m_version = 3;
  uint32_t m_decoderOptions = kBaseDecoderOptions;
  uint32_t m_encoderOptions = 0;
  uint32_t m_displayTime = 2;
};

// Appends one pair {name, value} to the pairs of a VERSION reply.
void AddSftpExtensionPair(QtVectS<QtSftpExtensionPair>& pairs, const RefPtr<QtStr>& name,
                          const RefPtr<QtBytes>& value);

// The option bits for the client's software, from the identification string
// that the SSH server passes on (the peer's "SSH-2.0-..." line, or empty
// when the process is driven over a local pipe): decoder bit 0x1 for the
// clients that send SYMLINK's target before the new link path.
uint32_t SftpClientDecoderOptions(SeqPtr<WCHAR> remoteVersion);

// A status code the client's version can carry from the file system's code:
// the file system's own codes above the SFTP range become a failure.
uint32_t SftpStatusFromKro(uint32_t kroCode);
