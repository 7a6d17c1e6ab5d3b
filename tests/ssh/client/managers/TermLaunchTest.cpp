// The terminal program's start: its flags and arguments from the settings,
// the console defaults in the registry, and a failing start that leaves no
// descriptor behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/WException.h"
#include "platform/FileQuery.h"
#include "platform/ModuleLoader.h"
#include "platform/Registry.h"
#include "ssh/client/managers/term/TerminalLaunch.h"

using SshClient::Terminal::Settings;

namespace {

std::string A(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The arguments joined by "|".
std::string Joined(const std::vector<std::u16string>& args) {
  // The separator goes before an argument once something has been written, so an empty argument in
  // the middle still shows: "2000||PID" holds an empty palette between the flags and the process
  // id.
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : "|") + A(a);
  return out;
}


std::string Cwd() {
  char16_t buffer[4096];
  // On success the call returns the length without the terminating NUL, which is exactly the count
  // the string constructor needs.
  const DWORD n = GetCurrentDirectoryW(4096, buffer);
  return A(std::u16string(buffer, n));
}

// Counts the entries of /proc/self/fd. The count includes ".", ".." and the descriptor opendir
// itself uses, so only the difference between two calls means anything. It gives 0 when the folder
// can't be opened.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(TermLaunch, FlagsAndArguments) {
  // Each case starts from the same base, protocol "xterm" with 80 by 25 for buffer and window, and
  // changes just what its edit sets. The flags argument is hexadecimal. Without a title of its own
  // a session gets "Tarvane xterm terminal" and the bit 0x2000, and the "template" case, which
  // sets a title, shows 0 there.
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*edit)(Settings&);
    bool trterm, ownServer;
    std::string want;  // arguments; PID stands for this process's id, CWD for the current directory
  } cases[] = {
      {"defaults", [](Settings&) {}, false, false, "Tarvane xterm terminal|xterm|0|80|25|80|25|0|0|2000||PID"},
      {"template", [](Settings& s) { s.m_title = u"%PROTOCOL% \"session\""; }, false, false,
       "xterm \"session\"|xterm|0|80|25|80|25|0|0|0||PID"},
      {"colours and vt options",
       [](Settings& s) {
         // A colour value that fits a byte goes into the low byte of the flags: 0x42E1F is 0x1F,
         // the default title's 0x2000, and 0x40000 + 0x800 + 0x400 + 0x200 for the four options.
         s.m_defaultColors = 0x1F;
         s.m_vtOption1 = s.m_vtOption2 = s.m_vtOption3 = s.m_vtOption4 = true;
         s.m_codePage = 65001;
       },
       false, false, "Tarvane xterm terminal|xterm|65001|80|25|80|25|0|0|42E1F||PID"},
      {"256 colours", [](Settings& s) { s.m_defaultColors = 300; }, false, false,
       "Tarvane xterm terminal|xterm|0|80|25|80|25|0|0|3000||PID"},
      {"own protocol ignores terminal-only options",
       [](Settings& s) {
         // None of these three reaches the own protocol's command line. The flags are just 0x4000
         // for the own server, and there is no palette argument, so a palette of 3 entries, which
         // is not a full set, does no harm here.
         s.m_defaultColors = 0x1F;
         s.m_vtOption1 = true;
         s.m_palette.assign(3, 1);
         s.m_title = u"%Protocol%";
       },
       true, true, "trterm|80|25|80|25|0|0|4000|PID"},
      {"window options",
       [](Settings& s) {
         s.m_enableBeeping = true;
         // The value 2 is tested together with the other window options; the "auto close 1" case
         // isolates the value 1, where 0xA000 is 0x8000 plus the default title's 0x2000.
         s.m_autoCloseWindow = 2;
         s.m_noConsoleRegistry = true;
         s.m_terminalOption1 = s.m_terminalOption2 = s.m_terminalOption3 = s.m_terminalOption4 = true;
         s.m_terminalOption5 = true;
         s.m_terminalValue1 = -1;
         s.m_terminalValue2 = 123456;
       },
       false, false, "Tarvane xterm terminal|xterm|0|80|25|80|25|-1|123456|27BA100||PID"},
      {"auto close 1", [](Settings& s) { s.m_autoCloseWindow = 1; }, false, false,
       "Tarvane xterm terminal|xterm|0|80|25|80|25|0|0|A000||PID"},
      {"palette",
       [](Settings& s) {
         // Every entry becomes eight hexadecimal digits, so 16 entries make one argument of 128.
         // Entry 1 is 0x111111 and appears as "00111111".
         for (uint32_t i = 0; i < 16; ++i) s.m_palette.push_back(i * 0x111111u);
       },
       false, false,
       "Tarvane xterm terminal|xterm|0|80|25|80|25|0|0|2000|"
       "00000000001111110022222200333333004444440055555500666666007777770088888800999999"
       "00AAAAAA00BBBBBB00CCCCCC00DDDDDD00EEEEEE00FFFFFF|PID"},
      {"recording with defaults", [](Settings& s) { s.m_recordingType = 1; }, false, false,
       "Tarvane xterm terminal|xterm|0|80|25|80|25|0|0|802000||PID|CWD\\revozuz - "},
      {"recording in a folder",
       [](Settings& s) {
         // The recording type selects a flag bit: type 1 adds 0x800000 in the case above, type 2
         // adds 0x1000000 here. The folder already ends in a backslash, and no second one is put
         // before the prefix.
         s.m_recordingType = 2;
         s.m_recordingDir = u"C:\\rec\\";
         s.m_recordingPrefix = u"session ";
       },
       false, false, "Tarvane xterm terminal|xterm|0|80|25|80|25|0|0|1002000||PID|C:\\rec\\session "},
  };
  char pid[16];
  // The command line carries the process id in upper-case hexadecimal without padding, so the
  // expected text must be written the same way.
  snprintf(pid, sizeof pid, "%X", static_cast<unsigned>(getpid()));
  for (const auto& c : cases) {
    Settings s;
    s.m_protocol = u"xterm";
    s.m_bufWidth = s.m_wndWidth = 80;
    s.m_bufHeight = s.m_wndHeight = 25;
    // Runs after the base values are set, so that a case can override them.
    c.edit(s);
    TerminalLaunch::Session session;
    session.trterm = c.trterm;
    session.peerIsOwnServer = c.ownServer;
    const std::u16string protocol = TerminalLaunch::ProtocolText(s, c.trterm);
    const std::u16string program = TerminalLaunch::ProgramName(s, c.trterm, u"C:\\");
    // Without recording the path stays empty, and the expected lists then end at the process id
    // instead of carrying an empty last argument.
    const std::u16string recording = s.m_recordingType ? TerminalLaunch::RecordingPath(s, program) : u"";
    std::string want = c.want;
    // Every row contains "PID", which this unconditional replace relies on: with npos it would
    // throw. It runs before the current directory is inserted, so a directory name containing
    // "PID" can't be hit by mistake.
    want.replace(want.find("PID"), 3, pid);
    if (want.find("CWD") != std::string::npos) want.replace(want.find("CWD"), 3, Cwd());
    EXPECT_EQ(Joined(TerminalLaunch::Arguments(s, c.trterm, TerminalLaunch::EffectiveTitle(s, protocol),
                                               TerminalLaunch::Flags(s, session), getpid(), recording)),
              want)
        << c.name;
  }
}

TEST(TermLaunch, ProgramChoice) {
  Settings s;
  // The own protocol selects its program without regard to the console setting, which is still at
  // its default here. The folder begins to matter once a new console is asked for, as the later
  // checks show.
  EXPECT_EQ(A(TerminalLaunch::ProgramName(s, true, u"C:\\")), "daraver.exe");
  EXPECT_EQ(A(TerminalLaunch::ProgramName(s, false, u"C:\\")), "revozuz.exe");
  s.m_newConsole = true;
  // Neither "didavad" nor "revozuz" in the folder: "didavad.exe" is tried.
  EXPECT_EQ(A(TerminalLaunch::ProgramName(s, false, u"C:\\")), "didavad.exe");
  // Beside the test program only "revozuz" (the stand-in) exists.
  char16_t self[4096];
  // The call fills the buffer and returns the path's length before the string is constructed from
  // both.
  std::u16string folder(self, GetModuleFileNameW(nullptr, self, 4096));
  // Cuts the file name and the backslash before it, leaving the folder without a trailing
  // separator.
  folder.resize(folder.find_last_of(u'\\'));
  EXPECT_EQ(A(TerminalLaunch::ProgramName(s, false, folder)), "revozuz.exe");
}

TEST(TermLaunch, FifteenColoursFailTheStartAndLeaveNoDescriptorOpen) {
  Settings s;
  s.m_protocol = u"xterm";
  // One entry short of the 16 that the "palette" case passes.
  s.m_palette.assign(15, 0xFFu);
  TerminalLaunch::Session session;
  // Taken just before the start, so that whatever the failed start opened and kept would show as a
  // higher count afterwards.
  const int before = OpenDescriptors();
  TerminalLaunch::Started started;
  try {
    TerminalLaunch::Start(s, session, started);
    ADD_FAILURE() << "started";
  } catch (const WException& e) {
    EXPECT_EQ(std::u16string(e.GetDescription().data(), e.GetDescription().size()),
              u"Invalid color palette setting.");
  }
  EXPECT_FALSE(started.process.h_);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The arguments go to the program one by one: a title with quotes stays one
// argument (TermSshd checks that end to end), and a title that no argument
// can carry (a NUL) fails the start instead of being cut or split.
TEST(TermLaunch, ATitleWithANulFailsTheStartAndLeavesNoDescriptorOpen) {
  Settings s;
  s.m_protocol = u"xterm";
  // The length is given because the text contains a NUL: 4 + 1 + 5 = 10 units. Measured up to its
  // terminator it would end after "left", and the start would have nothing to refuse.
  s.m_title = ncwstring(SeqPtr<WCHAR>(u"left\0right", 10));
  TerminalLaunch::Session session;
  const int before = OpenDescriptors();
  TerminalLaunch::Started started;
  try {
    TerminalLaunch::Start(s, session, started);
    ADD_FAILURE() << "started";
  } catch (const WException& e) {
    const std::u16string why(e.GetDescription().data(), e.GetDescription().size());
    // The error has to name the process creation step, which tells this failure apart from an
    // earlier one such as a bad palette.
    EXPECT_NE(why.find(u"CreateProcess()"), std::u16string::npos) << A(why);
  }
  EXPECT_FALSE(started.process.h_);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TermLaunch, ConsoleDefaults) {
  char dir[] = "/tmp/kro-console-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // Points the user's registry at a new temporary folder, so the keys checked below come from this
  // test alone.
  setenv("KRO_REGISTRY_USER_DIR", dir, 1);
  // Reads a DWORD from a title's console key. The result is -2 when the key doesn't exist and -1
  // when the key exists without that value. It is a long long so that these two can't be mistaken
  // for a stored 32-bit value.
  auto value = [](const char16_t* title, const char16_t* name) -> long long {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(u"Console\\") + title;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return -2;
    DWORD v = 0, type = 0, size = sizeof v;
    const LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    return st == ERROR_SUCCESS ? static_cast<long long>(v) : -1;
  };
  Settings s;
  s.m_newConsole = true;
  // Four different numbers, so that swapping width with height, or buffer with window, changes a
  // packed value.
  s.m_bufWidth = 120;
  s.m_bufHeight = 3000;
  s.m_wndWidth = 100;
  s.m_wndHeight = 40;
  // Without a FullScreen anywhere nothing is written for it.
  TerminalLaunch::WriteConsoleDefaults(s, u"Tarvane a terminal");
  // The console packs a size with the height in the upper 16 bits and the width in the lower: 3000
  // * 65536 + 120 = 196608120.
  EXPECT_EQ(value(u"Tarvane a terminal", u"ScreenBufferSize"), (3000LL << 16) | 120);
  EXPECT_EQ(value(u"Tarvane a terminal", u"WindowSize"), (40LL << 16) | 100);
  EXPECT_EQ(value(u"Tarvane a terminal", u"FullScreen"), -1);
  EXPECT_EQ(value(u"Tarvane a terminal", u"LineWrap"), 0);
  // FullScreen 1 in the console key reaches a title's key as 0.
  HKEY console = nullptr;
  // Opens the key if it already exists, so this works whether or not the first write created it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Console", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &console, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExW(console, u"FullScreen", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(console);
  TerminalLaunch::WriteConsoleDefaults(s, u"Tarvane b terminal");
  EXPECT_EQ(value(u"Tarvane b terminal", u"FullScreen"), 0);
  // Neither without a console of its own nor with the registry turned off.
  s.m_noConsoleRegistry = true;
  TerminalLaunch::WriteConsoleDefaults(s, u"Tarvane c terminal");
  s.m_noConsoleRegistry = false;
  s.m_newConsole = false;
  TerminalLaunch::WriteConsoleDefaults(s, u"Tarvane d terminal");
  // The expected value is -2, not -1: the title's key itself must not have been created.
  EXPECT_EQ(value(u"Tarvane c terminal", u"WindowSize"), -2);
  EXPECT_EQ(value(u"Tarvane d terminal", u"WindowSize"), -2);
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
