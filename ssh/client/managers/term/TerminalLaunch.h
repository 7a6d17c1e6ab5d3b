// Starting the terminal program of a terminal session: which program, the
// window title, the three private pipes of its standard handles, its
// arguments and the console defaults in the registry.
//
// The program is a separate executable in the folder of this process's
// executable: "daraver.exe" for the own terminal protocol, else
// "didavad.exe" for a console of its own (or "revozuz.exe" when there is no
// "didavad.exe"), else "revozuz.exe". It gets, in this order: the title; the
// terminal type and the code page (not for the own protocol); the buffer
// and window sizes; the two terminal values; the flags in hexadecimal; the
// 16 palette colours as 128 hexadecimal digits, or an empty argument (not
// for the own protocol); this process's id in hexadecimal; the recording
// path when recording. The arguments are handed over one by one, never
// joined into a command line, so a quote in a title stays in the title.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Guards.h"
#include "ssh/client/managers/term/SshClientTerminal.h"

namespace TerminalLaunch {

// The three flags of the session that the start needs besides its settings.
struct Session {
  bool trterm = false;           // the own terminal protocol
  bool peerIsOwnServer = false;  // the server is the own SSH server
  uint32_t channelNr = 0;
};

// What a successful start leaves: the program and the session's ends of
// its pipes ("StdIn" written here, "StdOut" and "StdErr" read).
struct Started {
  AutoHandle process;
  uint32_t processId = 0;
  AutoHandle stdIn;
  AutoHandle stdOut;
  AutoHandle stdErr;
};

// "trterm" for the own protocol, else the terminal type up to its first
// U+0000.
std::u16string ProtocolText(const SshClient::Terminal::Settings& s, bool trterm);
// "Tarvane " + protocol text + " terminal".
std::u16string DefaultTitle(const std::u16string& protocolText);
// The settings' title template expanded with the variable Protocol, or the
// default title when there is no template.
std::u16string EffectiveTitle(const SshClient::Terminal::Settings& s, const std::u16string& protocolText);
uint32_t Flags(const SshClient::Terminal::Settings& s, const Session& session);
// The program's file name ("revozuz.exe", ...); the "didavad.exe" probe
// looks in folder.
std::u16string ProgramName(const SshClient::Terminal::Settings& s, bool trterm, const std::u16string& folder);
// The recording path for a program file name (only asked when recording).
std::u16string RecordingPath(const SshClient::Terminal::Settings& s, const std::u16string& programName);
// The arguments after the program path; WLitException "Invalid color
// palette setting." for a palette of other than 0 or 16 colours (not
// looked at for the own protocol).
std::vector<std::u16string> Arguments(const SshClient::Terminal::Settings& s, bool trterm,
                                      const std::u16string& title, uint32_t flags, uint32_t processId,
                                      const std::u16string& recordingPath);
// "\\.\pipe\DaVovUdadad-<pid>-<tid>-Terminal-<channel>-<32 random hex>-<which>".
std::u16string PipeName(uint32_t channelNr, const char16_t* which);

// Writes the console defaults when the settings ask for a console of its
// own; failures are ignored.
void WriteConsoleDefaults(const SshClient::Terminal::Settings& s, const std::u16string& defaultTitle);

// The whole start; throws the failure (every handle made is closed then).
void Start(const SshClient::Terminal::Settings& s, const Session& session, Started& out);

}  // namespace TerminalLaunch
