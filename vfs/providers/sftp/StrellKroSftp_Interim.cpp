// StrellKroSftp: what the provider does until the check-file handler's file
// is in: the request is answered as unsupported (a record and status 8),
// never with a made-up success.
#include "vfs/providers/sftp/StrellKroSftp.h"

#define KRO_SFTP_UNSUPPORTED(Name) \
  void StrellKroSftp::Name(const RefPtrConst<QtKroRequest>& request) { AnswerUnsupported(request.GetRef()); }

KRO_SFTP_UNSUPPORTED(HandleCheckFile)

#undef KRO_SFTP_UNSUPPORTED

