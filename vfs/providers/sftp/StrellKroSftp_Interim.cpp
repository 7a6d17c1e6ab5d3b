// StrellKroSftp: what the provider does until the files of the directory,
// namespace, text-mode, check-file and extension handlers are in. Each
// request type here is answered as unsupported (a record and status 8),
// never with a made-up success. Each definition leaves this file when its
// own file arrives.
#include "vfs/providers/sftp/StrellKroSftp.h"

#define KRO_SFTP_UNSUPPORTED(Name) \
  void StrellKroSftp::Name(const RefPtrConst<QtKroRequest>& request) { AnswerUnsupported(request.GetRef()); }

KRO_SFTP_UNSUPPORTED(HandleStat)
KRO_SFTP_UNSUPPORTED(HandleSetStat)
KRO_SFTP_UNSUPPORTED(HandleOpenDir)
KRO_SFTP_UNSUPPORTED(HandleReadDir)
KRO_SFTP_UNSUPPORTED(HandleRemove)
KRO_SFTP_UNSUPPORTED(HandleMkDir)
KRO_SFTP_UNSUPPORTED(HandleRmDir)
KRO_SFTP_UNSUPPORTED(HandleRealPath)
KRO_SFTP_UNSUPPORTED(HandleRename)
KRO_SFTP_UNSUPPORTED(HandleReadLink)
KRO_SFTP_UNSUPPORTED(HandleLink)
KRO_SFTP_UNSUPPORTED(HandleBlock)
KRO_SFTP_UNSUPPORTED(HandleUnblock)
KRO_SFTP_UNSUPPORTED(HandleTextSeek)
KRO_SFTP_UNSUPPORTED(HandleCheckFile)
KRO_SFTP_UNSUPPORTED(HandleSpaceAvail)
KRO_SFTP_UNSUPPORTED(HandleFileCopy)
KRO_SFTP_UNSUPPORTED(HandleDataCopy)
KRO_SFTP_UNSUPPORTED(HandleNativePath)
KRO_SFTP_UNSUPPORTED(HandleFSync)
KRO_SFTP_UNSUPPORTED(HandleStatvfs)

#undef KRO_SFTP_UNSUPPORTED

void StrellKroSftp::HandleRead_TextConvert(const QtKroRequest& request, FileHandle&) { AnswerUnsupported(request); }
void StrellKroSftp::HandleWrite_TextConvert(const QtKroRequest& request, FileHandle&) { AnswerUnsupported(request); }
