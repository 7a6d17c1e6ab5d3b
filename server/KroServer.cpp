#include "server/KroServer.h"

#include "base/NamedPipe.h"
#include "base/RandomSource.h"
#include "base/WinsockGuard.h"
#include "framework/StrellMultiplexer.h"
#include "link/SubsysLog.h"
#include "platform/Handle.h"
#include "platform/Winsock.h"
#include "server/KroServerFrontEnd.h"

void KroServer::Run() {
  // Declared in this order so that Windows Sockets are cleaned up before
  // the random source is released, on every way out.
  NoCrtRandom random(1);
  WsaStartupGuard wsa;
  WSADATA wsaData;
  wsa.SetResult(WSAStartup(0x0202, &wsaData));

  OwnPtr<StrellComponent> frontEnd = CreateKroServerFrontEnd();
  StrellComponent* fe = frontEnd.Get();
  m_ctl.AddComponent(static_cast<OwnPtr<StrellComponent>&&>(frontEnd), u"kroServer");
  StrellLinks links;
  links.Add(&fe->GetErrorOutPort(), &m_errIn);
  m_ctl.AddLinks(links);
  m_ctl.Run();
}

namespace {

// The record: no items reserved, format version 2 both ways.
struct FinalRecord : SubsysLog {
  FinalRecord() : SubsysLog(0, 2, 2) {
    m_code = kFinalErrorEvent;
    m_suppressTo = 0;
  }
};

}  // namespace

unsigned WriteFinalErrorRecord(const RefPtr<QtSubsysLog>& record) {
  // The vector wipes its bytes before it frees them.
  datavect<unsigned char> bytes;
  try {
    StrellMultiplexer::EncodeQuantumT(RefPtr<Quantum>(record.Get()), bytes);
  } catch (...) {
    // A std::exception, or the framer's own component exit.
    return kExitFinalRecordEncode;
  }
  try {
    WriteNamedPipe writer(GetStdHandle(STD_ERROR_HANDLE));
    const uint8_t* p = bytes.data();
    uint64_t n = bytes.size();
    writer.Write(p, n);
  } catch (const WException&) {
    return kExitFinalRecordWrite;
  }
  return 0;
}

unsigned ReportFinalError(const RefPtr<QtError>& error) {
  FinalRecord log;
  log.AddQtError(error);
  return WriteFinalErrorRecord(log.MakeQuantum());
}

unsigned ReportFinalException(const SystemError& e) {
  FinalRecord log;
  log.AddSystemError(u"result", e);
  return WriteFinalErrorRecord(log.MakeQuantum());
}

unsigned ReportFinalException(const WException& e) {
  FinalRecord log;
  log.AddException(u"result", e);
  return WriteFinalErrorRecord(log.MakeQuantum());
}

unsigned ReportFinalException(const std::exception& e) {
  FinalRecord log;
  log.AddException(u"result", e);
  return WriteFinalErrorRecord(log.MakeQuantum());
}
