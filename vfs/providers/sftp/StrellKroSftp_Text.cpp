// StrellKroSftp: text-mode files whose newline differs from CR LF (the
// conversion itself is KroSftpText's) and the text seek: by scanning the
// file here (emulated text) or through the server's "text-seek" (native
// text). A CR that a write held back is written before a read or a seek
// moves on, so no byte a write counted is lost.
#include <algorithm>

#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroWrite.h"
#include "vfs/KroLog.h"
#include "vfs/KroTextSeek.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

using namespace SshClient::Sftp;

namespace {

constexpr uint32_t kTextSeekCode = 37000;

// The engine's READs and WRITEs on the file's server handle, each sent and
// awaited on the provider's fiber for the request being served.
class HandleIo : public KroSftpTextIo {
 public:
  // Holds the provider and the request by reference, so an instance must not outlive the handler
  // call that builds it. The handlers here make one on the stack for each request and let it go at
  // their end.
  HandleIo(StrellKroSftp& provider, const QtKroRequest& request, const RefPtr<QtBytes>& handle)
      : m_provider(provider), m_request(request), m_handle(handle) {}

  // Turns one READ's reply into either data or a status. A data reply without bytes still counts
  // as data with an empty buffer, and a reply that is neither data nor a status gets the
  // unexpected-reply status, so the engine has a reason to report.
  ReadReply Read(uint64_t offset, uint32_t length) override {
    RefPtr<DoneEvent<SshClient::Sftp::Read>> op(new DoneEvent<SshClient::Sftp::Read>);
    op->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(m_handle, offset, length)));
    m_provider.SendAndWait(m_request, op, true);
    ReadReply r;
    if (RefPtr<QtSftpData> data = op->GetData()) {
      r.isData = true;
      if (data->m_data) r.data.assign(data->m_data->GetData().data(), data->m_data->GetData().size());
      r.endOfFile = data->m_endOfFile;
    } else {
      r.status = StrellKroSftp::ReplyStatus(op.GetRef());
      if (!r.status) r.status = StrellKroSftp::UnexpectedReplyStatus();
    }
    return r;
  }

  // The server's status is handed back even when it is success, so a caller has to look at its
  // code and not only at whether a status came back.
  RefPtr<QtSftpStatus> Write(uint64_t offset, SeqPtr<unsigned char> data) override {
    RefPtr<QtBytes> bytes(new QtBytes);
    bytes->GetWritable().assign(data.data(), data.size());
    RefPtr<DoneEvent<SshClient::Sftp::Write>> op(new DoneEvent<SshClient::Sftp::Write>);
    op->SetRequest(RefPtr<QtSftpWrite>(new QtSftpWrite(m_handle, offset, bytes)));
    m_provider.SendAndWait(m_request, op, true);
    RefPtr<QtSftpStatus> status = StrellKroSftp::ReplyStatus(op.GetRef());
    return status ? status : StrellKroSftp::UnexpectedReplyStatus();
  }

 private:
  StrellKroSftp& m_provider;
  const QtKroRequest& m_request;
  RefPtr<QtBytes> m_handle;
};

// A view of the same memory under another byte type, with no copy: the string has to stay alive
// and unchanged while the view is in use.
SeqPtr<unsigned char> Bytes(const basic_ncstring<char>& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

// The conversion engine is built anew for each request. What must survive between requests is in
// file.m_textState and file.m_position, so nothing may be kept in the engine itself.
void StrellKroSftp::HandleRead_TextConvert(const QtKroRequest& request, FileHandle& file) {
  KRO_ENSURE_TEXT(file.m_mode != FileHandle::Binary, "file->m_mode != FileHandle::Binary",
                  "StrellKroSftp::HandleRead_TextConvert");
  const QtKroRead& read = *KroCast<QtKroRead>(request);
  HandleIo io(*this, request, file.m_sftpHandle);
  KroSftpText text(io, file.m_mode == FileHandle::TextNative, Bytes(m_serverNewline), m_maxIoSize);
  const uint64_t start = file.m_position;
  // Only the length given to the answer is capped here; the engine receives the length as the
  // client asked it.
  const uint64_t length = std::min<uint64_t>(read.m_length, KroSftpText::kMaxRead);
  KroSftpText::ReadResult r = text.Read(file.m_textState, start, read.m_length);
  RefPtr<QtBytes> bytes(new QtBytes);
  // The cast lets the buffer be taken over instead of copied. From here on r.data must not be
  // read; the end-of-file flag and the failure are separate members and stay usable.
  bytes->GetWritable() = static_cast<datavect<unsigned char>&&>(r.data);
  AnswerRead(request, file, start, length, bytes, r.endOfFile, r.failure.Get());
}

void StrellKroSftp::HandleWrite_TextConvert(const QtKroRequest& request, FileHandle& file) {
  KRO_ENSURE_TEXT(file.m_mode != FileHandle::Binary, "file->m_mode != FileHandle::Binary",
                  "StrellKroSftp::HandleWrite_TextConvert");
  const QtKroWrite& write = *KroCast<QtKroWrite>(request);
  HandleIo io(*this, request, file.m_sftpHandle);
  KroSftpText text(io, file.m_mode == FileHandle::TextNative, Bytes(m_serverNewline), m_maxIoSize);
  // A write without a data block goes through the engine as an empty one, so it is answered by the
  // same path with a size of 0.
  const SeqPtr<unsigned char> data = write.m_data ? write.m_data->GetData() : SeqPtr<unsigned char>();
  const uint64_t start = file.m_position;
  KroSftpText::WriteResult w = text.Write(file.m_textState, start, data);
  // Both the size asked and the count the engine reports are passed on, along with the failure,
  // since a write can fail after part of it was counted.
  AnswerWrite(request, file, start, data.size(), w.count, w.failure.Get());
}

// Only logs the failure: the caller still has to answer the request. Where a server status is
// given it is logged and the message is ignored, which is why callers with a status pass an empty
// message.
void StrellKroSftp::FailTextSeek(const QtKroRequest& request, const FileHandle& file, uint32_t code,
                                 SeqPtr<WCHAR> message, const QtSftpStatus* status) {
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(file.m_remotePath), request, code, 3);
  if (status)
    log->AddSftpStatus(*status);
  else
    log->AddResultText(message);
  SendLog(request, *log);
}

// Ends the current run of text reads or writes before a seek. False means the request has already
// been answered with the failure, so the caller must return without sending anything more.
bool StrellKroSftp::EndTextDirection(const QtKroRequest& request, FileHandle& file) {
  if (file.m_textState) {
    HandleIo io(*this, request, file.m_sftpHandle);
    KroSftpText text(io, file.m_mode == FileHandle::TextNative, Bytes(m_serverNewline), m_maxIoSize);
    if (RefPtr<QtSftpStatus> failed = text.FlushWriteCarry(*file.m_textState)) {
      const RefPtr<QtKroStatus> kro = ToKroStatus(failed.GetRef());
      FailTextSeek(request, file, static_cast<uint32_t>(kro->m_statusCode), SeqPtr<WCHAR>(), failed.Get());
      SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
      return false;
    }
  }
  // Reached only when nothing was held back or the flush succeeded. A failed flush returns above
  // with the state kept, so the held-back CR is not dropped with it.
  file.m_textState.Reset();
  return true;
}

void StrellKroSftp::HandleTextSeek(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const QtKroTextSeek& seek = *KroCast<QtKroTextSeek>(request);
  FileHandle& file = static_cast<FileHandle&>(*FindRequestHandle(request, kFindFile | kFindNotLost));
  const uint64_t line = seek.m_lineNumber;
  auto refuse = [&](uint32_t code, SeqPtr<WCHAR> message) {
    FailTextSeek(request, file, code, message, nullptr);
    SendStatusWithText(request, code, message);
  };
  // Answers a seek that worked. An offset that is not exact is logged as a guess, and end of file
  // is logged as a success but answered with status 1.
  auto succeed = [&](uint64_t offset, bool exact, bool eof) {
    DrainClientLogsFor(request);
    OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*this, PathsOf(file.m_remotePath), request, 3);
    if (exact)
      log->AddOffset(offset);
    else
      log->AddNum(u"offsetGuess", offset, 0);
    if (eof) log->AddStatusCode(1);
    SendLog(request, *log);
    SendStatus(request, eof ? 1 : 0);
  };

  if (file.m_mode == FileHandle::Binary) return refuse(9, u"The file was not opened in text mode.");

  if (file.m_mode == FileHandle::TextEmulated) {
    if (line != 0 && !m_emulateTextSeek) return refuse(8, u"Text seeking for text access emulation is disabled.");
    if (!EndTextDirection(request, file)) return;
    if (line == 0) {
      file.m_position = 0;
      return succeed(0, true, false);
    }
    // The raw file from its start: KroTextSeek counts the server's
    // newlines and answers the request itself.
    ReadPipeline pipeline;
    pipeline.m_handle = file.m_sftpHandle;
    pipeline.m_baseOffset = 0;
    // The largest 64-bit value, so no length limits the scan.
    pipeline.m_remaining = ~uint64_t(0);
    pipeline.m_level = m_readPipelineLevel;
    KroTextSeek::Param p;
    p.m_component = this;
    p.m_path = file.m_remotePath;
    p.m_newline.assign(m_serverNewline.data(), m_serverNewline.size());
    p.m_request = requestPtr;
    p.m_read = [&]() {
      KroTextSeek::Read r;
      RefPtr<QtBytes> block;
      // The last read may still bring a block, so the block is handed over whatever m_last says.
      // The holder keeps its bytes alive while m_data points into them.
      r.m_last = !NextBlock(pipeline, request, file.m_remotePath, block);
      if (block) {
        r.m_data = block->GetData();
        r.m_holder = RefPtrConst<RefCountable>(block.Get());
      }
      return r;
    };
    p.m_log = [&](const KroLog& log) {
      DrainClientLogsFor(request);
      SendLog(request, log);
    };
    // The callbacks capture the local pipeline and request by reference, which holds because they
    // are used during this call. Calling succeed afterwards would answer the request twice.
    file.m_position = KroTextSeek::Handle(p);
    return;
  }

  if (line != 0 && !m_nativeTextSeek) return refuse(8, u"Text seeking on destination SFTP server is disabled.");
  if (!EndTextDirection(request, file)) return;
  // The size travels with the seek: it turns the line into a position.
  RefPtr<DoneEvent<FStat>> size;
  if (line != 0) {
    size = RefPtr<DoneEvent<FStat>>(new DoneEvent<FStat>);
    size->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(file.m_sftpHandle, 1)));
    Send(RefPtr<Op>(size));
  }
  RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
  const SeqPtr<unsigned char> h = file.m_sftpHandle->GetData();
  op->SetRequest(Extended::TextSeek(SeqPtr<char>(reinterpret_cast<const char*>(h.data()), h.size()), line));
  SendAndWait(request, op, true);
  RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
  if (!status) status = UnexpectedReplyStatus();
  const uint32_t code = static_cast<uint32_t>(status->m_statusCode);
  // Code 1, end of file, is an outcome of the seek and not a failure: it goes on to the offset
  // computation and reaches the client as status 1.
  if (code != 0 && code != 1) {
    const RefPtr<QtKroStatus> kro = ToKroStatus(status.GetRef());
    FailTextSeek(request, file, static_cast<uint32_t>(kro->m_statusCode), SeqPtr<WCHAR>(), status.Get());
    SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
    return;
  }
  bool haveSize = false;
  uint64_t bytes = 0;
  if (size) {
    WaitForOp(request, size.GetRef(), true);
    // The size counts only where the reply marks it as valid. A failed FSTAT does not fail the
    // seek; the offset is then worked out without a size.
    if (RefPtr<QtSftpAttrs> a = size->GetAttrs(); a && (a->m_validAttrFlags & 1)) {
      haveSize = true;
      bytes = a->m_size;
    }
  }
  bool exact = true;
  // The position is stored before succeed logs it, and exact may be cleared by this call, which
  // turns the logged offset into a guess.
  file.m_position = KroSftpTextSeekOffset(line, haveSize, bytes, code == 1, &exact);
  succeed(file.m_position, exact, code == 1);
}
