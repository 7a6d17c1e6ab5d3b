/*
 * Splits a long read or write into block-sized SFTP requests, keeps several in flight and hands
 * the results back in file order. Read sets the range and SendReads fills the queue m_flight;
 * Write fills the same queue from the caller's bytes. Next looks only at the front of the queue,
 * turns its reply into a Result and, for reads, refills the freed place. End of file or a failure
 * sets m_stopped and empties the queue; only a new Read clears that state.
 */
#include "ssh/client/SftpPipeline.h"

#include "base/Ensure.h"
#include "base/WaitForManyObjects.h"
#include "ssh/client/SftpClientSession.h"

namespace SshClient {
namespace Sftp {

Pipeline::Pipeline(const RefPtr<Session>& session, const RefPtr<QtBytes>& handle, uint32_t depth,
                   uint32_t blockSize)
    : m_session(session),
      m_handle(handle),
      m_maxDepth(depth ? depth : 1),
      m_depth(m_maxDepth),
      m_blockSize(blockSize ? blockSize : session.GetRef().GetIoBlockSize()) {
  // A zero block size would fill the queue with empty requests that never advance the offset.
  KRO_ENSURE_TEXT(m_blockSize != 0, "m_blockSize != 0", "SshClient::Sftp::Pipeline::Pipeline");
}

Pipeline::~Pipeline() { Drop(); }

void Pipeline::Drop() { m_flight.clear(); }

void Pipeline::Read(uint64_t offset, uint64_t length) {
  Drop();
  m_reading = true;
  m_stopped = false;
  m_endPending = false;
  m_depth = m_maxDepth;
  m_readNext = offset;
  // offset + length could wrap, so the end is capped at the largest 64-bit value: offset 100 with
  // length ~0 ends at ~0, not at 99.
  m_readEnd = length > ~uint64_t(0) - offset ? ~uint64_t(0) : offset + length;
  SendReads();
}

void Pipeline::SendReads() {
  while (m_reading && !m_stopped && m_readNext < m_readEnd && m_flight.size() < m_depth) {
    const uint64_t left = m_readEnd - m_readNext;
    const uint32_t length = left < m_blockSize ? static_cast<uint32_t>(left) : m_blockSize;
    RefPtr<DoneEvent<Sftp::Read>> op(new DoneEvent<Sftp::Read>);
    op->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(m_handle, m_readNext, length)));
    m_flight.push_back(Request{RefPtr<Op>(op.Get()), op->GetEventHandle(), m_readNext, length, false});
    m_readNext += length;
    m_session->Send(RefPtr<Op>(op.Get()));
  }
}

// Nothing is queued beyond the free places, so the caller offers the rest again after Next has
// freed some. With depth 64, blocks of 32768 and an empty queue, 3145728 bytes offered give
// 2097152 taken.
uint64_t Pipeline::Write(uint64_t offset, const RefPtr<QtBytes>& data) {
  const SeqPtr<unsigned char> bytes = data.GetRef().GetData();
  uint64_t taken = 0;
  while (!m_stopped && taken < bytes.size() && m_flight.size() < m_depth) {
    const uint64_t left = bytes.size() - taken;
    const uint32_t length = left < m_blockSize ? static_cast<uint32_t>(left) : m_blockSize;
    // A view of the caller's bytes: no copy.
    RefPtr<QtBytes> block(new QtBytes(data, SeqPtr<unsigned char>(bytes.data() + taken, length)));
    RefPtr<DoneEvent<Sftp::Write>> op(new DoneEvent<Sftp::Write>);
    op->SetRequest(RefPtr<QtSftpWrite>(new QtSftpWrite(m_handle, offset + taken, block)));
    m_flight.push_back(Request{RefPtr<Op>(op.Get()), op->GetEventHandle(), offset + taken, length, true});
    taken += length;
    m_session->Send(RefPtr<Op>(op.Get()));
  }
  return taken;
}

HANDLE Pipeline::FrontEvent() const { return m_flight.empty() ? nullptr : m_flight.front().event; }

namespace {

// Gives a local error the form of a server status, so every kFailed result carries one; 4 is
// SFTP's general failure code.
RefPtr<QtSftpStatus> Failure(SeqPtr<WCHAR> text) {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = static_cast<decltype(s->m_statusCode)>(4);
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(text));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(u"en"));
  return s;
}

}  // namespace

bool Pipeline::Next(Result& out) {
  out = Result();
  if (m_endPending) {
    // The data before announced the end of the file.
    m_endPending = false;
    out.kind = Result::kEnd;
    out.offset = m_endOffset;
    return true;
  }
  if (m_flight.empty() || !m_flight.front().op->IsComplete()) return false;
  // Copied before pop_front destroys the element; the copy's reference keeps the operation alive
  // while its reply is read.
  const Request r = m_flight.front();
  m_flight.pop_front();
  out.offset = r.offset;
  const RefPtr<QuantumS> reply = r.op->GetReply();
  RefPtr<QtSftpStatus> status(dynamic_cast<QtSftpStatus*>(reply.Get()));
  // A reply that is no status gets ~0, which matches neither 0 (OK) nor 1 (end of file) below.
  const uint32_t code = status ? static_cast<uint32_t>(status->m_statusCode) : ~0u;
  if (r.write) {
    if (code == 0) {
      out.kind = Result::kWritten;
      out.length = r.length;
      return true;
    }
    return Stop(out, Result::kFailed, status ? status : Failure(u"SftpClient: unexpected reply to a write"));
  }
  auto* data = dynamic_cast<QtSftpData*>(reply.Get());
  if (!data) {
    if (code == 1) return Stop(out, Result::kEnd, status);
    return Stop(out, Result::kFailed, status ? status : Failure(u"SftpClient: unexpected reply to a read"));
  }
  RefPtr<QtBytes> bytes = data->m_data ? data->m_data : RefPtr<QtBytes>(new QtBytes);
  const uint64_t got = bytes->GetData().size();
  if (got > r.length)
    return Stop(out, Result::kFailed, Failure(u"SftpClient: the server sent more data than was asked for"));
  // Nothing at all: the end of the file (a server that answers so and
  // never with end of file would otherwise be asked forever).
  if (got == 0) return Stop(out, Result::kEnd, nullptr);
  out.kind = Result::kData;
  out.data = bytes;
  out.length = static_cast<uint32_t>(got);
  // kEnd is owed only when the file ended before the range did; if this data reaches m_readEnd
  // exactly, the caller already has all it asked for.
  if (data->m_endOfFile) {
    m_stopped = true;
    Drop();
    if (r.offset + got < m_readEnd) {
      m_endPending = true;
      m_endOffset = r.offset + got;
    }
    return true;
  }
  if (got < r.length) {
    // A short read: the requests behind it would leave a gap. Drop them
    // and go on from here one request at a time.
    Drop();
    m_depth = 1;
    // If the request at 65536 for 32768 bytes brings 1000, reading resumes at 66536.
    m_readNext = r.offset + got;
  }
  SendReads();
  return true;
}

// Leaves out.offset as Next set it, and returns true because an end or a failure is a result too.
bool Pipeline::Stop(Result& out, Result::Kind kind, const RefPtr<QtSftpStatus>& status) {
  out.kind = kind;
  out.status = status;
  m_stopped = true;
  Drop();
  return true;
}

bool Pipeline::WaitNext(Result& out) {
  if (m_flight.empty()) return false;
  WaitUntilSignaledT(m_flight.front().event);
  return Next(out);
}

}  // namespace Sftp
}  // namespace SshClient
