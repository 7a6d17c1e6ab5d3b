/*
 * Starts the terminal program of a session with its standard handles on three pipes, and hands the
 * near ends back to the caller. Start drives the rest: it derives the titles, creates the pipes,
 * picks the program, builds flags and arguments, writes the console defaults and only then
 * launches. The helpers share no state; the default title is what ties the new console to its
 * registry key.
 */
#include "ssh/client/managers/term/TerminalLaunch.h"

#include "base/FileQueries.h"
#include "base/NamedPipe.h"
#include "base/WException.h"
#include "platform/FileQuery.h"
#include "platform/Process.h"
#include "platform/ProcessStart.h"
#include "platform/Registry.h"
#include "ssh/client/managers/LaunchText.h"
#include "ssh/client/managers/ProgramLaunch.h"
#include "ssh/client/managers/term/TitleTemplate.h"

namespace TerminalLaunch {

namespace {

using LaunchText::Decimal;
using LaunchText::Hex;
using LaunchText::Join;
using LaunchText::U16;

void SetDword(HKEY key, const char16_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// A DWORD value, or false when it cannot be read.
bool GetDword(HKEY key, const char16_t* name, DWORD& value) {
  // A value of another type can also fit into four bytes, so type and size are checked besides the
  // return code.
  DWORD type = 0, size = sizeof value;
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof value;
}

// The casts through uint16_t stop a negative size from spreading its sign bits into the other
// half. Width 80 and height 300 give 0x012C0050.
DWORD Pack(int16_t low, int16_t high) {
  return static_cast<DWORD>(static_cast<uint16_t>(low)) | (static_cast<DWORD>(static_cast<uint16_t>(high)) << 16);
}

}  // namespace

std::u16string ProtocolText(const SshClient::Terminal::Settings& s, bool trterm) {
  if (trterm) return u"trterm";
  const std::u16string p = U16(s.m_protocol);
  // Without a U+0000, find returns npos and substr keeps the whole string.
  return p.substr(0, p.find(u'\0'));
}

std::u16string DefaultTitle(const std::u16string& protocolText) { return u"Tarvane " + protocolText + u" terminal"; }

std::u16string EffectiveTitle(const SshClient::Terminal::Settings& s, const std::u16string& protocolText) {
  if (s.m_title.empty()) return DefaultTitle(protocolText);
  TitleVariableMap map;
  SetTitleVariable(map, u"Protocol", protocolText);
  return ExpandTitleTemplate(map, U16(s.m_title));
}

// Packs the settings into one word for the program's command line. Colours below 256 sit in the
// low byte, larger values set 0x1000 instead, and the own protocol leaves these and the m_vtOption
// bits clear. For example, colours 7, beeping, no title and m_autoCloseWindow 2 give 0x7 + 0x100 +
// 0x2000 + 0x8000 + 0x10000 = 0x1A107.
uint32_t Flags(const SshClient::Terminal::Settings& s, const Session& session) {
  uint32_t f = 0;
  if (!session.trterm) {
    if (s.m_defaultColors < 256) f |= s.m_defaultColors;
    else f |= 0x1000;
    if (s.m_vtOption2) f |= 0x200;
    if (s.m_vtOption1) f |= 0x400;
    if (s.m_vtOption3) f |= 0x800;
    if (s.m_vtOption4) f |= 0x40000;
  }
  if (s.m_enableBeeping) f |= 0x100;
  if (s.m_title.empty()) f |= 0x2000;
  if (session.peerIsOwnServer) f |= 0x4000;
  if (s.m_autoCloseWindow != 0) f |= 0x8000;
  if (s.m_autoCloseWindow == 2) f |= 0x10000;
  if (s.m_noConsoleRegistry) f |= 0x20000;
  if (s.m_terminalOption1) f |= 0x80000;
  if (s.m_terminalOption2) f |= 0x100000;
  if (s.m_terminalOption3) f |= 0x200000;
  if (s.m_terminalOption4) f |= 0x400000;
  if (s.m_recordingType == 1) f |= 0x800000;
  if (s.m_recordingType == 2) f |= 0x1000000;
  if (s.m_terminalOption5) f |= 0x2000000;
  return f;
}

std::u16string ProgramName(const SshClient::Terminal::Settings& s, bool trterm, const std::u16string& folder) {
  if (trterm) return u"daraver.exe";
  if (!s.m_newConsole) return u"revozuz.exe";
  // The fallback needs both a missing didavad.exe and a present revozuz.exe. With neither there,
  // didavad.exe is still returned, so a missing program is not reported here.
  if (!plat::ProgramFileExists(Join(folder, u"didavad.exe")) && plat::ProgramFileExists(Join(folder, u"revozuz.exe")))
    return u"revozuz.exe";
  return u"didavad.exe";
}

std::u16string RecordingPath(const SshClient::Terminal::Settings& s, const std::u16string& programName) {
  std::u16string folder = U16(s.m_recordingDir);
  if (folder.empty()) folder = U16(GetCurrentDirectoryT());
  std::u16string prefix = U16(s.m_recordingPrefix);
  // Cuts the program name at its first dot: "revozuz.exe" gives the prefix "revozuz - ".
  if (prefix.empty()) prefix = programName.substr(0, programName.find(u'.')) + u" - ";
  const std::u16string joined = Join(folder, prefix);
  try {
    return U16(GetFullPathNameT(joined.c_str()));
  } catch (const WinApiError&) {
    // A path that cannot be made absolute is passed on as joined, so this step does not stop the
    // session.
    return joined;
  }
}

// The arguments are positional, so their order is a contract with the program. The recording path
// comes last, where leaving it out shifts nothing.
std::vector<std::u16string> Arguments(const SshClient::Terminal::Settings& s, bool trterm,
                                      const std::u16string& title, uint32_t flags, uint32_t processId,
                                      const std::u16string& recordingPath) {
  std::vector<std::u16string> a;
  a.push_back(title);
  if (!trterm) {
    a.push_back(U16(s.m_protocol));
    a.push_back(Decimal(s.m_codePage));
  }
  a.push_back(Decimal(s.m_bufWidth));
  a.push_back(Decimal(s.m_bufHeight));
  a.push_back(Decimal(s.m_wndWidth));
  a.push_back(Decimal(s.m_wndHeight));
  a.push_back(Decimal(s.m_terminalValue1));
  a.push_back(Decimal(s.m_terminalValue2));
  a.push_back(Hex(flags));
  if (!trterm) {
    if (!s.m_palette.empty() && s.m_palette.size() != 16) throw WLitException(u"Invalid color palette setting.");
    std::u16string palette;
    // Eight digits per colour keep the boundaries fixed: 16 colours make 128 digits. No palette
    // still yields an empty argument, which keeps the process id in its place.
    for (uint32_t c : s.m_palette) palette += Hex(c, 8);
    a.push_back(palette);
  }
  a.push_back(Hex(processId));
  if (s.m_recordingType != 0) a.push_back(recordingPath);
  return a;
}

std::u16string PipeName(uint32_t channelNr, const char16_t* which) {
  return ProgramLaunch::PipeName(u"Terminal", channelNr) + u"-" + which;
}

void WriteConsoleDefaults(const SshClient::Terminal::Settings& s, const std::u16string& defaultTitle) {
  if (!s.m_newConsole || s.m_noConsoleRegistry) return;
  HKEY key = nullptr;
  // Windows looks up a console's saved settings under HKCU\Console by the window title it starts
  // with, hence the default title here and in NewConsole.
  const std::u16string path = u"Console\\" + defaultTitle;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  SetDword(key, u"ScreenBufferSize", Pack(s.m_bufWidth, s.m_bufHeight));
  SetDword(key, u"WindowSize", Pack(s.m_wndWidth, s.m_wndHeight));
  DWORD fullScreen = 0;
  bool clear = false;
  // A FullScreen value in the title's own key decides; only without one does the general Console
  // key count. If that holds 1, a 0 is written to the title's key, and the general key, opened for
  // reading only, stays as it is.
  if (GetDword(key, u"FullScreen", fullScreen)) {
    clear = fullScreen != 0;
  } else {
    HKEY console = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Console", 0, KEY_QUERY_VALUE, &console) == ERROR_SUCCESS) {
      clear = GetDword(console, u"FullScreen", fullScreen) && fullScreen != 0;
      RegCloseKey(console);
    }
  }
  if (clear) SetDword(key, u"FullScreen", 0);
  // Every system this runs on counts as Windows 10 or later.
  SetDword(key, u"LineWrap", 0);
  RegCloseKey(key);
}

void Start(const SshClient::Terminal::Settings& s, const Session& session, Started& out) {
  const std::u16string protocol = ProtocolText(s, session.trterm);
  const std::u16string defaultTitle = DefaultTitle(protocol);
  const std::u16string title = EffectiveTitle(s, protocol);

  PipePair in, outPipe, err;
  CreateConnectedPipePair(in, kPipeServerToClient, PipeName(session.channelNr, u"StdIn").c_str());
  CreateConnectedPipePair(outPipe, kPipeClientToServer, PipeName(session.channelNr, u"StdOut").c_str());
  CreateConnectedPipePair(err, kPipeClientToServer, PipeName(session.channelNr, u"StdErr").c_str());

  ProgramLaunch::StdHandlesStart start(in.client.Get(), outPipe.client.Get(), err.client.Get());
  // Takes the default title, not the expanded one, to match the key that WriteConsoleDefaults
  // fills. The expanded title reaches the program as its first argument.
  if (s.m_newConsole) start.NewConsole(defaultTitle);

  const std::u16string folder = ProgramLaunch::ExecutableFolder();
  const std::u16string program = ProgramName(s, session.trterm, folder);
  const std::u16string path = Join(folder, program);
  const uint32_t flags = Flags(s, session);
  const std::u16string recording = s.m_recordingType != 0 ? RecordingPath(s, program) : std::u16string();
  const std::vector<std::u16string> args =
      Arguments(s, session.trterm, title, flags, GetCurrentProcessId(), recording);
  // Must come before the launch, since a console reads its defaults when it is created. Coming
  // after Arguments, it leaves the registry alone when the palette is rejected.
  WriteConsoleDefaults(s, defaultTitle);

  ProgramLaunch::Process process;
  DWORD error = 0;
  // The client ends must stay open up to here, as the program receives them as its standard
  // handles. A failure throws before anything is stored in out.
  if (!start.Start(path, args, folder, process, error)) throw WinApiError(u"CreateProcess()", error);
  out.process.Reset(process.handle.Release());
  out.processId = process.id;
  // Only the program holds its ends from now on.
  in.client.Reset();
  // While a copy of this end stayed open here, reading the server end would not report a broken
  // pipe after the program exits.
  outPipe.client.Reset();
  err.client.Reset();
  // Release followed by Reset moves ownership to out, so the local pairs do not close these
  // handles on return.
  out.stdIn.Reset(in.server.Release());
  out.stdOut.Reset(outPipe.server.Release());
  out.stdErr.Reset(err.server.Release());
}

}  // namespace TerminalLaunch
