/*
 * Checks the text trace: the file it goes to, the wording of its event lines, and which levels
 * switch I/O reporting on. Two tests call the text debugger's event methods directly and compare
 * the resulting lines. Another asks reporters whether they are active and checks how microseconds
 * are printed. The last attaches the debugger to a controller and runs a reader feeding a
 * demultiplexer, so the events come from real traffic. The trace is read back through its path
 * while the handle is still open.
 */
#include "framework/StrellTrace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "base/CryptBlock.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellHandleReader.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/File.h"
#include "tests/framework/FramingTestGraph.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtCrypt.h"
#include "platform/Handle.h"

namespace {

class Named : public StrellComponent {};

// Owns one trace file per test. Process id and test name make up the path, so tests running in
// parallel do not share a file. The constructor does not check the handle, so a test must compare
// it with INVALID_HANDLE_VALUE before using it.
struct TraceFile {
  std::string path;
  HANDLE h;
  TraceFile() {
    path = testing::TempDir() + "kro-trace-" + std::to_string(getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    // CreateTraceFile refuses a path that exists, so a file left behind by an earlier process with
    // the same id would make the next line fail.
    unlink(path.c_str());
    // Widens byte by byte, which gives the right path only while the temporary directory's name is
    // ASCII.
    std::u16string w(path.begin(), path.end());
    h = CreateTraceFile(SeqPtr<WCHAR>(w.data(), w.size()));
  }
  ~TraceFile() {
    CloseHandle(h);
    unlink(path.c_str());
  }
  // Binary mode keeps the carriage returns, which the expected texts contain.
  std::string Read() const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST(StrellTrace, TraceFileShowsPrefixesAndEventTexts) {
  TraceFile file;
  ASSERT_NE(file.h, INVALID_HANDLE_VALUE);
  struct stat st;
  ASSERT_EQ(stat(file.path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::u16string w(file.path.begin(), file.path.end());
  EXPECT_EQ(CreateTraceFile(SeqPtr<WCHAR>(w.data(), w.size())), INVALID_HANDLE_VALUE);  // never overwritten

  StrellCtlST ctl;
  Named* a = new Named;
  Named* b = new Named;
  ctl.AddComponent(OwnPtr<StrellComponent>(a), u"reader");
  ctl.AddComponent(OwnPtr<StrellComponent>(b), u"demux");
  // 65001 is the UTF-8 code page, so the unpaired surrogate written further down is expected as
  // the bytes EF BF BD, which is U+FFFD.
  RefPtr<StrellTextDebugger> dbg(new StrellTextDebugger(0xFFFF, file.h, 65001));
  dbg->ComponentAdded(a, ComponentRole::Root, ComponentCategory::Source, OrphanMode::Default);
  StrellDebugger::ComponentList two;
  two.push_back(a);
  two.push_back(b);
  dbg->CycleEntered(two);
  // With three empty lists the event still writes its heading, with no names below it.
  dbg->ControllerWaiting({}, {}, {});
  dbg->ControllerResumed(true, 1234);
  RefPtr<QtCrypt> secret(new QtCrypt);
  // 14 is the length of the literal without its terminating null.
  secret->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("hunter2-secret"), 14), u"test");
  OutPort* noOwner = nullptr;
  dbg->MessageSent(RefPtr<Quantum>(secret.Get()), noOwner, nullptr, SendReason::Regular);
  {
    // The pattern below has a single line for this block, so neither creating nor destroying the
    // reporter may add one.
    IoTraceReporter io(a, RefPtr<StrellDebugger>(dbg.Get()), IoObjectKind::Handle);
    ASSERT_TRUE(io.IsActive());
    io.Report(IoAction::DataRecv, IoPhase::Started, 32768);
  }
  dbg->Write(SeqPtr<WCHAR>(u"lone \xD800 surrogate"));  // still written
  // Six events were numbered, 0 to 5. The direct Write counts for nothing here: its line carries
  // neither number nor time.
  EXPECT_EQ(dbg->LineNumber(), 6u);

  const std::string t = file.Read();
  const std::string pre = "\\[0000000[0-9]\\] [0-5][0-9]:[0-5][0-9]\\.[0-9]{3} ";
  // The prefix takes 21 columns: 10 for the bracketed number, 9 for the time and 2 spaces.
  // Continuation lines start at column 21, and listed component names are indented by 2 more.
  const std::string ind(23, ' ');
  const std::regex want(
      "\\[00000000\\] [0-5][0-9]:[0-5][0-9]\\.[0-9]{3} Component added: reader, role: ComponentRole.Root, type: "
      "ComponentCategory.Source, mode: OrphanMode.Default\r\n" +
      pre + "Entered controller cycle with components:\r\n" + ind + "reader\r\n" + ind + "demux\r\n" + pre +
      "Controller waiting for components:\r\n" + pre + "Controller resumed due to timer after 0.001234\r\n" + pre +
      "Message 0x[0-9A-F]{16} sent by: \\[Null outPort\\]\r\n {21}To: \\[Null inPort\\] \\(Regular\\)\r\n {21}QtCrypt, "
      "size [0-9]+, cap [0-9]+\r\n" +
      pre + "Handle in reader: DataRecv Started, 32768 bytes, elapsed: 0\\.[0-9]{6}\r\n" +
      "lone \xEF\xBF\xBD surrogate\r\n");
  // regex_match must cover the whole file, so a surplus or missing line fails as well as a wrong
  // one.
  EXPECT_TRUE(std::regex_match(t, want)) << t;
  EXPECT_EQ(t.find("hunter2"), std::string::npos);
}

// The wait object event names the source file and line only when given.
TEST(StrellTrace, WaitObjectEventShowsOnlyTheGivenSourcePosition) {
  TraceFile file;
  ASSERT_NE(file.h, INVALID_HANDLE_VALUE);
  StrellCtlST ctl;
  Named* a = new Named;
  ctl.AddComponent(OwnPtr<StrellComponent>(a), u"src");
  RefPtr<StrellTextDebugger> dbg(new StrellTextDebugger(0xFFFF, file.h, 65001));
  dbg->WaitObjectAdded(a, u"", 0);
  dbg->WaitObjectAdded(a, nullptr, 3);
  dbg->WaitObjectAdded(a, u"Reader.cpp", 42);
  std::vector<std::string> lines;
  std::istringstream in(file.Read());
  // Strips the prefix. Offset 13 lies inside the time, past the space after the bracketed number,
  // so the search finds the space at 20 and the text starts at 21. getline removes the line feed
  // but leaves the carriage return.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ', 13) + 1));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Component src added wait object\r");
  EXPECT_EQ(lines[1], "Component src added wait object, line 3\r");
  EXPECT_EQ(lines[2], "Component src added wait object in Reader.cpp, line 42\r");
}

TEST(StrellTrace, ReporterIsInactiveWithoutTheLevelBit) {
  // This level turns on the socket reporter and not the handle reporter. Without a debugger a
  // reporter is inactive whatever its kind.
  RefPtr<StrellDebugger> dbg(new StrellTextDebugger(0x0800, nullptr, 0));
  IoTraceReporter handle(nullptr, dbg, IoObjectKind::Handle);
  IoTraceReporter socket(nullptr, dbg, IoObjectKind::Socket);
  IoTraceReporter none(nullptr, RefPtr<StrellDebugger>(), IoObjectKind::Handle);
  EXPECT_FALSE(handle.IsActive());
  EXPECT_TRUE(socket.IsActive());
  EXPECT_FALSE(none.IsActive());
  // The fraction is padded to six digits, and whole seconds are not split into minutes: 61000001
  // gives 61.000001.
  EXPECT_EQ(std::u16string(MicrosecondsText(1234).data()), u"0.001234");
  EXPECT_EQ(std::u16string(MicrosecondsText(61000001).data()), u"61.000001");
}

TEST(StrellTrace, SmallRunOfReaderAndDemultiplexer) {
  using namespace framingtest;
  QuantumRegistry reg;
  RegisterQuantumClasses<QtBytes, QtStr>(reg);
  TraceFile file;
  ASSERT_NE(file.h, INVALID_HANDLE_VALUE);
  // QtTrigger is not among the classes registered above. Its frame is expected to be dropped with
  // a message, while the bytes frame after it still arrives.
  const std::string input = Frame(RefPtr<Quantum>(new QtTrigger)) + Frame(RefPtr<Quantum>(MakeBytes("abc").Get()));
  const std::string dataPath = file.path + ".in";
  const int fd = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The write leaves the descriptor's offset at the end of the data, yet the whole input is
  // expected below, so the result cannot rest on that offset.
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  HANDLE data = plat::FileObject::Insert(fd);

  Collected got;
  {
    // The inner block ends the controller's life before the collected items and the trace are
    // examined. The debugger is attached before the first component is added, so that additions
    // are traced too.
    StrellCtlST ctl;
    ctl.AttachDebugger(RefPtr<StrellDebugger>(new StrellTextDebugger(0xFFFF, file.h, 65001)));
    ctl.AddComponent(OwnPtr<StrellComponent>(new Harness(
                         [&](Harness& self) {
                           // 0x8000 is the 32768 bytes that the trace shows for each started read.
                           StrellHandleReader* r = new StrellHandleReader(0x8000);
                           TestDemux* d = new TestDemux(0xFFFFFFFF);
                           StrellLinks links;
                           links.Add(&r->m_dataOut, &d->m_bytesIn);
                           links.Add(&r->m_eofOut, &d->m_eofIn);
                           links.Add(&d->bytesOut, &self.bytesIn);
                           links.Add(&d->m_eofOut, &self.eofIn);
                           // The links passed with the demultiplexer already name the reader's
                           // ports, so the reader is added afterwards without links of its own.
                           // The handle is delivered last, once both ends are in place.
                           self.Child(u"demux", d, links);
                           self.Child(u"reader", r);
                           self.GetController()->Deliver(&r->m_handleIn, RefPtr<Quantum>(QtHandle::Create(data).Get()));
                         },
                         got)),
                     u"root");
    ctl.Run();
  }
  unlink(dataPath.c_str());
  EXPECT_EQ(got.items, (std::vector<std::string>{"B:abc", "EOF"}));
  const std::string t = file.Read();
  const std::string pre = "\\[[0-9]{8}\\] [0-5][0-9]:[0-5][0-9]\\.[0-9]{3} ";
  // Each pattern is searched for on its own, so the order of the events relative to each other is
  // not checked.
  for (const std::string& line : {
           pre + "Component added: root/reader, role: ComponentRole.Dependent, type: ComponentCategory.Source, "
                 "mode: OrphanMode.Default\r\n",
           pre + "Handle in root/reader: DataRecv Started, 32768 bytes, elapsed: [0-9]+\\.[0-9]{6}\r\n",
           pre + "Handle in root/reader: DataRecv Done, " + std::to_string(input.size()) +
               " bytes, elapsed: [0-9]+\\.[0-9]{6}\r\n",
           pre + "Handle in root/reader: EofRecv Done, 0 bytes, elapsed: [0-9]+\\.[0-9]{6}\r\n",
           pre + "Message 0x[0-9A-F]{16} sent by: root/reader\r\n {21}To: root/demux \\(Regular\\)\r\n {21}QtBytes, "
                 "43 bytes\r\n",
           pre + "Message 0x[0-9A-F]{16} discarded by: \\[Null outPort\\]\r\n {21}QtStr, 51 chars, "
                 "'StrellDeMultiplexer root/demux: dropped a packet of\\.\\.\\.'\r\n",
       }) {
    EXPECT_TRUE(std::regex_search(t, std::regex(line))) << line << "\n" << t;
  }
}
