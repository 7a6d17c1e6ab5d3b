// Placeholders for the SFTP translation side of the front end, which lands
// in its own files (server/KroSftp*.cpp); the branch that brings them
// deletes this file. Until then SFTP mode refuses the session with a log
// record for the server.
#include "base/WException.h"
#include "server/StrellKroServer.h"

namespace {

void LogSftpUnavailable(StrellKroServer& s) {
  SubsysLog log;
  log.m_code = 264278;
  log.m_suppressTo = 364824;
  log.AddException(u"result", SeqPtr<WCHAR>(u"SFTP is not part of this build."));
  s.SendSubsysLog(log);
}

}  // namespace

bool StrellKroServer::ProcessSftpStdInData(BytesQueue&) {
  LogSftpUnavailable(*this);
  return false;
}

bool StrellKroServer::ProcessSftpResponse(const RefPtr<QtKroResponse>&) {
  LogSftpUnavailable(*this);
  return false;
}

bool StrellKroServer::SendSftpPacket(QtSftpPacket&, uint32_t) {
  LogSftpUnavailable(*this);
  return false;
}

bool StrellKroServer::SendSftpStatus(uint32_t, uint32_t, SeqPtr<WCHAR>) {
  LogSftpUnavailable(*this);
  return false;
}

void StrellKroServer::AddExtensionPair(QtVectS<QtSftpExtensionPair>&, SeqPtr<char>, SeqPtr<unsigned char>) {
  throw WLitException(u"StrellKroServer: SFTP is not part of this build");
}
