// StrellKroSftp: what the provider does until the files of the directory,
// namespace, text-mode, check-file, extension and client-event handlers are
// in. Each request type here is answered as unsupported (a record and
// status 8), never with a made-up success; the client's events are taken
// off the queue, and a stopped connection is noticed, but no record is
// written for them yet. Each definition leaves this file when its own file
// arrives.
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

#define KRO_SFTP_UNSUPPORTED(Name) \
  void StrellKroSftp::Name(const RefPtrConst<QtKroRequest>& request) { AnswerUnsupported(request.GetRef()); }

KRO_SFTP_UNSUPPORTED(HandleTextSeek)
KRO_SFTP_UNSUPPORTED(HandleCheckFile)

#undef KRO_SFTP_UNSUPPORTED

void StrellKroSftp::HandleRead_TextConvert(const QtKroRequest& request, FileHandle&) { AnswerUnsupported(request); }
void StrellKroSftp::HandleWrite_TextConvert(const QtKroRequest& request, FileHandle&) { AnswerUnsupported(request); }
