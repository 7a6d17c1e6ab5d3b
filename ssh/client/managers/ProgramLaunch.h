// Starting a local program that shows a client session (the terminal
// program, the remote-desktop viewer): the names of the private pipes that
// become its standard handles, the folder it is looked for in, and the
// start itself, in which the program inherits its pipe ends and nothing
// else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Guards.h"
#include "base/ProcThreadAttributeList.h"
#include "platform/ProcessStart.h"

namespace ProgramLaunch {

// "\\.\pipe\DaVovUdadad-<pid>-<tid>-<kind>-<channel>-<32 hex digits>": this
// process's and thread's ids and the channel number in upper-case
// hexadecimal without leading zeros, then 16 fresh random bytes from the
// cryptography module, two digits a byte.
std::u16string PipeName(const char16_t* kind, uint32_t channelNr);

// The folder of this process's executable; WinApiError "GetModuleFileName()"
// when its path has no folder.
std::u16string ExecutableFolder();

// A started program.
struct Process {
  AutoHandle handle;
  uint32_t id = 0;
};

// The start of a program whose standard input, output and error are the
// given handles (one handle may stand for several of them). The attribute
// list that limits inheritance to those handles is built at construction
// (WinApiError of ProcThreadAttributeList); Start may be tried with more
// than one program.
class StdHandlesStart {
 public:
  StdHandlesStart(HANDLE stdIn, HANDLE stdOut, HANDLE stdErr);
  StdHandlesStart(const StdHandlesStart&) = delete;
  StdHandlesStart& operator=(const StdHandlesStart&) = delete;

  // A console of its own, with this title (the creation title).
  void NewConsole(const std::u16string& title);

  // Makes the handles inheritable (WinApiError "SetHandleInformation()")
  // and creates the process with path as application name, the arguments
  // one by one and folder as current directory. False with the Windows
  // error when the process cannot be created; on success the new thread's
  // handle is closed and the process's kept in out.
  bool Start(const std::u16string& path, const std::vector<std::u16string>& args, const std::u16string& folder,
             Process& out, DWORD& error);

 private:
  HANDLE m_inherited[3] = {};
  SIZE_T m_count = 0;  // distinct handles in m_inherited
  ProcThreadAttributeList m_list;
  STARTUPINFOEXW m_info{};
  DWORD m_creation = EXTENDED_STARTUPINFO_PRESENT;
  std::u16string m_title;
};

}  // namespace ProgramLaunch
