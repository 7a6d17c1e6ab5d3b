// The launcher's pieces: its own framing checked against the process's
// encoders, its options, the ssh argument lists it takes as kro-ssh, the
// settings text and the readable log lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "framework/StrellMultiplexer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtExitCode.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysStdEof.h"
#include "link/SubsysLog.h"
#include "platform/CodePage.h"
#include "platform/ModuleText.h"
#include "link/HostFraming.h"
#include "tools/kro-host/HostLog.h"
#include "tools/kro-host/HostOptions.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/KroLog.h"
#include "vfs/KroStartFailure.h"

using namespace kro_host;

namespace {

std::string ProcessFrame(Quantum* q) {
  datavect<unsigned char> v;
  StrellMultiplexer::EncodeQuantumT(RefPtr<Quantum>(q), v);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

TEST(KroHostFraming, WritesWhatTheProcessWritesAndReadsWhatItReads) {
  RefPtr<QtBytes> bytes(new QtBytes);
  const std::string payload("\x00\x01sftp\xff", 7);
  bytes->GetWritable().append(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  EXPECT_EQ(BytesFrame(payload), ProcessFrame(bytes.Get()));
  EXPECT_EQ(StdEofFrame(), ProcessFrame(new QtSubsysStdEof));

  // The process's frames, one byte at a time and all at once.
  const std::string stream = ProcessFrame(new QtExitCode(7)) + ProcessFrame(bytes.Get());
  for (size_t piece : {size_t(1), stream.size()}) {
    FrameReader r(1 << 20);
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      r.Append(stream.data() + at, std::min(piece, stream.size() - at));
      std::string_view type, body;
      while (r.Next(type, body) == FrameReader::Result::Frame) {
        uint32_t code = 0;
        std::string_view data;
        if (type == "QtExitCode" && ExitCodeValue(body, code)) got.push_back("exit " + std::to_string(code));
        if (type == "QtBytes" && BytesPayload(body, data)) got.push_back("bytes " + std::string(data));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"exit 7", "bytes " + payload}));
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(KroHostFraming, RefusesFramesThatCannotBe) {
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {std::string("\x00\x00\x00\x07", 4) + "abc", "frame size 7 is below 8"},
      {std::string("\x00\x00\x00\x0a\x00\x00\x00\x03", 8) + "ab", "type name of 3 bytes in a frame of 10"},
      {std::string("\x7f\xff\xff\xff", 4), "frame size 2147483647 is above the limit of 4096"},
  };
  for (const auto& c : cases) {
    FrameReader r(4096);
    r.Append(c.bytes.data(), c.bytes.size());
    std::string_view type, body;
    EXPECT_EQ(r.Next(type, body), FrameReader::Result::Malformed);
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(r.Next(type, body), FrameReader::Result::Malformed);
  }
  std::string_view payload;
  EXPECT_FALSE(BytesPayload(std::string("\x00\x00\x00\x05" "abcd", 8), payload));
  uint32_t code;
  EXPECT_FALSE(ExitCodeValue(std::string("\x00\x00\x00\x04", 4), code));
}

TEST(KroHostOptions, ParsesTheLaunchersCommandLine) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(ParseHostArgs({"--root", "/srv", "-R", "--mount", "/pub=/srv/pub:rw", "--mount=/x=/a:b1", "--limit-v3",
                             "--permissions", "0700,600", "--trace", "0xff", "--home", "/pub", "sftp"},
                            o, error))
      << error;
  EXPECT_EQ(o.protocol, Protocol::Sftp);
  ASSERT_EQ(o.mounts.size(), 3u);
  EXPECT_EQ(o.mounts[0].virtualPath, "/");
  EXPECT_EQ(o.mounts[0].permissions, kReadOnlyPermissions);
  EXPECT_EQ(o.mounts[1].folder, "/srv/pub");
  EXPECT_EQ(o.mounts[1].permissions, kAllPermissions);
  // ":b1" is no permission list: it belongs to the folder's name.
  EXPECT_EQ(o.mounts[2].folder, "/a:b1");
  EXPECT_EQ(o.logLevel, LogLevel::Sessions);
  EXPECT_EQ(o.logFile, "");  // syslog
  EXPECT_TRUE(o.limitV3);
  EXPECT_EQ(o.permDir, 0700);
  EXPECT_EQ(o.permFile, 0600);
  EXPECT_EQ(o.traceLevel, "ff");
  EXPECT_EQ(o.home, "/pub");

  HostOptions s;
  ASSERT_TRUE(ParseHostArgs({"--mount", "/in=/tmp:List,ReadExist,CreateDir", "scp", "scp", "-t", "/in"}, s, error));
  EXPECT_EQ(s.protocol, Protocol::Scp);
  EXPECT_EQ(s.scpCommand, (std::vector<std::string>{"scp", "-t", "/in"}));
  EXPECT_EQ(s.mounts[0].permissions, "List,ReadExist,CreateDir");

  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"sftp"}, "no file system: give --root DIR, --mount VPATH=DIR or --settings FILE"},
      {{"--root", "/srv"}, "no protocol: sftp, scp SCP-COMMAND..., kro or ssh-command"},
      {{"--root", "/srv", "ftp"}, "unknown protocol ftp: sftp, scp SCP-COMMAND..., kro or ssh-command"},
      {{"--root", "/srv", "sftp", "x"}, "nothing may follow sftp"},
      {{"--root", "/srv", "scp"}, "scp needs the SCP command, such as: scp -t /upload"},
      {{"--root"}, "--root needs a value"},
      {{"--settings", "f", "--root", "/srv", "kro"}, "--settings cannot be combined with --root or --mount"},
      {{"--mount", "pub=/srv", "kro"}, "--mount pub=/srv: expected VPATH=DIR with VPATH starting with /"},
      {{"--root", "/", "--permissions", "755", "kro"},
       "--permissions 755: expected DIR,FILE in octal, such as 0755,0644"},
      {{"--root", "/", "--trace", "1g", "kro"}, "--trace 1g: expected a hexadecimal mask of at most 8 digits"},
      {{"--root", "/", "--home", "rel", "kro"}, "--home rel: a path in the virtual tree, starting with /"},
      {{"--bogus", "kro"}, "unknown option --bogus"},
      {{"--root", "/", "--log-level", "debug", "kro"}, "--log-level debug: expected errors, sessions or operations"},
      {{"--root", "/", "--log", "", "kro"}, "--log needs a file, or - for standard error"},
      {{"--mount", "/=/nonexistent-kro-dir:rx", "kro"},
       std::string("--mount /=/nonexistent-kro-dir:rx: unknown MODES rx: rw, ro or MountMode words joined by commas (") +
           kMountModeWords + ")"},
      {{"--mount", "/=/nonexistent-kro-dir:List,Write", "kro"},
       std::string("--mount /=/nonexistent-kro-dir:List,Write: unknown MODES List,Write: rw, ro or MountMode words "
                   "joined by commas (") +
           kMountModeWords + ")"},
      {{"--root", "/srv/%x", "kro"}, "/srv/%x: unknown token %x: %u, %h or %%"},
      // An option without a value refuses one after '=' rather than doing
      // what its bare form does.
      {{"--root", "/srv", "--read-only=no", "kro"}, "--read-only takes no value (given --read-only=no)"},
      {{"--root", "/srv", "--limit-v3=0", "kro"}, "--limit-v3 takes no value (given --limit-v3=0)"},
      {{"--help=x"}, "--help takes no value (given --help=x)"},
      {{"--version=1", "kro"}, "--version takes no value (given --version=1)"},
      // A mistake before --help, --version or --new-keypair is the one
      // told: what they do is not done past it.
      {{"--log-level", "bogus", "--help"}, "--log-level bogus: expected errors, sessions or operations"},
      {{"--trace", "1g", "--version"}, "--trace 1g: expected a hexadecimal mask of at most 8 digits"},
      {{"--read-only=no", "--new-keypair", "ed25519", "/tmp/k"}, "--read-only takes no value (given --read-only=no)"},
      {{"--bogus", "--new-keypair", "dsa", "/tmp/k"}, "unknown option --bogus"},
  };
  for (const auto& c : bad) {
    HostOptions x;
    EXPECT_FALSE(ParseHostArgs(c.args, x, error));
    EXPECT_EQ(error, c.error);
  }
}

// A value that is not accepted is the mistake told (the first of them),
// yet the words after it are read on: where they still name the protocol,
// a client under sshd can be told in it.
TEST(KroHostOptions, TellsTheFirstMistakeAndReadsOnToTheProtocol) {
  const std::string level = "--log-level bogus: expected errors, sessions or operations";
  const struct {
    std::vector<std::string> args;
    std::string error, option;
    bool given;
    Protocol protocol;
  } cases[] = {
      {{"--log-level", "bogus", "--root", "/srv", "ssh-command"}, level, "--log-level", true, Protocol::Sftp},
      {{"--log-level", "bogus", "--trace", "1g", "--root", "/srv", "sftp"}, level, "--log-level", true, Protocol::Sftp},
      {{"--trace", "1g", "--root", "/srv", "scp", "scp", "-t", "/x"},
       "--trace 1g: expected a hexadecimal mask of at most 8 digits", "--trace", true, Protocol::Scp},
      {{"--bogus", "--root", "/srv", "sftp"}, "unknown option --bogus", "", true, Protocol::Sftp},
      {{"--log", "/var/log/%q", "--root", "/srv", "sftp"}, "/var/log/%q: unknown token %q: %u, %h or %%", "--log", true,
       Protocol::Sftp},
      // Where the protocol word is missing or wrong, it is not known.
      {{"--log-level", "bogus", "--root", "/srv", "ftp"}, level, "--log-level", false, Protocol::Sftp},
      {{"--log-level", "bogus", "--root", "/srv", "sftp", "x"}, level, "--log-level", false, Protocol::Sftp},
      {{"--root", "/srv", "--log-level", "bogus"}, level, "--log-level", false, Protocol::Sftp},
      {{"--root", "/srv", "--log"}, "--log needs a value", "--log", false, Protocol::Sftp},
  };
  for (const auto& c : cases) {
    HostOptions o;
    std::string error, option;
    EXPECT_FALSE(ParseHostArgs(c.args, o, error, &option));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(option, c.option) << c.error;
    EXPECT_EQ(o.protocolGiven, c.given) << c.error;
    if (!c.given) continue;
    EXPECT_EQ(o.protocol, c.protocol) << c.error;
    // The options after the mistake are read; a log file whose name could
    // not be made is none.
    ASSERT_EQ(o.mounts.size(), 1u) << c.error;
    EXPECT_EQ(o.mounts[0].folder, "/srv");
    EXPECT_EQ(o.logFile, "");
  }
}

TEST(KroHostOptions, TakesTheArgumentsSshClientsGiveTheirSshProgram) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> words;
  } cases[] = {
      // sftp -S kro-ssh user@host
      {{"-oForwardX11 no", "-oPermitLocalCommand no", "-oClearAllForwardings yes", "-oForwardAgent no", "-l",
        "user", "-s", "--", "host", "sftp"},
       {"sftp"}},
      // scp -O -S kro-ssh file host:/dir
      {{"-x", "-oPermitLocalCommand=no", "-oClearAllForwardings=yes", "-oRemoteCommand=none", "-oRequestTTY=no",
        "-oForwardAgent=no", "-p", "2222", "--", "host", "scp -v -t -- /dir"},
       {"scp", "scp -v -t -- /dir"}},
      // lftp's sftp:connect-program "kro-ssh -a -x"
      {{"-a", "-x", "-s", "-l", "user", "-p", "22", "host", "sftp"}, {"sftp"}},
      // grouped flags, a value attached to its option
      {{"-axs", "-p22", "-luser", "host", "sftp"}, {"sftp"}},
      {{"host", "/usr/lib/openssh/sftp-server"}, {"sftp"}},
      // help and version, as kro-host gives them, before or without a host
      {{"--help"}, {"--help"}},
      {{"-h", "host", "sftp"}, {"--help"}},
      {{"-V"}, {"--version"}},
      {{"-p", "22", "-vV"}, {"--version"}},
      {{"--version"}, {"--version"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(TranslateSshArgs(c.args, words, error)) << error;
    EXPECT_EQ(words, c.words);
  }
  std::vector<std::string> words;
  std::string error;
  EXPECT_FALSE(TranslateSshArgs({"-l", "user"}, words, error));
  EXPECT_EQ(error, "no host given");
  EXPECT_FALSE(TranslateSshArgs({"host", "rm", "-rf", "/"}, words, error));
  EXPECT_EQ(error, "cannot serve the remote command \"rm -rf /\": only the sftp subsystem and scp");
  // "sftp" without -s is a command, not the subsystem.
  EXPECT_FALSE(TranslateSshArgs({"host", "sftp"}, words, error));
}

TEST(KroHostOptions, SplitsOptionTextLikeAShellWithoutExpanding) {
  std::vector<std::string> w;
  ASSERT_TRUE(SplitWords("--root '/srv/my files' --log \"$HOME/a \\\"b\\\"\" x\\ y", w));
  EXPECT_EQ(w, (std::vector<std::string>{"--root", "/srv/my files", "--log", "$HOME/a \"b\"", "x y"}));
  EXPECT_FALSE(SplitWords("--root 'open", w));
}

std::string Dump(const SettingNode& n, int depth = 0) {
  std::string s;
  for (const SettingNode& c : n.children) {
    s += std::string(depth * 2, ' ') + c.name + (c.hasValue ? "=" + c.value : "") + "\n";
    s += Dump(c, depth + 1);
  }
  return s;
}

TEST(KroHostSettings, ReadsIndentedNameValueLines) {
  const char* text =
      "# two mounts\n"
      "HomePath = /pub\n"
      "Provider = StrellKroWin\n"
      "    MountPath = /pub\n"
      "    RootPath = C:\\srv\\pub\n"
      "\n"
      "    MountMode = List,ReadExist\n"
      "Provider = StrellKroNull\n"
      "  MountPath = /void\n"
      "  Flag\n"
      "  Empty =\n"
      "ShowRelative = No\r\n";
  SettingNode root;
  std::string error;
  ASSERT_TRUE(ParseSettingsText(text, root, error)) << error;
  EXPECT_EQ(Dump(root),
            "HomePath=/pub\nProvider=StrellKroWin\n  MountPath=/pub\n  RootPath=C:\\srv\\pub\n"
            "  MountMode=List,ReadExist\nProvider=StrellKroNull\n  MountPath=/void\n  Flag\n  Empty=\n"
            "ShowRelative=No\n");
  EXPECT_FALSE(root.children[2].children[1].hasValue);

  const RefPtr<QtNameValueTree> tree = ToNameValueTree(root);
  ASSERT_TRUE(tree->m_nested);
  EXPECT_EQ(tree->m_nested->Size(), 4u);
  const QtNameValueTree* provider = tree->m_nested->At(1);
  EXPECT_EQ(plat::Utf16ToUtf8(std::u16string(provider->m_value->c_str(), provider->m_value->size())),
            "StrellKroWin");
  EXPECT_EQ(provider->m_nested->Size(), 3u);
  EXPECT_FALSE(tree->m_nested->At(0)->m_nested);

  EXPECT_FALSE(ParseSettingsText("a\n\tb = 1\n", root, error));
  EXPECT_EQ(error, "line 2: indent with blanks, not tabs");
  EXPECT_FALSE(ParseSettingsText("a\n = 1\n", root, error));
  EXPECT_EQ(error.rfind("line 2: no setting: a line is a name, one word", 0), 0u) << error;
}

// Only LF ends a line (with a CR right before it): a line that holds what
// other readers end a line at, or no text of a setting, is refused by its
// number alone, nothing of it shown, also where it starts as a comment; a
// byte-order mark is named as one.
TEST(KroHostSettings, ALineHoldingACrOrAControlIsNamedByItsNumberAlone) {
  const std::string cr = "holds a carriage return (CR) that ends no line";
  const std::string control = "holds a control character (other than the tab) or a line separator";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"Provider = StrellKroNull\r    MountPath = /n\r    Password = Zq1Secret\r", "line 1: " + cr},
      {"Provider = StrellKroNull\n    MountPath = /n\r    Password = Zq1Secret\n", "line 2: " + cr},
      {"# mounts\rProvider = StrellKroNull\r    Password = Zq1Secret\n", "line 1: " + cr},
      {"Provider = StrellKroNull\n    MountPath = /n\r\r\n    Password = Zq1Secret\n", "line 2: " + cr},
      {"Provider = StrellKroNull\n    MountPath = /n\n    Password = Zq1Secret\r", "line 3: " + cr},
      {"Provider = StrellKroNull\n    MountPath = /n\x0b    Password = Zq1Secret\n", "line 2: " + control},
      {"Provider = StrellKroNull\n    MountPath = /n\x0c    Password = Zq1Secret\n", "line 2: " + control},
      {"Provider = StrellKroNull\n    MountPath = /n\x7f    Password = Zq1Secret\n", "line 2: " + control},
      {"Provider = StrellKroNull\n    MountPath = /n\xc2\x85    Password = Zq1Secret\n", "line 2: " + control},
      {"Provider = StrellKroNull\n    MountPath = /n\xe2\x80\xa8    Password = Zq1Secret\n", "line 2: " + control},
      {"Provider = StrellKroNull\n    MountPath = /n\xe2\x80\xa9    Password = Zq1Secret\n", "line 2: " + control},
      {"Provider = StrellKroNull\n    MountPath = /n" + std::string(1, '\0') + "    Password = Zq1Secret\n",
       "line 2: " + control},
      {"\xef\xbb\xbfProvider = StrellKroNull\n    MountPath = /n\n",
       "line 1: the file begins with a UTF-8 byte-order mark (bytes EF BB BF); save it as UTF-8 without one"},
  };
  for (const auto& c : cases) {
    SettingNode root;
    std::string error;
    StartError record;
    EXPECT_FALSE(ParseSettingsText(c.text, root, error, &record)) << Printable(c.text);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << Printable(c.text) << ": " << error;
    EXPECT_EQ(error.find("MountPath"), std::string::npos) << error;
    EXPECT_EQ(error.find("Zq1Secret"), std::string::npos) << error;
    EXPECT_TRUE(record.setting.empty()) << record.setting;
  }
  // A line ended by CR and LF, a tab inside a value and a character beyond
  // ASCII pass.
  SettingNode root;
  std::string error;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\r\n    MountPath = /n\tb\xc2\xa0\r\n\r\n", root, error)) << error;
  EXPECT_EQ(Dump(root), "Provider=StrellKroNull\n  MountPath=/n\tb\xc2\xa0\n");
}

TEST(KroHostSettings, MountsGetTheirWindowsFormAndTheHomeItsVirtualPlace) {
  char tmpl[] = "/tmp/kro-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const plat::DriveTable drives("C=/,T=" + dir);
  SettingNode root;
  std::string error;
  ASSERT_TRUE(BuildMountSettings({{"/", sub, kAllPermissions}, {"/other", "/usr", kReadOnlyPermissions}}, "",
                                 sub + "/.", drives, root, error))
      << error;
  // The launcher's own mounts share the files a session has open.
  EXPECT_EQ(Dump(root), std::string("HomePath=/\nProvider=StrellKroWin\n  MountPath=/\n  RootPath=T:\\sub\n  MountMode=") +
                            kAllPermissions + "\n  FileShareDl=Read,Write\n  FileShareUl=Read,Write\n"
                            "Provider=StrellKroWin\n  MountPath=/other\n  RootPath=C:\\usr\n  MountMode=" +
                            kReadOnlyPermissions + "\n  FileShareDl=Read,Write\n  FileShareUl=Read,Write\n");
  ASSERT_TRUE(BuildMountSettings({{"/data", sub, kAllPermissions}}, "", sub, drives, root, error));
  EXPECT_EQ(root.children[0].value, "/data");
  ASSERT_TRUE(BuildMountSettings({{"/data", dir, kAllPermissions}}, "/elsewhere", sub, drives, root, error));
  EXPECT_EQ(root.children[0].value, "/elsewhere");
  EXPECT_FALSE(BuildMountSettings({{"/", dir + "/missing", kAllPermissions}}, "", "/", drives, root, error));
  EXPECT_EQ(error, "--root " + dir + "/missing: no such directory");
  EXPECT_FALSE(BuildMountSettings({{"/", "/usr", kAllPermissions}}, "", "/", plat::DriveTable("T=" + dir), root,
                                  error));
  EXPECT_EQ(error, "--root /usr: lies on no drive of the drive table (KRO_DRIVES)");

  SettingNode file;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroWin\n  MountPath = /s\n  RootPath = " + sub +
                                    "\n  MountMode = List\nProvider = StrellKroWin\n  MountPath = /w\n  RootPath = D:\\x\n"
                                    "  MountMode =\n",
                                file, error));
  ASSERT_TRUE(PrepareSettingsFile(file, "", sub, drives, error)) << error;
  EXPECT_EQ(Dump(file), "HomePath=/s\nProvider=StrellKroWin\n  MountPath=/s\n  RootPath=T:\\sub\n  MountMode=List\n"
                        "Provider=StrellKroWin\n  MountPath=/w\n  RootPath=D:\\x\n  MountMode=\n");
  // A remote-SFTP mount's RootPath is a folder of the other server: it
  // stays as written, even where no such local folder exists.
  SettingNode remote;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroSftp\n  MountPath = /r\n  RootPath = /srv/nowhere/data\n"
                                "  MountMode = List\n  Ssh\n    Host = 127.0.0.1\n",
                                remote, error));
  ASSERT_TRUE(PrepareSettingsFile(remote, "", "/", drives, error)) << error;
  EXPECT_NE(Dump(remote).find("RootPath=/srv/nowhere/data\n"), std::string::npos) << Dump(remote);
  // A folder's names go over in their Windows form and come back as they
  // are: a colon is a character of the name, never a drive or a stream.
  const std::string colon = dir + "/a:b";
  ASSERT_EQ(mkdir(colon.c_str(), 0700), 0);
  ASSERT_TRUE(BuildMountSettings({{"/", colon, kAllPermissions}}, "", "/", drives, root, error)) << error;
  const std::string windows = root.children[1].Find("RootPath")->value;
  EXPECT_EQ(windows, "T:\\a\xEF\x80\xBA" "b");
  std::string back;
  EXPECT_EQ(drives.ToPosix(plat::Utf8ToUtf16(windows), &back), 0u);
  EXPECT_EQ(back, colon);
  // A name that holds an image of the mapping already has no Windows form.
  const std::string image = dir + "/q\xEF\x80\xBF";
  ASSERT_EQ(mkdir(image.c_str(), 0700), 0);
  EXPECT_FALSE(BuildMountSettings({{"/", image, kAllPermissions}}, "", "/", drives, root, error));
  EXPECT_NE(error.find("holds a name that no Windows path can carry"), std::string::npos) << error;
  rmdir(image.c_str());
  rmdir(colon.c_str());
  rmdir(sub.c_str());
  rmdir(dir.c_str());
}

TEST(KroHostSettings, VirtualPlaceOfAFolder) {
  const std::vector<std::pair<std::string, std::string>> mounts = {{"/", "/srv"}, {"/pub", "/srv/x/pub"}, {"/r", "/"}};
  EXPECT_EQ(VirtualPathOf("/srv", mounts), "/");
  EXPECT_EQ(VirtualPathOf("/srv/a/b", mounts), "/a/b");
  EXPECT_EQ(VirtualPathOf("/srv/x/pub/in", mounts), "/pub/in");
  EXPECT_EQ(VirtualPathOf("/srvx", mounts), "/r/srvx");
  EXPECT_EQ(VirtualPathOf("/srvx", {{"/", "/srv"}}), "");
}

TEST(KroHostLog, LinesStayPrintableAndBounded) {
  EXPECT_EQ(Printable("a\nb\x1b[2Jc\\\t"), "a\\nb\\x1b[2Jc\\\\\\t");
  EXPECT_EQ(Printable("caf\xc3\xa9 \xc2\x9b \xff"), "caf\xc3\xa9 \\xc2\\x9b \\xff");
  // The line and paragraph separators are escaped as a record's fields
  // have them: a reader that ends lines there would see two.
  EXPECT_EQ(Printable("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaa"), "a\\u2028b\\u2029c\xe2\x80\xaa");
  const std::string big(100000, 'x');
  const std::string line = Printable(big);
  EXPECT_EQ(line, std::string(kMaxLineBytes, 'x') + "... (" + std::to_string(100000 - kMaxLineBytes) + " more bytes)");
  // The limit falls inside a plain run, on an escape and on a sequence.
  const struct {
    const char* text;
    size_t max;
    const char* line;
  } cut[] = {
      {"abcdef", 3, "abc... (3 more bytes)"},
      {"abc", 3, "abc"},
      {"ab\ncd", 3, "ab\\n... (2 more bytes)"},
      {"a\xc3\xa9" "bc", 2, "a\xc3\xa9... (2 more bytes)"},
      {"\\\\x", 1, "\\\\... (2 more bytes)"},
  };
  for (const auto& c : cut) EXPECT_EQ(Printable(c.text, c.max), c.line) << c.text;
}

// A record's line names every item in order, groups in braces, numbers in
// decimal and text as UTF-8, escaped where it is not printable.
TEST(KroHostLog, RecordLineText) {
  SubsysLog log;
  log.m_code = 470299;
  log.m_suppressTo = 7;
  const std::u16string text = u"caf\u00e9 \U0001F600\n\x1b";
  log.AddGroup(u"kro", 0)
      .AddStr(u"moduleName", u"Root", 0)
      .AddNum(u"code", 18446744073709551615ull, 0)
      .AddUtc(u"at", 0, 0)
      .AddBln(u"yes", true, 0)
      .AddStr(u"path", SeqPtr<WCHAR>(text.data(), text.size()), 0)
      .EndGroup()
      .AddNum(u"after", 42, 0);
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  ASSERT_TRUE(log.MakeQuantum()->Encode(ctx).ok);
  const std::string body(reinterpret_cast<const char*>(v.data()), v.size());
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", body),
            "log 470299 (as 7): kro { moduleName=Root; code=18446744073709551615; at=@0; yes=true; "
            "path=caf\xc3\xa9 \xf0\x9f\x98\x80\\n\\x1b }; after=42");
  // Below the level asked for, a record gives no line.
  FrameInfo info;
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", body, LogView{LogLevel::Sessions, {}, nullptr}, &info), "");
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", body, LogView{LogLevel::Operations, {}, nullptr}, &info).substr(0, 10),
            "log 470299");
  EXPECT_EQ(info.level, LogLevel::Operations);
  EXPECT_EQ(info.event, 470299u);
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", body.substr(0, 5)), "log: undecodable record of 5 bytes");
}

// A log file's line opens with the time in UTC to the millisecond.
TEST(KroHostLog, FileLineStartsWithTheTimeInUtc) {
  auto stamp = [](time_t t) {
    tm u;
    gmtime_r(&t, &u);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S.", &u);
    return std::string(b);
  };
  LogTarget target;
  const time_t before = time(nullptr);
  const std::string line = target.FileLine("text");
  const time_t after = time(nullptr);
  ASSERT_GE(line.size(), 24u) << line;
  EXPECT_TRUE(line.compare(0, 20, stamp(before)) == 0 || line.compare(0, 20, stamp(after)) == 0) << line;
  for (size_t i = 20; i < 23; ++i) EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
  EXPECT_EQ(line.substr(23), "Z kro-host:  text\n");
}

// The line of a QtSubsysLog frame body carrying these record bytes.
std::string LineOfRecord(const std::string& record) {
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().assign(reinterpret_cast<const unsigned char*>(record.data()), record.size());
  QtSubsysLog q(370298, 0, data);
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  EXPECT_TRUE(q.Encode(ctx).ok);
  return DescribeErrFrame("QtSubsysLog", std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}

// What the line must be: the record read back by ServiceLog's own decoder,
// then its items written out one by one.
std::string ExpectedLine(const std::string& record) {
  std::string line = "log 370298:";
  ServiceLog log;
  try {
    log.AddLogs(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(record.data()), record.size()));
  } catch (const std::exception&) {
    return line + " undecodable record";
  }
  const size_t start = line.size();
  int depth = 0;
  for (uint64_t i = 0; i < log.Count(); ++i) {
    const ServiceLog::Item& it = log.At(i);
    if (it.type == ServiceLog::EndType) {
      line += " }";
      --depth;
      continue;
    }
    line += line.size() == start || line.back() == '{' ? " " : "; ";
    const SeqPtr<WCHAR> name = it.Name();
    line += EscapeField(plat::Utf16ToUtf8(std::u16string_view(name.data(), name.size())));
    switch (it.type) {
      case ServiceLog::GrpType: line += " {"; ++depth; break;
      case ServiceLog::NumType: line += "=" + std::to_string(it.value); break;
      case ServiceLog::UtcType: line += "=@" + std::to_string(it.value); break;
      case ServiceLog::BlnType: line += it.value ? "=true" : "=false"; break;
      case ServiceLog::StrType: {
        const SeqPtr<WCHAR> text = it.Text();
        line += "=" + EscapeField(plat::Utf16ToUtf8(std::u16string_view(text.data(), text.size())));
        break;
      }
      case ServiceLog::BinType: line += "=<" + std::to_string(it.valueLen) + " bytes>"; break;
      default: break;
    }
  }
  for (; depth > 0; --depth) line += " }";
  return line;
}

std::string Encoded(const ServiceLog& log) {
  datavect<unsigned char> v;
  log.Encode(v);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// The launcher writes a record's line from its bytes as they lie: a record
// is shown exactly as the decoder reads it, and bytes the decoder refuses
// (cut anywhere, any byte changed) say so, with nothing of the record.
TEST(KroHostLog, RecordLinesAgreeWithTheDecoder) {
  ServiceLog full;
  const std::u16string odd = u"\u00e9\U0001F600 \xd800x{";  // lone surrogate, a brace at the end
  full.AddGroup(u"kro", 0x08)
      .AddStr(u"moduleName", u"StrellKroWin", 0)
      .AddBln(u"b", true, 0)  // what follows lies at odd addresses
      .AddStr(u"path", SeqPtr<WCHAR>(odd.data(), odd.size()), 0)
      .AddStr(u"n\u00e4me", u"", 0)
      .AddNum(u"code", 24000, 0)
      .AddUtc(u"at", 133000000000000000ull, 0)
      .AddFlagItem(u"flag", 0)
      .EndGroup()
      .AddStr(u"after", u"x", 0);
  std::string bytes = Encoded(full);
  // A byte string item, which no builder here writes but the format has.
  const unsigned char bin[] = {0, 7, 0, 0, 0, 2, 'b', 0, 0, 0, 0, 3, 1, 2, 3};
  bytes.append(reinterpret_cast<const char*>(bin), sizeof bin);
  bytes[7] = static_cast<char>(bytes[7] + 1);
  EXPECT_EQ(LineOfRecord(bytes),
            "log 370298: kro { moduleName=StrellKroWin; b=true; path=\xc3\xa9\xf0\x9f\x98\x80 \xef\xbf\xbdx\\x7b; "
            "n\xc3\xa4me=; code=24000; at=@133000000000000000; flag }; after=x; b=<3 bytes>");
  EXPECT_EQ(LineOfRecord(bytes), ExpectedLine(bytes));
  EXPECT_EQ(LineOfRecord(bytes + "trailing"), ExpectedLine(bytes));
  EXPECT_EQ(LineOfRecord(""), "log 370298: undecodable record");
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_EQ(LineOfRecord(bytes.substr(0, cut)), ExpectedLine(bytes.substr(0, cut))) << cut;
  const unsigned char values[] = {0x00, 0x01, 0x02, 0x07, 0x08, 0x80, 0xff};
  for (size_t at = 0; at < bytes.size(); ++at)
    for (unsigned char v : values) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(v);
      ASSERT_EQ(LineOfRecord(changed), ExpectedLine(changed)) << at << " " << int(v);
    }
}

// Reads a record line back into (name, value) fields: "; " between fields,
// " {" opens a group, " }" closes one; escapes are undone.
std::vector<std::pair<std::string, std::string>> ParseFields(std::string_view line) {
  auto unescape = [](std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        out += v[i];
        continue;
      }
      const char c = v[++i];
      if (c == 'n') out += '\n';
      else if (c == 'r') out += '\r';
      else if (c == 't') out += '\t';
      else if (c == 'x') {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else if (c == 'u') {
        out += plat::Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(std::stoi(std::string(v.substr(i + 1, 4)), nullptr, 16))));
        i += 4;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = line.find(": ") + 2;
  while (at < line.size()) {
    size_t end = at;
    while (end < line.size() && line[end] != ';' && line[end] != ' ') ++end;
    std::string_view item = line.substr(at, end - at);
    if (item == "}") {
      fields.emplace_back("}", "");
    } else if (line.compare(end, 2, " {") == 0) {
      fields.emplace_back(unescape(item), "{");
      end += 2;
    } else {
      // A value runs to the next "; " or " }".
      const size_t eq = line.find('=', at);
      size_t stop = eq;
      while (stop < line.size() && line.compare(stop, 2, "; ") != 0 && line.compare(stop, 2, " }") != 0) ++stop;
      fields.emplace_back(unescape(line.substr(at, eq - at)), unescape(line.substr(eq + 1, stop - eq - 1)));
      end = stop;
    }
    while (end < line.size() && (line[end] == ';' || line[end] == ' ')) ++end;
    at = end;
  }
  return fields;
}

// A file name can hold any character; none of them may forge or hide a
// field of the line that quotes it, and each comes back as it was.
TEST(KroHostLog, HostileNamesCannotForgeFields) {
  const std::u16string names[] = {
      u"x; statusCode=Ok; injected=1 }",
      u"a=b",
      u"{ open",
      u"close } } }",
      u"line\u2028break\u2029para",
      u"back\\slash\\x41",
      u"new\nline\rcr\ttab\x1b[2J",
      u"\u00e9t\u00e9 \U0001F600 plain",
  };
  for (const std::u16string& name : names) {
    SubsysLog log;
    log.m_code = 370348;
    log.AddGroup(u"kro", 0).AddStr(u"path", SeqPtr<WCHAR>(name.data(), name.size()), 0).AddNum(u"n", 5, 0);
    datavect<unsigned char> v;
    BvectEncodeContext ctx(&v);
    ASSERT_TRUE(log.MakeQuantum()->Encode(ctx).ok);
    const std::string line = DescribeErrFrame("QtSubsysLog", std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    for (const char* raw : {"\n", "\r", "\x1b", "\xe2\x80\xa8", "\xe2\x80\xa9"})
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"kro", "{"}, {"path", plat::Utf16ToUtf8(name)}, {"n", "5"}, {"}", ""}};
    EXPECT_EQ(ParseFields(line), expected) << line;
  }
}

// The command a client asked for and sshd's ForceCommand refused is a
// field of its log line, escaped as every field is: it cannot end its
// field, add one, or break the line.
TEST(KroHostLog, RefusedCommandCannotForgeFields) {
  char dir[] = "/tmp/kro-refused-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  const std::string reason = "this account serves only SFTP and scp -t/-f";
  const std::string commands[] = {
      "ls; session end: exitCode=0",
      "x\" ; error=none",
      "{ a } } b=c",
      "line\xe2\x80\xa8" "break\xe2\x80\xa9" "para",
      "new\nline\rcr\x1b[2J",
      "caf\xc3\xa9 \xff bytes",
  };
  for (const std::string& command : commands) {
    unlink(path.c_str());
    LogRefusedSession(path, "ssh-command", reason, command);
    std::ifstream f(path);
    std::string start, line, more;
    ASSERT_TRUE(std::getline(f, start) && std::getline(f, line)) << command;
    EXPECT_FALSE(std::getline(f, more)) << more;
    for (const char* raw : {"\r", "\x1b", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff"})
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
    const size_t at = line.find("session not started: ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::vector<std::pair<std::string, std::string>> expected = {{"command", command}, {"error", reason}};
    EXPECT_EQ(ParseFields(line.substr(at)), expected) << line;
  }
  unlink(path.c_str());
  rmdir(dir);
}

// Without a syslog daemon the lines go to a file of the user's own:
// "$XDG_STATE_HOME/kro-host/kro-host.log", else under
// "$HOME/.local/state"; the folder is made 0700 and used only while it is
// private, the file is made 0600.
TEST(KroHostLog, FallbackFileIsPrivateToItsOwner) {
  char dir[] = "/tmp/kro-fallback-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const char* savedState = getenv("XDG_STATE_HOME");
  const char* savedHome = getenv("HOME");
  const std::string keepState = savedState ? savedState : "", keepHome = savedHome ? savedHome : "";
  auto mode = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  auto open = [](std::string& path) {
    path.clear();
    const int fd = OpenFallbackLog(&path);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  std::string path;
  setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
  ASSERT_TRUE(open(path));
  EXPECT_EQ(path, base + "/state/kro-host/kro-host.log");
  EXPECT_EQ(mode(base + "/state/kro-host"), 0700);
  EXPECT_EQ(mode(path), 0600);
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", (base + "/home").c_str(), 1);
  mkdir((base + "/home").c_str(), 0755);
  ASSERT_TRUE(open(path));
  EXPECT_EQ(path, base + "/home/.local/state/kro-host/kro-host.log");
  EXPECT_EQ(mode(base + "/home/.local/state/kro-host"), 0700);
  // A folder others may enter, or a link in the folder's place, is not
  // used: the lines go to the per-user runtime folder instead.
  chmod((base + "/home/.local/state/kro-host").c_str(), 0755);
  ASSERT_TRUE(open(path));
  EXPECT_EQ(path.find(base), std::string::npos) << path;
  rename((base + "/home/.local/state/kro-host").c_str(), (base + "/elsewhere").c_str());
  chmod((base + "/elsewhere").c_str(), 0700);
  ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (base + "/home/.local/state/kro-host").c_str()), 0);
  ASSERT_TRUE(open(path));
  EXPECT_EQ(path.find(base), std::string::npos) << path;
  if (savedState) setenv("XDG_STATE_HOME", keepState.c_str(), 1);
  if (savedHome) setenv("HOME", keepHome.c_str(), 1); else unsetenv("HOME");
  std::filesystem::remove_all(base);
}

TEST(KroHostLog, LevelsAndClientPaths) {
  const struct {
    uint32_t event;
    LogLevel level;
  } events[] = {{160234, LogLevel::Errors}, {270927, LogLevel::Errors}, {370348, LogLevel::Sessions},
                {370478, LogLevel::Sessions}, {370298, LogLevel::Sessions}, {470290, LogLevel::Operations}, {570291, LogLevel::Operations}};
  for (const auto& e : events) EXPECT_EQ(LevelOfEvent(e.event), e.level) << e.event;
  // Records after which a session that the process ended with 0 is a
  // failure: a mount that could not be set up (2), the error that ended the
  // process, a component of the file system that ended with an error (an
  // internal failure), a packet that cannot be read (1); anything else
  // leaves 0.
  for (const auto& [event, exit] : std::vector<std::pair<uint32_t, int>>{
           {270286, 2}, {160234, 1}, {170285, 1}, {264278, 1}, {264457, 1}, {266579, 1}, {370478, 0}, {264276, 0}})
    EXPECT_EQ(FailureExitOfRecord(event, SeqPtr<unsigned char>()), exit) << event;
  // A failure at a module's start is a mount that could not be set up when
  // the record says so: the code every module gives up with, or a code of
  // the module's own with the not-started flag. Any other failure at the
  // start is one the module goes on from (a remote mount's attempt to
  // connect: it fails its own requests while it cannot connect), whichever
  // module wrote it. Records made as the modules make them.
  const struct {
    const char16_t* module;
    uint32_t code;
    bool notStarted;  // the record says that the module did not start
    int exit;
  } starts[] = {{u"StrellKroRoot", 11200, false, 2},  {u"StrellKroWin", 11206, true, 2},
                {u"StrellKroEv", 11200, false, 2},    {u"StrellKroSftp", 11200, false, 2},
                {u"StrellKroSftp", 11201, true, 2},   {u"StrellKroSftp", 11207, true, 2},
                {u"StrellKroDll:m", 11250, true, 2},  {u"StrellKroSftp", 11201, false, 0},
                {u"StrellKroSftp", 11202, false, 0},  {u"StrellKroSftp", 11205, false, 0},
                {u"StrellKroSftp", 11206, false, 0},  {u"StrellKroWin", 11206, false, 0},
                {u"StrellKroEv", 11250, false, 0},    {u"StrellKroDll:m", 11250, false, 0},
                {u"", 11202, false, 0}};
  for (const auto& c : starts) {
    KroLog record(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(c.module))), RefPtrConst<QtStr>(new QtStr(u"/m")),
                  RefPtrConst<QtStr>(), c.code, 2);
    if (c.notStarted) record.AddFlagItem(kKroLogNotStarted, 0);
    record.AddException(u"result", SeqPtr<WCHAR>(u"why"));
    datavect<unsigned char> bytes;
    record.Encode(bytes);
    EXPECT_EQ(FailureExitOfRecord(270286, SeqPtr<unsigned char>(bytes.data(), bytes.size())), c.exit)
        << c.code << (c.notStarted ? " marked" : "");
  }
  LogLevel l;
  EXPECT_TRUE(ParseLogLevel("operations", l));
  EXPECT_EQ(l, LogLevel::Operations);
  EXPECT_FALSE(ParseLogLevel("Errors", l));

  // Paths under a mount's folder read as the client writes them; the
  // mount's own folder and paths outside every mount in POSIX form. The
  // path a client sent stays as sent: "C:\x" there is a relative name.
  const plat::DriveTable drives("C=/,D=/srv/d");
  const LogView view{LogLevel::Operations,
                     {{"C:\\srv\\demo", "/", "/srv/demo"}, {"C:\\srv\\pub", "/pub", "/srv/pub"}},
                     &drives};
  SubsysLog log;
  log.m_code = 470290;
  log.AddStr(u"rootPath", u"C:\\srv\\pub", 0)
      .AddStr(u"path", u"C:\\srv\\pub\\a b\\f.txt", 0)
      .AddStr(u"path", u"\\\\?\\C:\\srv\\demo\\x", 0)
      .AddStr(u"path", u"C:\\srv\\demo", 0)
      .AddStr(u"path", u"C:\\srv\\publish\\y", 0)
      .AddStr(u"path", u"D:\\z", 0)
      .AddStr(u"desc", u"not C:\\a path", 0)
      .AddStr(u"pathRaw", u"C:\\srv\\pub\\x", 0);
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  ASSERT_TRUE(log.MakeQuantum()->Encode(ctx).ok);
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", std::string(reinterpret_cast<const char*>(v.data()), v.size()), view),
            "log 470290: rootPath=/srv/pub; path=/pub/a b/f.txt; path=/x; path=/; path=/srv/publish/y; "
            "path=/srv/d/z; desc=not C:\\\\a path; pathRaw=C:\\\\srv\\\\pub\\\\x");
}

// A STAT or LSTAT answered "no such file" or "no such path" tells that a
// name is not there: its line is written only with every operation. A
// STAT refused for lack of permission, or one that failed, and a missing
// name reported by any other operation stay at the default level.
TEST(KroHostLog, LookupsThatFindNothingAreOperations) {
  const struct {
    uint32_t event;
    uint64_t code;
    const char16_t* status;
    bool atSessions;
  } cases[] = {
      {370298, 24200, u"NoSuchFile", false},      {370298, 24200, u"NoSuchPath", false},
      {370298, 24201, u"NoSuchFile", false},      {370298, 24200, u"PermissionDenied", true},
      {370298, 24200, u"OpUnsuccessful", true},   {370298, 24200, nullptr, true},
      {370478, 20200, u"NoSuchFile", true},       {370308, 28200, u"NoSuchFile", true},
  };
  for (const auto& c : cases) {
    SubsysLog log;
    log.m_code = c.event;
    log.AddGroup(u"kro", 0).AddStr(u"moduleName", u"StrellKroWin", 0).AddNum(u"code", c.code, 0).EndGroup();
    log.AddGroup(u"parameters", 0).AddStr(u"path", u"C:\\srv\\missing", 0);
    if (c.status) log.AddStr(u"statusCode", c.status, 0);
    log.EndGroup();
    datavect<unsigned char> v;
    BvectEncodeContext ctx(&v);
    ASSERT_TRUE(log.MakeQuantum()->Encode(ctx).ok);
    const std::string body(reinterpret_cast<const char*>(v.data()), v.size());
    const std::string what = std::to_string(c.code) + " " + (c.status ? plat::Utf16ToUtf8(c.status) : std::string("-"));
    FrameInfo info;
    EXPECT_EQ(DescribeErrFrame("QtSubsysLog", body, LogView{LogLevel::Sessions, {}, nullptr}, &info).empty(),
              !c.atSessions)
        << what;
    EXPECT_EQ(info.level, c.atSessions ? LogLevel::Sessions : LogLevel::Operations) << what;
    EXPECT_FALSE(DescribeErrFrame("QtSubsysLog", body, LogView{LogLevel::Operations, {}, nullptr}).empty()) << what;
  }
}

// A regular file that --log names rolls over at the cap as the default
// file does: it becomes FILE.1 (replacing the one before) and a new FILE,
// private, takes the lines. A file reached through a symbolic link, and a
// device, are written as they are.
TEST(KroHostLog, LogFileRollsOverAtItsCap) {
  char dir[] = "/tmp/kro-logcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir, path = base + "/k.log";
  auto size = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  {
    std::ofstream(path + ".1") << "older\n";
    LogTarget t;
    std::string error;
    ASSERT_TRUE(t.Open(path, error)) << error;
    EXPECT_EQ(t.RollingPath(), path);
    ASSERT_EQ(ftruncate(t.Fd(), kLogFileCap - 1), 0);
    const int first = t.BoundedFd();
    EXPECT_EQ(first, t.Fd());
    ASSERT_EQ(write(first, "x\n", 2), 2);  // now over the cap
    const int next = t.BoundedFd();
    ASSERT_GE(next, 0);
    const std::string line = t.FileLine("after");
    ASSERT_EQ(write(next, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(size(path + ".1"), static_cast<long long>(kLogFileCap) + 1);
    EXPECT_EQ(size(path), static_cast<long long>(line.size()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(t.BoundedFd(), next);
  }
  {
    const std::string real = base + "/real.log", link = base + "/link.log";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    LogTarget t;
    std::string error;
    ASSERT_TRUE(t.Open(link, error)) << error;
    EXPECT_EQ(t.RollingPath(), "");
    ASSERT_EQ(ftruncate(t.Fd(), kLogFileCap + 10), 0);
    EXPECT_EQ(t.BoundedFd(), t.Fd());
    EXPECT_EQ(size(real + ".1"), -1);
    EXPECT_EQ(size(link + ".1"), -1);
  }
  {
    LogTarget t;
    std::string error;
    ASSERT_TRUE(t.Open("/dev/null", error)) << error;
    EXPECT_EQ(t.RollingPath(), "");
  }
  std::filesystem::remove_all(base);
}

// sshd's ForceCommand: what SSH_ORIGINAL_COMMAND may ask for.
TEST(KroHostOptions, ServesOnlySftpAndScpCommandsUnderForceCommand) {
  const struct {
    const char* command;  // null: unset
    std::vector<std::string> words;
  } ok[] = {
      {nullptr, {"sftp"}},
      {"", {"sftp"}},
      {"internal-sftp", {"sftp"}},
      {"/usr/lib/openssh/sftp-server", {"sftp"}},
      {"/usr/lib/openssh/sftp-server -l INFO", {"sftp"}},
      {"scp -t /in", {"scp", "scp -t /in"}},
      {"scp -v -r -p -d -t -- /in", {"scp", "scp -v -r -p -d -t -- /in"}},
      {"scp -f 'my file.txt'", {"scp", "scp -f 'my file.txt'"}},
      {"scp -f -- -odd", {"scp", "scp -f -- -odd"}},
  };
  for (const auto& c : ok) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(SshCommandWords(c.command, words, error)) << (c.command ? c.command : "(unset)") << ": " << error;
    EXPECT_EQ(words, c.words);
  }
  const char* refused[] = {"ls",
                           "sftp",
                           "scp",
                           "scp /etc/passwd",
                           "scp -t",
                           "scp -S /bin/sh -t /x",
                           "scp -oProxyCommand=x -f /y",
                           "scp -t -f /x",
                           "scp -t /in dir",
                           "scp -rt /x",
                           "/usr/bin/scp -t /x",
                           "scp -t /x; rm -rf /",
                           "bash -c 'scp -t /x'",
                           "scp -f 'open"};
  for (const char* c : refused) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(SshCommandWords(c, words, error)) << c;
    EXPECT_EQ(error.rfind("refused command \"", 0), 0u) << error;
  }
}

// A module's name is one file name of the plug-in folder: ":" and "\\" are
// characters of it, and a name that the process cannot carry into its
// Windows path (it would load the file of another name) is refused, even
// where such a file lies in the folder.
TEST(KroHostSettings, AModuleNameIsOneNameThatCanBeCarried) {
  char tmpl[] = "/tmp/kro-host-plugins-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string image = plat::Utf16ToUtf8(u"m\uF03F.so");
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {{"m?.so", true}, {"a:b.so", true}, {"a\\b.so", true}, {image, false}};
  for (const auto& c : cases) std::ofstream(dir + "/" + c.name) << "module";
  std::ofstream(dir + "/x\xff.so") << "module";
  auto text = [&](const std::string& name) {
    return "PluginFolder = " + dir + "\nProvider = " + name + "\n    MountPath = /\n    MountMode = List\n";
  };
  // Bytes that are not UTF-8 are refused with their line, before any check.
  {
    SettingNode root;
    std::string error;
    EXPECT_FALSE(ParseSettingsText(text("x\xff.so"), root, error));
    EXPECT_EQ(error, "line 2: not valid UTF-8; the settings are text in UTF-8");
  }
  for (const auto& c : cases) {
    SettingNode root;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(text(c.name), root, error)) << error;
    EXPECT_EQ(CheckSettings(root, error), c.accepted) << c.name << ": " << error;
    if (!c.accepted) {
      EXPECT_EQ(error, "Provider = " + c.name +
                           " (MountPath = /): the module's file name cannot be loaded: no file name here may hold "
                           "U+F001 to U+F01F, U+F022, U+F02A, U+F03A, U+F03C, U+F03E, U+F03F, U+F05C or U+F07C, nor "
                           "bytes that are not UTF-8");
    }
  }
  std::filesystem::remove_all(dir);
}

// Settings mistakes are refused before anything starts, in one line that
// names the setting, the value and what is accepted.
TEST(KroHostSettings, MistakesAreRefusedByName) {
  const struct {
    const char* text;
    const char* error;  // the start of the error
  } cases[] = {
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List,Read\n",
       "Provider = StrellKroWin (MountPath = /): MountMode = List,Read: unknown word \"Read\"; accepted: List,"},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List, ReadExist\n",
       "Provider = StrellKroWin (MountPath = /): MountMode = List, ReadExist: unknown word \" ReadExist\""},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMod =\n",
       "Provider = StrellKroWin (MountPath = /): unknown setting on line 4; a StrellKroWin mount takes MountPath,"},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n",
       "Provider = StrellKroWin (MountPath = /): MountMode is missing"},
      {"Provider = StrellKroWin\n    MountPath = /a\n    RootPath = /tmp\n    MountMode = List\n"
       "Provider = StrellKroNull\n    MountPath = /a/\n",
       "Provider = StrellKroNull (MountPath = /a/): a second mount at /a; each MountPath may be used once"},
      {"Provider = StrellKroWn\n    MountPath = /\n    MountMode = List\n",
       "Provider = StrellKroWn (MountPath = /): unknown provider; expected StrellKroWin,StrellKroSftp,StrellKroEv,"
       "StrellKroNull,StrellKroVirtual (or a module file, with PluginFolder set)"},
      {"Provider = StrellKroWin\n    MountPath = /\n    MountMode = List\n",
       "Provider = StrellKroWin (MountPath = /): RootPath is missing"},
      {"Provider = StrellKroWin\n    RootPath = /tmp\n    MountMode = List\n",
       "Provider = StrellKroWin: MountPath must be given"},
      {"HomePth = /\nProvider = StrellKroNull\n    MountPath = /\n", "unknown setting on line 1; the top level takes"},
      // A key given twice, of which the process reads only the first.
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List\n"
       "    MountMode = List,WriteExist\n",
       "Provider = StrellKroWin (MountPath = /): MountMode is given more than once (List, then List,WriteExist); "
       "each setting may be given once"},
      {"HomePath = /a\nProvider = StrellKroNull\n    MountPath = /\nHomePath = /b\n",
       "HomePath is given more than once (/a, then /b)"},
      {"Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n    Ssh\n"
       "        Host = b\n",
       "Provider = StrellKroSftp (MountPath = /): Ssh is given more than once; each setting may be given once"},
      {"PluginFolder = /tmp\nProvider = x.so\n    MountPath = /\n    MountPath = /b\n",
       "Provider = x.so (MountPath = /): MountPath is given more than once (/, then /b)"},
      // In a nested group too, named by its place; a repeatable group by its
      // index among those of its name.
      {"Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
       "        AuthMethod = None\n        AuthMethod = Password\n            Password = x\n"
       "            Password = y\n",
       "Provider = StrellKroSftp (MountPath = /): Ssh\\AuthMethod[1]\\Password is given more than once; each "
       "setting may be given once"},
      // A secret's name in another letter case is no key the launcher knows:
      // named by its line, its values never shown.
      {"Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
       "        AuthMethod = Password\n            password = S3cretOne\n            password = S3cretTwo\n",
       "Provider = StrellKroSftp (MountPath = /): the setting on line 8 in Ssh\\AuthMethod[0] is given more than "
       "once (first on line 7); each setting may be given once"},
      {"Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
       "        AuthMethod = PublicKey\n            KEYBLOB = S3cretOne\n            KEYBLOB = S3cretTwo\n",
       "Provider = StrellKroSftp (MountPath = /): the setting on line 8 in Ssh\\AuthMethod[0] is given more than "
       "once (first on line 7); each setting may be given once"},
      {"Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
       "        obfsKeyword = S3cretOne\n        obfsKeyword = S3cretTwo\n",
       "Provider = StrellKroSftp (MountPath = /): the setting on line 7 in Ssh is given more than once (first on "
       "line 6); each setting may be given once"},
      // An unknown word in a list the process would skip without a word.
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List\n"
       "    FileShareDl = Read,Wrte\n",
       "Provider = StrellKroWin (MountPath = /): FileShareDl = Read,Wrte: unknown word \"Wrte\"; accepted: "
       "Read,Write,Delete (joined by commas, no blanks)"},
      {"Provider = StrellKroNull\n    MountPath = /\n    FileShareUl = Read, Write\n",
       "Provider = StrellKroNull (MountPath = /): FileShareUl = Read, Write: unknown word \" Write\""},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List\n"
       "    PathMode = AllowAltStream\n",
       "Provider = StrellKroWin (MountPath = /): PathMode = AllowAltStream: unknown word \"AllowAltStream\"; "
       "accepted: AllowAltStreams,AllowUnsafeNames"},
  };
  for (const auto& c : cases) {
    SettingNode root;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(c.text, root, error)) << error;
    EXPECT_FALSE(CheckSettings(root, error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  SettingNode good;
  std::string error;
  ASSERT_TRUE(ParseSettingsText("HomePath = /\nProvider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n"
                                "    MountMode = list,ReadExist,MoveExistWithinProvider\n    DeleteIncompleteUploads = "
                                "true\n    FileShareDl = read,,WRITE,Delete\n    FileShareUl =\n"
                                "    PathMode = allowaltstreams\nProvider = StrellKroNull\n    MountPath = /null\n"
                                "Provider = StrellKroVirtual\n    MountPath = /v\n    MountMode = List\n    Directory = /v/a\n"
                                "    Directory = /v/b\n",
                                good, error));
  EXPECT_TRUE(CheckSettings(good, error)) << error;

  // --home must exist where it lies in a local mount.
  EXPECT_TRUE(CheckHome("/", {{"/", "/tmp"}}, error)) << error;
  EXPECT_FALSE(CheckHome("/nope-kro-home", {{"/", "/tmp"}}, error));
  EXPECT_EQ(error, "--home /nope-kro-home: no such folder in the mount at / (/tmp/nope-kro-home)");
}

// Each mistake names the line of the setting at fault; a line written with
// something else than "=" is named by its first word, never by the rest of
// the line (which may be a secret), at every level; a plug-in module's
// mount needs its MountMode as any other.
TEST(KroHostSettings, MistakesNameTheirLine) {
  char folder[] = "/tmp/kro-host-unit-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string plugins = folder;
  std::ofstream(plugins + "/own.so") << "module";
  const std::string sftp = "Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n";
  const struct {
    std::string text;
    size_t line;
    const char* error;  // the start of the error
  } cases[] = {
      {"\n# a comment\nProvider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMod = List\n", 6,
       "Provider = StrellKroWin (MountPath = /): unknown setting on line 6"},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List,Reed\n", 4,
       "Provider = StrellKroWin (MountPath = /): MountMode = List,Reed: unknown word"},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n", 1,
       "Provider = StrellKroWin (MountPath = /): MountMode is missing"},
      {"HomePath = /\nProvider = StrellKroNull\n    MountPath = /\nHomePath = /b\n", 4,
       "HomePath is given more than once"},
      {sftp + "        Host = a\n        Port = 99999\n", 6, "Provider = StrellKroSftp (MountPath = /): Ssh\\Port = 99999"},
      {sftp + "        Port = 22\n", 4, "Provider = StrellKroSftp (MountPath = /): Ssh\\Host is missing"},
      {"PluginFolder = " + plugins + "\nProvider = StrellKroNull\n    MountPath = /n\nProvider = own.so\n    MountPath = /p\n"
       "    Folder = /a\n",
       4, "Provider = own.so (MountPath = /p): MountMode is missing (the mount would have no rights)"},
      {"PluginFolder = " + plugins + "\nProvider = own.so\n    MountPath = /p\n    MountMode = List,Lst\n", 4,
       "Provider = own.so (MountPath = /p): MountMode = List,Lst: unknown word \"Lst\""},
  };
  for (const auto& c : cases) {
    SettingNode root;
    std::string error;
    size_t line = 99;
    ASSERT_TRUE(ParseSettingsText(c.text, root, error)) << error;
    EXPECT_FALSE(CheckSettings(root, error, &line)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(line, c.line) << error;
    EXPECT_EQ(error.find("S3cret"), std::string::npos) << error;
  }
  // A plug-in module's mount with its MountMode passes, its own keys unread.
  SettingNode plugin;
  std::string error;
  size_t line = 99;
  ASSERT_TRUE(ParseSettingsText("PluginFolder = " + plugins + "\nProvider = own.so\n    MountPath = /p\n    MountMode =\n"
                                "    Folder = /a\n    Folder = /b\n",
                                plugin, error));
  EXPECT_TRUE(CheckSettings(plugin, error, &line)) << error;
  EXPECT_EQ(line, 0u);
  std::filesystem::remove_all(plugins);
}

// PathMode is read by no provider: its words are checked, and its presence
// gives one line to log at the start.
TEST(KroHostSettings, PathModeIsToldToHaveNoEffect) {
  SettingNode root;
  std::string error;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\n    MountPath = /n\nProvider = StrellKroWin\n"
                                "    MountPath = /w\n    RootPath = /tmp\n    MountMode = List\n"
                                "    PathMode = AllowAltStreams,allowunsafenames\nProvider = StrellKroVirtual\n"
                                "    MountPath = /v\n    MountMode = List\n    PathMode = AllowUnsafeNames\n",
                                root, error));
  EXPECT_TRUE(CheckSettings(root, error)) << error;
  EXPECT_EQ(IneffectiveSettingsNote(root),
            "Provider = StrellKroWin (MountPath = /w): PathMode = AllowAltStreams,allowunsafenames has no effect: "
            "every name is carried as it is spelled, so there is no stream or unsafe name to allow");
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\n    MountPath = /n\n    PathMode =\n", root, error));
  EXPECT_EQ(IneffectiveSettingsNote(root), "");
}

}  // namespace
