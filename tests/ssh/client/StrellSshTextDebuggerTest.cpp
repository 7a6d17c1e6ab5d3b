// The connection thread's SSH text trace: its file (owner-only when made,
// appended to when present, closed with the trace), its level setting, and
// what each level puts in the file when the trace runs on a controller.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/WException.h"
#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "ssh/client/StrellSshTextDebugger.h"
#include "tests/ssh/SshTransportTestUtil.h"

using transporttest::Wide;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char d[] = "/tmp/ssh-text-trace-XXXXXX";
    path = mkdtemp(d);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

SeqPtr<unsigned char> Bytes(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// How many of the process's descriptors are open on path.
int OpenDescriptorsOn(const std::string& path) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, size_t(len)) == path) ++n;
  }
  closedir(d);
  return n;
}

// A component that is added, runs once and ends: the framework's events
// that a trace at level "all" shows.
class OneShot : public StrellComponent {
 public:
  void Run() override {}
};

}  // namespace

TEST(SshTextTrace, LevelSetting) {
  struct Row {
    std::u16string text;
    uint32_t level;
  };
  const Row rows[] = {
      {u"all", 0xFFFFFFFF}, {u"ALL", 0xFFFFFFFF}, {u"All", 0xFFFFFFFF}, {u"packets", 0xF0000},
      {u"", 0xF0000},       {u"all ", 0xF0000},   {u"al", 0xF0000},     {u"none", 0xF0000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SshTraceLevelOf(SeqPtr<WCHAR>(r.text.data(), r.text.size())), r.level)
        << std::string(r.text.begin(), r.text.end());
  }
}

// A new file is the owner's only; an existing one, empty or not, is
// appended to; a file that cannot be made is a system error; the trace
// closes the file when it ends.
TEST(SshTextTrace, FileIsCreatedPrivateOrAppendedAndClosedWithTheTrace) {
  TempDir dir;
  const std::string fresh = dir.File("fresh.txt");
  {
    HANDLE h = OpenSshTraceFile(Wide(fresh).AsSeq());
    RefPtr<StrellSshTextDebugger> trace(new StrellSshTextDebugger(kSshTracePackets, h));
    trace->VersionStringOut(Bytes("SSH-2.0-KroTrace\r\n"));
    EXPECT_EQ(OpenDescriptorsOn(fresh), 1);
  }
  EXPECT_EQ(OpenDescriptorsOn(fresh), 0);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(fresh).find("Version string OUT - bytes: 18\r\n"), std::string::npos);

  const std::string empty = dir.File("empty.txt");
  std::ofstream(empty).close();
  const std::string used = dir.File("used.txt");
  std::ofstream(used) << "earlier trace\n";
  for (const std::string& path : {empty, used, fresh}) {
    const std::string before = ReadFile(path);
    {
      RefPtr<StrellSshTextDebugger> trace(
          new StrellSshTextDebugger(kSshTracePackets, OpenSshTraceFile(Wide(path).AsSeq())));
      trace->PacketIn(9, 94, Bytes("appended"));
    }
    const std::string after = ReadFile(path);
    ASSERT_GT(after.size(), before.size()) << path;
    EXPECT_EQ(after.substr(0, before.size()), before) << path;
    EXPECT_NE(after.find("SSH packet IN - seqNr: 9, type: SshMsg.ChannelData, bytes: 8\r\n"), std::string::npos);
  }

  const std::string missing = dir.File("no-such-folder/trace.txt");
  EXPECT_THROW(OpenSshTraceFile(Wide(missing).AsSeq()), SystemError);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Attached to a controller: "all" also writes the framework's scheduling
// lines, any other level only the SSH entries; a sent password request is
// written as its size.
TEST(SshTextTrace, AttachedTraceWritesWhatItsLevelSelects) {
  TempDir dir;
  for (const std::u16string level : {u"all", u"packets"}) {
    const bool all = level == u"all";
    const std::string path = dir.File(all ? "all.txt" : "packets.txt");
    {
      StrellCtlST ctl;
      AttachSshTextTrace(ctl, Wide(path).AsSeq(), SeqPtr<WCHAR>(level.data(), level.size()));
      ctl.AddComponent(OwnPtr<StrellComponent>(new OneShot), u"probe");
      ctl.Run();
      RefPtr<StrellSshDebugger> ssh = SshDebuggerFor(&ctl, StrellSshDebugger::kPacketOut);
      ASSERT_TRUE(ssh);
      ssh->VersionStringIn(Bytes("SSH-2.0-OpenSSH_9.2\r\n"));
      ssh->PacketOut(5, 50, Bytes(std::string("\0\0\0\x04user", 8) + "Pw-of-the-user"));
      ctl.AttachDebugger(RefPtr<StrellDebugger>());
    }
    EXPECT_EQ(OpenDescriptorsOn(path), 0);
    const std::string t = ReadFile(path);
    EXPECT_EQ(t.find("Component added: probe") != std::string::npos, all) << t;
    EXPECT_NE(t.find("Version string IN - bytes: 21\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("SSH packet OUT - seqNr: 5, type: SshMsg.UserAuthRequest, bytes: 22\r\n"), std::string::npos)
        << t;
    EXPECT_EQ(t.find("Pw-of"), std::string::npos) << t;
    EXPECT_EQ(t.find("50 77 2d 6f"), std::string::npos) << t;
  }
}
