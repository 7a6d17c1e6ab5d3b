// The SCP engine against a file system in memory: the command line, records
// and replies both ways, times, wildcards, the limits of lines and depth,
// hostile names, cut transfers and misbehaving reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "server/KroScpEngine.h"

namespace {

using W = SeqPtr<WCHAR>;

std::u16string U(W s) { return std::u16string(s.data(), s.size()); }
std::u16string U(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}
std::string N(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

struct Node {
  bool dir = false;
  std::string data;
  uint64_t mtime = 0;
  uint64_t atime = 0;
  int mode = -1;  // -1: none reported (the file system's default), never changed
};

// The engine over a map of paths. Input arrives in the given chunks; every
// byte the engine sends is collected.
class FakeScp : public AbstrScpServer {
 public:
  FakeScp() { fs[u"/"] = Node{true, "", 0, 0}; }

  void AddDir(const char* path, uint64_t mtime = 0, int mode = -1) {
    fs[U(path)] = Node{true, "", mtime, mtime + 1, mode};
  }
  void AddFile(const char* path, const std::string& data, uint64_t mtime = 0, int mode = -1) {
    fs[U(path)] = Node{false, data, mtime, mtime + 1, mode};
  }
  // What the file system takes away from a new file's or folder's bits.
  static constexpr uint32_t kUmask = 022;
  bool Has(const char* path) const { return fs.count(U(path)) != 0; }
  const Node& At(const char* path) const { return fs.at(U(path)); }

  // Runs a command with the client's bytes; returns the exit code.
  int RunCommand(const char* command, std::vector<std::string> chunks) {
    for (std::string& c : chunks) input.push_back(std::move(c));
    if (!ParseCommand(W(U(command).c_str()))) return exitCode;
    Run();
    return exitCode;
  }

  std::map<std::u16string, Node> fs;
  std::deque<std::string> input;
  std::string out;
  int exitCode = -1;
  std::vector<std::string> logs;
  std::vector<std::string> calls;  // "<op> <path>" for path operations
  bool handleOpen = false;
  std::u16string handle;
  uint32_t maxDepth = 10000;
  bool refuseModes = false;  // a permission change is refused (status 3)
  // Every folder listed also holds a folder of this name, without end.
  std::u16string endless;
  bool listEndless = false;
  // Read anomalies: shrink the file to this size after the first read,
  // answer success with no bytes, or answer more than asked.
  int64_t shrinkTo = -1;
  bool emptyReads = false;
  bool longReads = false;
  std::u16string failWrite;
  std::vector<std::string> listing;  // file names of the open directory
  bool typedListing = true;           // the listing tells each entry's kind
  bool sizedListing = false;          // the listing tells each file's size
  bool modedListing = true;           // the listing tells each mode the file system reports
  bool readsReportEnd = false;        // a read that reaches the end says so
  std::map<std::u16string, std::string> contentAtOpen;  // a file changed after its listing
  int fstats = 0;
  std::vector<std::string> fileRequests;  // "read OFFSET LENGTH" when started, "fstat"

 protected:
  static std::u16string Parent(const std::u16string& p) {
    const size_t cut = p.find_last_of(u'/');
    if (cut == std::u16string::npos) return u"";
    return cut == 0 ? u"/" : p.substr(0, cut);
  }
  // A folder whose mode lacks its owner's write bit takes no new entry.
  bool OwnerMayWrite(const std::u16string& dir) {
    auto it = fs.find(dir);
    return it == fs.end() || it->second.mode < 0 || (it->second.mode & 0200);
  }
  bool ParentIsDir(const std::u16string& p) {
    auto it = fs.find(Parent(p));
    return it != fs.end() && it->second.dir;
  }

  void LogCommandError(uint32_t kind, W) override { logs.push_back("command-error " + std::to_string(kind)); }
  void LogPath(W path) override { logs.push_back("path " + N(U(path))); }
  void LogProtocolError(uint32_t kind) override { logs.push_back("protocol " + std::to_string(kind)); }
  void LogIncompleteFile(W path, uint64_t received, uint64_t size) override {
    logs.push_back("incomplete " + N(U(path)) + " " + std::to_string(received) + "/" + std::to_string(size));
  }

  bool IsEndless(const std::u16string& p) const {
    return !endless.empty() && p.size() > endless.size() &&
           p.compare(p.size() - endless.size(), endless.size(), endless) == 0 &&
           p[p.size() - endless.size() - 1] == u'/';
  }

  KroStatResult Stat(W path, uint32_t, bool internal) override {
    calls.push_back(std::string(internal ? "stat* " : "stat ") + N(U(path)));
    KroStatResult r;
    if (IsEndless(U(path))) {
      r.validAttrFlags = 0x29;
      r.type = 2;
      return r;
    }
    auto it = fs.find(U(path));
    if (it == fs.end()) {
      r.status = 2;
      return r;
    }
    r.validAttrFlags = 0x29;
    r.type = it->second.dir ? 2 : 1;
    r.size = it->second.data.size();
    if (it->second.mode >= 0) {
      r.validAttrFlags |= kAttrPermissions;
      r.permissions = static_cast<uint32_t>(it->second.mode) | (it->second.dir ? 040000u : 0100000u);
    }
    r.modifyTime = it->second.mtime;
    r.accessTime = it->second.atime;
    return r;
  }
  KroStatResult FStat(uint32_t flags, bool internal) override {
    EXPECT_TRUE(handleOpen);
    ++fstats;
    fileRequests.push_back("fstat");
    KroStatResult r = Stat(W(handle.c_str()), flags, internal);
    calls.pop_back();
    return r;
  }
  KroResult SetStat(W path, const KroSetAttrs& attrs, bool) override {
    calls.push_back("setstat " + N(U(path)));
    KroResult r;
    auto it = fs.find(U(path));
    if (it == fs.end()) {
      r.status = 2;
      return r;
    }
    if (attrs.haveMode && refuseModes) {
      r.status = 3;
      return r;
    }
    if (attrs.haveTimes) {
      it->second.mtime = attrs.modifyTime;
      it->second.atime = attrs.accessTime;
    }
    if (attrs.haveMode) it->second.mode = static_cast<int>(attrs.mode);
    return r;
  }
  KroResult FSetStat(const KroSetAttrs& attrs, bool internal) override {
    EXPECT_TRUE(handleOpen);
    KroResult r = SetStat(W(handle.c_str()), attrs, internal);
    calls.pop_back();
    return r;
  }
  KroResult FSetSize(uint64_t size, bool) override {
    EXPECT_TRUE(handleOpen);
    fs[handle].data.resize(size);
    return KroResult();
  }
  KroResult Open(W path, uint32_t access, uint32_t flags, uint32_t createMode, bool) override {
    EXPECT_FALSE(handleOpen) << "a second handle";
    const std::u16string p = U(path);
    calls.push_back("open " + N(p));
    KroResult r;
    auto it = fs.find(p);
    if ((flags & 0xF) == 3) {
      if (!ParentIsDir(p) || (it != fs.end() && it->second.dir)) {
        r.status = 4;
        return r;
      }
      if (it == fs.end() && !OwnerMayWrite(Parent(p))) {
        r.status = 3;
        return r;
      }
      if (it == fs.end()) {
        it = fs.emplace(p, Node{}).first;
        if (createMode != kNoMode) it->second.mode = static_cast<int>(createMode & 0777 & ~kUmask);
      }
    } else if (it == fs.end() || it->second.dir) {
      r.status = it == fs.end() ? 2 : 4;
      return r;
    }
    if (contentAtOpen.count(p)) it->second.data = contentAtOpen[p];
    handleOpen = true;
    handle = p;
    return r;
  }
  KroResult OpenDir(W path, bool) override {
    EXPECT_FALSE(handleOpen) << "a second handle";
    const std::u16string p = U(path);
    calls.push_back("opendir " + N(p));
    KroResult r;
    auto it = fs.find(p);
    listEndless = !endless.empty();
    if (!IsEndless(p) && (it == fs.end() || !it->second.dir)) {
      r.status = 2;
      return r;
    }
    listing = {".", ".."};
    const std::u16string prefix = p == u"/" ? p : p + u"/";
    for (const auto& [k, v] : fs)
      if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0 &&
          k.find(u'/', prefix.size()) == std::u16string::npos)
        listing.push_back(N(k.substr(prefix.size())));
    handleOpen = true;
    handle = p;
    return r;
  }
  KroResult Close(bool) override {
    EXPECT_TRUE(handleOpen);
    handleOpen = false;
    calls.push_back("close " + N(handle));
    return KroResult();
  }
  KroResult MkDir(W path, uint32_t mode, bool) override {
    const std::u16string p = U(path);
    calls.push_back("mkdir " + N(p));
    KroResult r;
    if (fs.count(p)) r.status = 11;
    else if (!ParentIsDir(p) || !OwnerMayWrite(Parent(p))) r.status = 3;
    else fs[p] = Node{true, "", 0, 0, static_cast<int>(mode & 0777 & ~kUmask)};
    return r;
  }
  KroReadDirResult ReadDir(bool) override {
    EXPECT_TRUE(handleOpen);
    KroReadDirResult r;
    if (listing.empty() && !listEndless) {
      r.status = 1;
      return r;
    }
    if (listEndless) {
      r.names.push_back(RefPtrConst<QtStr>(new QtStr(W(endless.c_str()))));
      if (typedListing) r.types.push_back(kTypeDirectory);
      listEndless = false;
    }
    for (const std::string& n : listing) {
      r.names.push_back(RefPtrConst<QtStr>(new QtStr(W(U(n.c_str()).c_str()))));
      if (!typedListing) continue;
      const std::u16string p = handle == u"/" ? u"/" + U(n.c_str()) : handle + u"/" + U(n.c_str());
      auto it = fs.find(p);
      r.types.push_back(it == fs.end() ? 0 : it->second.dir ? kTypeDirectory : kTypeRegular);
      if (sizedListing) r.sizes.push_back(it == fs.end() || it->second.dir ? kNoSize : it->second.data.size());
      if (modedListing)
        r.modes.push_back(it == fs.end() || it->second.mode < 0 ? kNoMode : static_cast<uint32_t>(it->second.mode));
    }
    listing.clear();
    return r;
  }
  void StartRead(uint64_t offset, uint32_t length, bool internal) override {
    fileRequests.push_back("read " + std::to_string(offset) + " " + std::to_string(length));
    AbstrScpServer::StartRead(offset, length, internal);
  }
  KroReadResult Read(uint64_t offset, uint32_t length, bool) override {
    EXPECT_TRUE(handleOpen);
    Node& f = fs[handle];
    KroReadResult r;
    if (emptyReads) {
      r.data = RefPtrConst<QtBytes>(new QtBytes);
      return r;
    }
    if (offset >= f.data.size()) {
      r.status = 1;
      return r;
    }
    std::string part = f.data.substr(offset, length);
    r.endOfFile = readsReportEnd && offset + part.size() >= f.data.size();
    if (longReads) part += std::string(100, 'X');
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().assign(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    r.data = RefPtrConst<QtBytes>(b.Get());
    if (shrinkTo >= 0) f.data.resize(static_cast<size_t>(shrinkTo));
    return r;
  }
  KroResult Write(uint64_t offset, const RefPtr<QtBytes>& data, bool) override {
    EXPECT_TRUE(handleOpen);
    KroResult r;
    if (handle == failWrite) {
      r.status = 14;  // no space
      return r;
    }
    Node& f = fs[handle];
    const SeqPtr<unsigned char> d = data->GetData();
    if (f.data.size() < offset + d.size()) f.data.resize(offset + d.size());
    f.data.replace(offset, d.size(), reinterpret_cast<const char*>(d.data()), d.size());
    return r;
  }
  RefPtr<QtBytes> ReadInput() override {
    if (input.empty()) return RefPtr<QtBytes>();
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().assign(reinterpret_cast<const unsigned char*>(input.front().data()), input.front().size());
    input.pop_front();
    return b;
  }
  void WriteOutput(const RefPtr<QtBytes>& bytes) override {
    const SeqPtr<unsigned char> d = bytes->GetData();
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  void SetExitCode(uint32_t code, bool force) override {
    if (!force && exitCode >= 0) return;
    exitCode = static_cast<int>(code);
  }
  uint32_t GetMaxDirDepth() override { return maxDepth; }
};

const std::string Z(1, '\0');  // the acknowledgement byte

std::string Err(const std::string& text) { return "\x01scp: " + text + "\n"; }

// --- command line ---------------------------------------------------------------

TEST(ScpCommand, WordsOptionsAndRefusals) {
  struct Case {
    const char* command;
    bool ok;
    bool source;
    bool targetIsDir;
    bool times;
    std::vector<std::string> files;
    std::string out;
  };
  const Case cases[] = {
      {"scp -t /up", true, false, false, false, {"/up"}, ""},
      {"scp -v -r -p -d -t -- -odd", true, false, true, true, {"-odd"}, ""},
      {"scp -qvx -f a", true, true, false, false, {"a"}, ""},
      {"scp -f a -p", true, true, false, false, {"a", "-p"}, ""},
      {"scp -f 'a b' \"c d\" e\\ f 'g h", true, true, false, false, {"a b", "c d", "e f", "'g", "h"}, ""},
      {"scp -f x\"y z\"w", true, true, false, false, {"xy zw"}, ""},
      {"scp -t a\0b c", true, false, false, false, {"a"}, ""},
      {"scp -t", false, false, false, false, {}, Err("command error: File parameter missing.")},
      {"scp -t a b", false, false, false, false, {}, Err("command error: Ambiguous target file.")},
      {"scp -t\ta", false, false, false, false, {}, Err("command error: Control characters detected.")},
      {"scp -t a\x7f", false, false, false, false, {}, Err("command error: Control characters detected.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeScp s;
    // Commands with an embedded NUL are built by length.
    std::u16string cmd = U(c.command);
    if (std::string(c.command) == "scp -t a") cmd = u"scp -t a" + std::u16string(1, u'\0') + u"b c";
    EXPECT_EQ(s.ParseCommand(W(cmd.data(), cmd.size())), c.ok);
    EXPECT_EQ(s.out, c.out);
    if (!c.ok) {
      EXPECT_EQ(s.exitCode, 1);
      continue;
    }
    EXPECT_EQ(s.m_sourceMode, c.source);
    EXPECT_EQ(s.m_targetIsDir, c.targetIsDir);
    EXPECT_EQ(s.m_preserveTimesAndModes, c.times);
    std::vector<std::string> files;
    for (const auto& f : s.m_files) files.push_back(N(U(f->AsSeq())));
    EXPECT_EQ(files, c.files);
  }
}

// --- receiving ------------------------------------------------------------------

TEST(ScpSink, FilesDirectoriesAndTimes) {
  FakeScp s;
  s.AddDir("/up");
  // A file, then a tree with times: the T before the two C records of sub
  // gives both files its times, the T before D gives the directory its own.
  const int rc = s.RunCommand("scp -r -p -t /up", {"C0644 5 a.txt\nhel", "lo", Z,
                                                   "T100 0 101 0\nD0755 0 sub\n",
                                                   "T200 0 201 0\nC0600 1 x\nX" + Z + "C0600 2 y\nYY" + Z,
                                                   "E\n"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(s.At("/up/a.txt").data, "hello");
  EXPECT_EQ(s.At("/up/sub/x").data, "X");
  EXPECT_EQ(s.At("/up/sub/y").data, "YY");
  EXPECT_EQ(s.At("/up/sub/x").mtime, 200u);
  EXPECT_EQ(s.At("/up/sub/y").atime, 201u);
  EXPECT_EQ(s.At("/up/sub").mtime, 100u);
  // One acknowledgement for the start and for every record and file.
  EXPECT_EQ(s.out, std::string(11, '\0'));
}

TEST(ScpSink, TargetThatDoesNotExistTakesTheName) {
  FakeScp s;
  EXPECT_EQ(s.RunCommand("scp -t /new", {"C0644 2 other\nhi" + Z}), 0);
  EXPECT_EQ(s.At("/new").data, "hi");
  EXPECT_FALSE(s.Has("/other"));

  FakeScp d;
  EXPECT_EQ(d.RunCommand("scp -r -t /tree", {"D0755 0 src\n", "C0644 1 f\nF" + Z + "E\n"}), 0);
  EXPECT_TRUE(d.At("/tree").dir);
  EXPECT_EQ(d.At("/tree/f").data, "F");
  EXPECT_FALSE(d.Has("/tree/src"));
}

TEST(ScpSink, ExistingSubdirectoryIsUsedAndFileTargetRefusesDirectories) {
  FakeScp s;
  s.AddDir("/up");
  s.AddDir("/up/sub");
  s.AddFile("/up/sub/keep", "k");
  EXPECT_EQ(s.RunCommand("scp -r -t /up", {"D0755 0 sub\n", "E\n"}), 0);
  EXPECT_EQ(s.At("/up/sub/keep").data, "k");
  for (const std::string& c : s.calls) EXPECT_NE(c, "mkdir /up/sub");

  FakeScp f;
  f.AddFile("/file", "older and longer");
  EXPECT_EQ(f.RunCommand("scp -r -t /file", {"D0755 0 sub\n", "C0644 3 x\nnew" + Z}), 1);
  EXPECT_EQ(f.At("/file").data, "new");
  EXPECT_EQ(f.out, Z + Err("/file: Not a directory.") + Z + Z);

  FakeScp d;
  d.AddFile("/file", "old");
  EXPECT_EQ(d.RunCommand("scp -d -t /file", {"C0644 3 x\nnew" + Z}), 1);
  EXPECT_EQ(d.out, Err("/file: Not a directory."));
  EXPECT_EQ(d.At("/file").data, "old");
}

// The names of C and D records. Those that would reach outside the target
// the sender named ("", ".", "..", a "/", U+0000), and only those, end the
// run and create nothing. Every other name is a name of its own, made as
// sent below the target: what Windows would read as a drive, a stream, a
// separator, a wildcard or dots that vanish.
TEST(ScpSink, EntryNamesAreRefusedOnlyWhenTheyLeaveTheTarget) {
  const struct {
    std::string name;
    bool made;
  } cases[] = {
      {"..", false},        {".", false},        {"", false},          {"../x", false},     {"a/b", false},
      {"/etc", false},      {"x/", false},       {std::string("a\0b", 3), false},
      {"...", true},        {"a\\b", true},      {"..\\x", true},      {"notes?.txt", true}, {"C:", true},
      {"a:b:c", true},      {"x::$DATA", true},  {"say \"hi\"", true}, {"x|y", true},        {"<a>*", true},
      {"tab\there", true},  {"end.", true},      {"end ", true},       {"CON", true},        {"f~1", true},
  };
  for (const char kind : {'C', 'D'}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(1, kind) + " [" + c.name + "]");
      FakeScp s;
      s.AddDir("/up");
      s.AddDir("/up/in");
      s.AddFile("/up/in/b", "keep");
      s.AddFile("/up/in/C", "keep");
      const auto before = s.fs;
      const std::string record = std::string(1, kind) + "0644 " + (kind == 'C' ? "3 " : "0 ") + c.name + "\n";
      if (!c.made) {
        EXPECT_EQ(s.RunCommand("scp -r -t /up/in", {record, "abc" + Z, "E\n"}), 1);
        EXPECT_EQ(s.out, Z + Err("protocol error: Invalid file name."));
        EXPECT_EQ(s.logs, std::vector<std::string>{"protocol 5"});
        EXPECT_EQ(s.fs.size(), before.size());
        for (const std::string& call : s.calls) EXPECT_EQ(call.rfind("stat", 0), 0u) << call;
        continue;
      }
      EXPECT_EQ(s.RunCommand("scp -r -t /up/in", {record, kind == 'C' ? "abc" + Z : std::string("E\n")}), 0);
      const std::string made = "/up/in/" + c.name;
      ASSERT_TRUE(s.Has(made.c_str()));
      EXPECT_EQ(s.At(made.c_str()).dir, kind == 'D');
      EXPECT_EQ(s.At(made.c_str()).data, kind == 'C' ? "abc" : "");
      EXPECT_EQ(s.fs.size(), before.size() + 1);
      EXPECT_EQ(s.At("/up/in/b").data, "keep");
      EXPECT_EQ(s.At("/up/in/C").data, "keep");
    }
  }
}

TEST(ScpSink, ProtocolErrorsEndTheRun) {
  struct Case {
    std::string input;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"C0644 1x a\n", "protocol error: Error processing file length.", "protocol 4"},
      {"C0644 a\n", "protocol error: Error processing file length.", "protocol 4"},
      {"C0648 1 a\n", "protocol error: Error processing file permissions.", "protocol 3"},
      {"C 1 a\n", "protocol error: Error processing file permissions.", "protocol 3"},
      {"C0644 99999999999999999999 a\n", "protocol error: Error processing file length.", "protocol 4"},
      {"T1 0 2\n", "protocol error: Error processing file time.", "protocol 2"},
      {"T1 0  2 0\n", "protocol error: Error processing file time.", "protocol 2"},
      {"T1 0 2 0 \n", "protocol error: Error processing file time.", "protocol 2"},
      {"T" + std::string(1025, '1') + "\n", "protocol error: SCP line is too long.", "protocol 0"},
      {"C0644 1 " + std::string(4090, 'n') + "\n", "protocol error: SCP line is too long.", "protocol 0"},
      {"C0644 1 " + std::string(5000, 'n'), "protocol error: SCP line is too long.", "protocol 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    FakeScp s;
    s.AddDir("/up");
    EXPECT_EQ(s.RunCommand("scp -t /up", {c.input}), 1);
    EXPECT_EQ(s.out, Z + Err(c.error));
    EXPECT_EQ(s.logs, std::vector<std::string>{c.log});
  }

  // The longest lines allowed: 4096 bytes after C, 1024 after T.
  FakeScp s;
  s.AddDir("/up");
  const std::string longName(4096 - 7, 'n');
  const std::string t = "T" + std::string(1024 - 7, '0') + "1 0 2 0\n";
  EXPECT_EQ(s.RunCommand("scp -t /up", {t + "C0644 1 " + longName + "\nx" + Z}), 0);
  EXPECT_TRUE(s.Has(("/up/" + longName).c_str()));
  EXPECT_EQ(s.At(("/up/" + longName).c_str()).mtime, 1u);
}

TEST(ScpSink, ReplyOtherThanZeroOrOneIsAProtocolError) {
  FakeScp s;
  s.AddFile("/f", "data");
  EXPECT_EQ(s.RunCommand("scp -f /f", {"\x02"}), 1);
  EXPECT_EQ(s.out, Err("protocol error: Invalid SCP reply."));
}

// The client goes away in the middle of a file: the file stays open for the
// file system's clean-up, the log says how much had arrived.
TEST(ScpSink, CutTransferLeavesTheFileToTheCleanUp) {
  FakeScp s;
  s.AddDir("/up");
  EXPECT_EQ(s.RunCommand("scp -t /up", {"C0644 10 part\n1234"}), 1);
  EXPECT_TRUE(s.handleOpen);
  EXPECT_EQ(s.logs, std::vector<std::string>{"incomplete /up/part 4/10"});
  EXPECT_EQ(s.out, Z + Z);
}

TEST(ScpSink, WriteFailureDropsTheRestAndGoesOn) {
  FakeScp s;
  s.AddDir("/up");
  s.failWrite = u"/up/a";
  const std::string big(0x9000, 'b');
  EXPECT_EQ(s.RunCommand("scp -t /up", {"C0644 " + std::to_string(big.size()) + " a\n" + big + Z,
                                        "C0644 1 b\nB" + Z}),
            1);
  EXPECT_FALSE(s.handleOpen);
  EXPECT_EQ(s.At("/up/b").data, "B");
  EXPECT_EQ(s.out, Z + Z + Err("/up/a: Error writing file: Status code: NoSpaceOnFilesystem.") + Z + Z);
}

TEST(ScpSink, DepthLimit) {
  FakeScp s;
  s.maxDepth = 2;
  s.AddDir("/up");
  // The client skips the refused directory and ends the two it entered.
  EXPECT_EQ(s.RunCommand("scp -r -t /up", {"D0755 0 a\nD0755 0 b\nD0755 0 c\nE\nE\n"}), 1);
  EXPECT_TRUE(s.Has("/up/a/b"));
  EXPECT_FALSE(s.Has("/up/a/b/c"));
  EXPECT_EQ(s.logs, std::vector<std::string>{"path /up/a/b/c"});
  EXPECT_EQ(s.out, Z + Z + Z + Err("/up/a/b/c: Maximum directory depth reached.") + Z + Z);
}

// A new file or folder gets its C or D record's permission bits less the
// umask, with or without -p (set-id bits only with -p); a new folder is
// made with its owner's bits whole (its content goes in) and narrowed once
// that is in. An existing entry keeps its own mode without -p and takes the
// record's (mode & 07777) with it. A refused change is an error line for
// that entry.
TEST(ScpSink, ModesOfNewAndExistingEntries) {
  struct Case {
    bool preserve, existing;
    int a, sub, x, w;
  };
  for (const Case& c : {Case{false, false, 0750, 0555, 0640, 0644}, Case{true, false, 04750, 0555, 0640, 0666},
                        Case{false, true, 0604, 0751, 0604, 0604}, Case{true, true, 04750, 0555, 0640, 0666}}) {
    SCOPED_TRACE(std::string(c.preserve ? "-p" : "no -p") + (c.existing ? ", existing" : ", new"));
    FakeScp s;
    s.AddDir("/up");
    if (c.existing) {
      for (const char* f : {"/up/a", "/up/sub/x", "/up/w"}) s.AddFile(f, "old", 0, 0604);
      s.AddDir("/up/sub", 0, 0751);
    }
    const int rc = s.RunCommand(c.preserve ? "scp -r -p -t /up" : "scp -r -t /up",
                                {"C104750 1 a\nA" + Z, "T100 0 101 0\nD0555 0 sub\n", "C0640 1 x\nX" + Z, "E\n",
                                 "C0666 1 w\nW" + Z});
    EXPECT_EQ(rc, 0) << s.out;
    EXPECT_EQ(s.At("/up/a").mode, c.a);
    EXPECT_EQ(s.At("/up/sub").mode, c.sub);
    EXPECT_EQ(s.At("/up/sub/x").mode, c.x);
    EXPECT_EQ(s.At("/up/w").mode, c.w);
    EXPECT_EQ(s.At("/up/sub/x").data, "X");
    EXPECT_EQ(s.At("/up/sub").mtime, 100u);
    const auto at = [&](const char* call) { return std::find(s.calls.begin(), s.calls.end(), call) - s.calls.begin(); };
    EXPECT_LT(at("open /up/sub/x"), at("setstat /up/sub"));
  }

  FakeScp s;
  s.AddDir("/up");
  s.refuseModes = true;
  EXPECT_EQ(s.RunCommand("scp -p -t /up", {"C0640 1 a\nA" + Z, "T5 0 6 0\nC0600 1 b\nB" + Z}), 1);
  EXPECT_FALSE(s.handleOpen);
  EXPECT_EQ(s.out, Z + Z + Err("/up/a: Error setting file mode: Permission denied.") + Z + Z +
                       Err("/up/b: Error setting file mode and time: Permission denied."));
}

// --- sending --------------------------------------------------------------------

TEST(ScpSource, FileWithTimesAndTree) {
  FakeScp s;
  s.m_posixPermFile = 0644;
  s.m_posixPermDir = 0755;
  s.AddFile("/a.txt", "hello", 1000);
  s.AddDir("/d", 50);
  s.AddFile("/d/x", "X", 7);
  // Replies: start, T, C, data; then T, D; T, C, data of x; E.
  EXPECT_EQ(s.RunCommand("scp -p -f /a.txt /d", {Z + Z + Z + Z + Z + Z + Z + Z + Z + Z}), 0);
  EXPECT_EQ(s.out, "T1000 0 1001 0\nC0644 5 a.txt\nhello" + Z + "T50 0 51 0\nD0755 0 d\n" +
                       "T7 0 8 0\nC0644 1 x\nX" + Z + "E\n");
  EXPECT_FALSE(s.handleOpen);
}

// Entries whose kind and mode the listing gave are sent without a status
// query of their own; without them each is asked about first. The bytes
// sent are the same either way.
TEST(ScpSource, ListedKindSavesTheQueryPerEntry) {
  for (const bool typed : {true, false}) {
    FakeScp s;
    s.typedListing = typed;
    s.AddDir("/d", 0, 0750);
    s.AddFile("/d/x", "X", 0, 0640);
    s.AddDir("/d/s", 0, 0700);
    s.AddFile("/d/s/y", "YY", 0, 0600);
    EXPECT_EQ(s.RunCommand("scp -r -f /d", {std::string(9, '\0')}), 0) << typed;
    EXPECT_EQ(s.out, "D0750 0 d\nD0700 0 s\nC0600 2 y\nYY" + Z + "E\nC0640 1 x\nX" + Z + "E\n") << typed;
    const std::vector<std::string> queried = typed
        ? std::vector<std::string>{"stat* /d"}
        : std::vector<std::string>{"stat* /d", "stat* /d/s", "stat* /d/s/y", "stat* /d/x"};
    std::vector<std::string> stats;
    for (const std::string& c : s.calls)
      if (c.rfind("stat", 0) == 0) stats.push_back(c);
    EXPECT_EQ(stats, queried) << typed;
  }
}

// A file smaller than a block is sized by a read that asks a byte more
// than it was seen to hold and reaches its end; the status is asked for
// when the read cannot tell (it did not reach the end, the file system
// does not say, the times are wanted), the mode was not seen, or the file
// is larger.
TEST(ScpSource, SmallFileSizedByTheReadThatReachesItsEnd) {
  struct Case {
    const char* what;
    bool reportEnd;
    const char* command;
    std::string listed;  // the content the listing sees
    std::string opened;  // the content at the open
    std::vector<std::string> requests;
  };
  const std::string block(0x8000, 'b');
  const Case cases[] = {
      {"as listed", true, "scp -r -f /d", "ABC", "ABC", {"read 0 4"}},
      {"empty", true, "scp -r -f /d", "", "", {"read 0 1"}},
      {"shrank after the listing", true, "scp -r -f /d", "ABCDE", "AB", {"read 0 6"}},
      {"grew by one byte", true, "scp -r -f /d", "ABC", "ABCD", {"read 0 4"}},
      {"grew by more", true, "scp -r -f /d", "A", "ABCDE", {"read 0 2", "fstat", "read 2 3"}},
      {"grew beyond a block", true, "scp -r -f /d", "A", block + "tail",
       {"read 0 2", "fstat", "read 2 32768", "read 32770 2"}},
      {"a block", true, "scp -r -f /d", block, block, {"read 0 32768", "fstat"}},
      {"no end reported", false, "scp -r -f /d", "ABC", "ABC", {"read 0 4", "fstat"}},
      {"times wanted", true, "scp -r -p -f /d", "ABC", "ABC", {"read 0 4", "fstat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScp s;
    s.sizedListing = true;
    s.readsReportEnd = c.reportEnd;
    s.AddDir("/d", 7, 0755);
    s.AddFile("/d/f", c.listed, 5, 0644);
    s.contentAtOpen[u"/d/f"] = c.opened;
    EXPECT_EQ(s.RunCommand(c.command, {std::string(9, '\0')}), 0);
    const std::string times = std::string(c.command).find("-p") != std::string::npos ? "T5 0 6 0\n" : "";
    EXPECT_EQ(s.out, (times.empty() ? "" : "T7 0 8 0\n") + std::string("D0755 0 d\n") + times + "C0644 " +
                         std::to_string(c.opened.size()) + " f\n" + c.opened + Z + "E\n");
    EXPECT_EQ(s.fileRequests, c.requests);
    EXPECT_FALSE(s.handleOpen);
  }
  // A single file is sized from its look by name the same way; without a
  // size seen the status comes first.
  FakeScp one;
  one.readsReportEnd = true;
  one.AddFile("/f", "xyz", 0, 0640);
  EXPECT_EQ(one.RunCommand("scp -f /f", {Z + Z + Z}), 0);
  EXPECT_EQ(one.out, "C0640 3 f\nxyz" + Z);
  EXPECT_EQ(one.fileRequests, (std::vector<std::string>{"read 0 4"}));
  FakeScp unmoded;  // the listing tells kinds and sizes but no modes
  unmoded.readsReportEnd = true;
  unmoded.sizedListing = true;
  unmoded.modedListing = false;
  unmoded.AddDir("/d", 0, 0755);
  unmoded.AddFile("/d/f", "xyz", 0, 0600);
  EXPECT_EQ(unmoded.RunCommand("scp -r -f /d", {std::string(9, '\0')}), 0);
  EXPECT_EQ(unmoded.out, "D0755 0 d\nC0600 3 f\nxyz" + Z + "E\n");
  EXPECT_EQ(unmoded.fileRequests, (std::vector<std::string>{"read 0 4", "fstat"}));
  FakeScp unsized;  // the listing tells kinds but no sizes
  unsized.readsReportEnd = true;
  unsized.AddDir("/d");
  unsized.AddFile("/d/f", "xyz");
  EXPECT_EQ(unsized.RunCommand("scp -r -f /d", {std::string(9, '\0')}), 0);
  EXPECT_EQ(unsized.out, "D0770 0 d\nC0660 3 f\nxyz" + Z + "E\n");
  EXPECT_EQ(unsized.fileRequests, (std::vector<std::string>{"fstat", "read 0 3"}));
}

TEST(ScpSource, WildcardsMatchWithoutDirectoryRecords) {
  FakeScp s;
  s.AddDir("/d");
  s.AddFile("/d/a.txt", "A");
  s.AddFile("/d/B.txt", "B");
  s.AddFile("/d/c.TXT", "C");
  s.AddDir("/d/sub.txt");
  s.AddFile("/d/sub.txt/in", "I");
  EXPECT_EQ(s.RunCommand("scp -f /d/*.txt /d/*.none", {std::string(9, '\0')}), 1);
  EXPECT_EQ(s.out, "C0660 1 B.txt\nB" + Z + "C0660 1 a.txt\nA" + Z + "D0770 0 sub.txt\nC0660 1 in\nI" + Z + "E\n" +
                       Err("/d/*.none: No such file or directory."));

  FakeScp q;
  q.AddFile("/x1", "1");
  q.AddFile("/x22", "2");
  EXPECT_EQ(q.RunCommand("scp -f /x?", {Z + Z + Z}), 0);
  EXPECT_EQ(q.out, "C0660 1 x1\n1" + Z);

  FakeScp n;
  n.AddFile("/f", "x");
  EXPECT_EQ(n.RunCommand("scp -f /f/*", {Z}), 1);
  EXPECT_EQ(n.out, Err("/f: Not a directory."));
}

// "\*" and "\?" quote a name's own "*" and "?", as for a shell: in the
// pattern, in a plain path and in the folders before a pattern.
TEST(ScpSource, QuotedWildcardsAreCharactersOfTheName) {
  struct Case {
    const char* command;
    int exit;
    std::string out;
  } cases[] = {
      {"scp -f /d/star\\*", 0, "C0660 1 star*\nS" + Z},
      {"scp -f /d/*\\?", 0, "C0660 1 q?\nQ" + Z},
      {"scp -f /d/st\\*r*", 1, Err("/d/st\\*r*: No such file or directory.")},
      {"scp -f /d/\\*", 1, Err("/d/*: Error opening file: No such file or directory.")},
      {"scp -f /w\\*/i?", 0, "C0660 1 in\nI" + Z},
      {"scp -f /d/a\\b", 0, "C0660 1 a\\b\nB" + Z},
  };
  for (const Case& c : cases) {
    FakeScp run;
    run.AddDir("/d");
    run.AddFile("/d/star*", "S");
    run.AddFile("/d/starfoo", "F");
    run.AddFile("/d/q?", "Q");
    run.AddFile("/d/qx", "X");
    run.AddFile("/d/a\\b", "B");
    run.AddDir("/w*");
    run.AddFile("/w*/in", "I");
    EXPECT_EQ(run.RunCommand(c.command, {Z + Z + Z}), c.exit) << c.command;
    EXPECT_EQ(run.out, c.out) << c.command;
  }
}

// C and D records carry each entry's own mode (the permission and set-id
// bits; the sticky bit stays behind), with and without -p, whether the
// listing or a status query reports it; where the file system reports
// none they carry the defaults.
TEST(ScpSource, RecordsCarryTheOwnModeElseTheDefault) {
  for (const char* command : {"scp -r -f /d", "scp -r -p -f /d"}) {
    for (const bool moded : {true, false}) {
      SCOPED_TRACE(std::string(command) + (moded ? ", modes listed" : ", no modes listed"));
      FakeScp s;
      s.m_posixPermFile = 0664;
      s.m_posixPermDir = 0775;
      s.modedListing = moded;
      s.AddDir("/d", 0, 0750);
      s.AddFile("/d/a", "A", 0, 0640);
      s.AddFile("/d/n", "N");  // no mode reported
      s.AddFile("/d/s", "S", 0, 04755);
      s.AddDir("/d/sub");  // no mode reported (a virtual folder)
      s.AddFile("/d/sub/t", "T", 0, 01644);
      s.AddDir("/d/sub/x", 0, 02711);
      EXPECT_EQ(s.RunCommand(command, {std::string(30, '\0')}), 0);
      // The C and D lines; a C line's data and acknowledgement are skipped.
      std::vector<std::string> headers;
      for (size_t at = 0, end; (end = s.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = s.out.substr(at, end - at);
        if (line[0] == 'C' || line[0] == 'D') headers.push_back(line);
        if (line[0] == 'C') end += std::stoul(line.substr(6)) + 1;
      }
      EXPECT_EQ(headers, (std::vector<std::string>{"D0750 0 d", "C0640 1 a", "C0664 1 n", "C4755 1 s", "D0775 0 sub",
                                                   "C0644 1 t", "D2711 0 x"}));
    }
  }
}

// The depth limit stops a tree below the command's own path: with a limit
// of 2 the third level below it is refused, and every folder sent is ended.
TEST(ScpSource, DepthLimit) {
  FakeScp s;
  s.maxDepth = 2;
  s.AddDir("/a", 0, 0755);
  s.AddDir("/a/b", 0, 0755);
  s.AddDir("/a/b/c", 0, 0755);
  s.AddDir("/a/b/c/d", 0, 0755);
  s.AddFile("/a/f", "F", 0, 0644);
  EXPECT_EQ(s.RunCommand("scp -r -f /a", {std::string(12, '\0')}), 1);
  EXPECT_EQ(s.out, "D0755 0 a\nD0755 0 b\nD0755 0 c\n" + Err("/a/b/c/d: Maximum directory depth reached.") +
                       "E\nE\nC0644 1 f\nF" + Z + "E\n");
  EXPECT_EQ(s.logs, std::vector<std::string>{"path /a/b/c/d"});
}

TEST(ScpSource, MissingFileIsReportedAndTheNextStillSent) {
  FakeScp s;
  s.AddFile("/b", "bb");
  EXPECT_EQ(s.RunCommand("scp -f /nosuch /b", {Z + Z + Z}), 1);
  EXPECT_EQ(s.out, Err("/nosuch: Error opening file: No such file or directory.") + "C0660 2 b\nbb" + Z);
}

// A name that holds a newline (from a remote mount's server, say) would end
// its C or D record early and the rest would read as records of their
// own: the entry is refused with an error line, whose text writes the
// newline as \n, and the next entry is still sent.
TEST(ScpSource, ANewlineNeverEndsARecordEarly) {
  FakeScp s;
  s.AddDir("/d");
  s.AddFile("/d/x\nC0644 4 evil", "evil");
  s.AddFile("/d/y", "Y");
  // Replies: start, D, C, data of y, E.
  EXPECT_EQ(s.RunCommand("scp -r -f /d", {Z + Z + Z + Z + Z}), 1);
  EXPECT_EQ(s.out, "D0770 0 d\n" + Err("/d/x\\nC0644 4 evil: Invalid file name.") + "C0660 1 y\nY" + Z + "E\n");
}

// Reads that shrink, bring nothing or bring too much: the client always
// gets exactly the announced size, a failed read then an error line.
TEST(ScpSource, MisbehavingReads) {
  const std::string data(0x8000 + 10, 'd');
  {
    FakeScp s;
    s.AddFile("/f", data);
    s.shrinkTo = 0x8000;
    EXPECT_EQ(s.RunCommand("scp -f /f", {Z + Z + Z}), 1);
    EXPECT_EQ(s.out, "C0660 32778 f\n" + data.substr(0, 0x8000) + std::string(10, '\0') +
                         Err("/f: Error reading file: Status code: Eof."));
    EXPECT_FALSE(s.handleOpen);
  }
  {
    FakeScp s;
    s.AddFile("/f", "abc");
    s.emptyReads = true;
    EXPECT_EQ(s.RunCommand("scp -f /f", {Z + Z + Z}), 1);
    EXPECT_EQ(s.out, "C0660 3 f\n" + std::string(3, '\0') + Err("/f: Error reading file: Status code: Eof."));
  }
  {
    FakeScp s;
    s.AddFile("/f", data);
    s.longReads = true;
    EXPECT_EQ(s.RunCommand("scp -f /f", {Z + Z + Z}), 0);
    EXPECT_EQ(s.out, "C0660 32778 f\n" + data + Z);
  }
}

TEST(ScpSource, WarningReplySkipsTheFile) {
  FakeScp s;
  s.AddFile("/a", "A");
  s.AddFile("/b", "B");
  EXPECT_EQ(s.RunCommand("scp -f /a /b", {Z + "\x01no room\n" + Z + Z}), 0);
  EXPECT_EQ(s.out, "C0660 1 a\nC0660 1 b\nB" + Z);
}

// A folder that holds a folder without end (a remote server can list
// that) is followed as deep as a local path can reach, counted in UTF-8
// bytes; the entry beyond is refused with an error line, and every folder
// sent is ended.
TEST(ScpSource, EndlessFoldersStopAtTheLongestLocalPath) {
  struct Case {
    std::u16string name;
    uint64_t bytesPerLevel;  // "/" and the name in UTF-8
  };
  for (const Case& c : {Case{u"d", 2}, Case{u"\u00e9", 3}}) {
    FakeScp s;
    s.AddDir("/top");
    s.endless = c.name;
    EXPECT_EQ(s.RunCommand("scp -r -f /top", {std::string(20000, '\0')}), 1);
    uint64_t dirs = 0, ends = 0, errors = 0;
    std::string error;
    for (size_t at = 0, end; (end = s.out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = s.out.substr(at, end - at);
      dirs += line[0] == 'D';
      ends += line == "E";
      if (line[0] == '\x01') ++errors, error = line;
    }
    // "/top", then one level for each "/" and name that still fits.
    const uint64_t levels = (AbstrScpServer::kMaxPathBytes - 4) / c.bytesPerLevel;
    EXPECT_EQ(dirs, levels + 1);
    EXPECT_EQ(ends, dirs);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(error.rfind("\x01scp: ...", 0), 0u) << error;
    EXPECT_LT(error.size(), 1024u);  // well within the line buffer of a client
    EXPECT_TRUE(error.size() > 21 && error.compare(error.size() - 21, 21, ": File name too long.") == 0) << error;
    EXPECT_EQ(s.logs.size(), 1u);
    EXPECT_FALSE(s.handleOpen);
  }
}

TEST(ScpPaths, JoinLastComponentAndStatusText) {
  EXPECT_EQ(U(AbstrScpServer::JoinPath(u".", u"a").AsSeq()), u"a");
  EXPECT_EQ(U(AbstrScpServer::JoinPath(u"", u"a").AsSeq()), u"a");
  EXPECT_EQ(U(AbstrScpServer::JoinPath(u"/", u"a").AsSeq()), u"/a");
  EXPECT_EQ(U(AbstrScpServer::JoinPath(u"/d", u"a").AsSeq()), u"/d/a");
  EXPECT_EQ(U(AbstrScpServer::LastComponent(u"/d/sub//").AsSeq()), u"sub");
  EXPECT_EQ(U(AbstrScpServer::LastComponent(u"name").AsSeq()), u"name");
  // "\\" is a character of a name: the file "a\\b" is sent as "a\\b", and a
  // folder whose name ends in "\\" takes its entries after a "/".
  EXPECT_EQ(U(AbstrScpServer::LastComponent(u"/d/a\\b").AsSeq()), u"a\\b");
  EXPECT_EQ(U(AbstrScpServer::LastComponent(u"/d/x\\").AsSeq()), u"x\\");
  EXPECT_EQ(U(AbstrScpServer::JoinPath(u"/d/x\\", u"a").AsSeq()), u"/d/x\\/a");
  AbstrScpServer::KroResult r;
  r.status = 4;
  r.message = new QtStr(u"Disk on fire");
  EXPECT_EQ(U(AbstrScpServer::StatusText(r).AsSeq()), u"Status code: OpUnsuccessful. Message: Disk on fire.");
  r.status = 3;
  r.message.Reset();
  EXPECT_EQ(U(AbstrScpServer::StatusText(r).AsSeq()), u"Permission denied.");
}

}  // namespace
