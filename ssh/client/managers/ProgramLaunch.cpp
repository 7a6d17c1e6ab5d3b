/*
 * Starts a local program on three given standard handles and supplies the pipe names and folder
 * path for such a start. The constructor fixes the handle list and startup information, NewConsole
 * may add to them, and each Start call reuses them. The handles are never closed here, so the
 * caller keeps them open until the last Start.
 */
#include "ssh/client/managers/ProgramLaunch.h"

#include "base/PathSyntax.h"
#include "base/WException.h"
#include "crypto/Xe.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "ssh/client/managers/LaunchText.h"

namespace ProgramLaunch {

using LaunchText::Hex;
using LaunchText::U16;

std::u16string PipeName(const char16_t* kind, uint32_t channelNr) {
  unsigned char random[16];
  Xe::InstanceRef().GenRandomBytes(random, sizeof random);
  std::u16string name = u"\\\\.\\pipe\\DaVovUdadad-" + Hex(GetCurrentProcessId()) + u"-" + Hex(GetCurrentThreadId()) +
                        u"-" + kind + u"-" + Hex(channelNr) + u"-";
  // Width 2 keeps the leading zero: byte 10 gives "0A", so 16 bytes give 32 digits.
  for (unsigned char b : random) name += Hex(b, 2);
  return name;
}

std::u16string ExecutableFolder() {
  const std::u16string path = U16(GetModuleFileNameOrEmpty(nullptr));
  const size_t cut = path.find_last_of(u'\\');
  if (cut == std::u16string::npos || cut == 0) throw WinApiError(u"GetModuleFileName()", GetLastError());
  return path.substr(0, cut);
}

StdHandlesStart::StdHandlesStart(HANDLE stdIn, HANDLE stdOut, HANDLE stdErr) {
  for (HANDLE h : {stdIn, stdOut, stdErr}) {
    bool listed = false;
    // A repeated handle is listed once: if stdOut equals stdErr, m_count ends at 2.
    for (SIZE_T i = 0; i < m_count; ++i) listed = listed || m_inherited[i] == h;
    if (!listed) m_inherited[m_count++] = h;
  }
  // Windows keeps a pointer to this array, not a copy, so it must live as long as the list.
  m_list.UpdateProcThreadAttribute(m_inherited, m_count);
  m_info.StartupInfo.cb = sizeof m_info;
  m_info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  m_info.StartupInfo.hStdInput = stdIn;
  m_info.StartupInfo.hStdOutput = stdOut;
  m_info.StartupInfo.hStdError = stdErr;
  m_info.lpAttributeList = m_list.Get();
}

void StdHandlesStart::NewConsole(const std::u16string& title) {
  m_title = title;
  // Points into m_title's buffer, so m_title must stay unchanged until the last Start.
  m_info.StartupInfo.lpTitle = m_title.data();
  m_creation |= CREATE_NEW_CONSOLE;
}

bool StdHandlesStart::Start(const std::u16string& path, const std::vector<std::u16string>& args,
                            const std::u16string& folder, Process& out, DWORD& error) {
  // CreateProcessW rejects a listed handle that is not inheritable. The flag stays set after
  // Start.
  for (SIZE_T i = 0; i < m_count; ++i)
    if (!SetHandleInformation(m_inherited[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      throw WinApiError(u"SetHandleInformation()", GetLastError());
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), args, nullptr, nullptr, TRUE, m_creation, nullptr, folder.c_str(),
                      &m_info.StartupInfo, &pi)) {
    error = GetLastError();
    return false;
  }
  CloseHandle(pi.hThread);
  out.handle.Reset(pi.hProcess);
  out.id = pi.dwProcessId;
  return true;
}

}  // namespace ProgramLaunch
