#include "vfs/providers/sftp/StrellKroSftpSshLogger.h"

#include "base/WException.h"
#include "base/WaitForManyObjects.h"
#include "framework/QtHandle.h"
#include "platform/Event.h"

StrellKroSftpSshLogger::StrellKroSftpSshLogger() : m_event(QtHandle::Create(CreateManualResetEventOrThrow())) {}

StrellKroSftpSshLogger::~StrellKroSftpSshLogger() = default;

bool StrellKroSftpSshLogger::IsHandledCode(uint8_t code) {
  switch (code) {
    case 0: case 1: case 9: case 10: case 12: case 16: case 17: case 18: case 19: case 20: case 22: case 23:
    case 27: case 28: case 29: case 35: case 42: case 43: case 44: case 45: case 49: case 50: case 51: case 52:
    case 53: case 54: case 55: case 56: case 57:
      return true;
    default:
      return false;
  }
}

void StrellKroSftpSshLogger::Log(const RefPtr<SshClient::Log>& event) {
  if (!event || !IsHandledCode(event->m_type)) return;
  CritSecLock lock(m_lock);
  if (m_queue.size() >= kMaxQueued) {
    m_queue.erase(m_queue.begin());
    ++m_droppedCount;
  }
  m_queue.push_back(event);
  if (m_queue.size() == 1 && !SetEvent(GetEvent())) throw WinApiError(u"SetEvent()", GetLastError());
}

std::vector<RefPtr<SshClient::Log>> StrellKroSftpSshLogger::TakeLogs(uint64_t* dropped) {
  std::vector<RefPtr<SshClient::Log>> taken;
  CritSecLock lock(m_lock);
  taken.swap(m_queue);
  if (dropped) *dropped = m_droppedCount;
  m_droppedCount = 0;
  if (!taken.empty() && !ResetEvent(GetEvent())) throw WinApiError(u"ResetEvent()", GetLastError());
  return taken;
}

HANDLE StrellKroSftpSshLogger::GetEvent() const { return m_event->Get(); }
