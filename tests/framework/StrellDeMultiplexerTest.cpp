#include "framework/StrellDeMultiplexer.h"

#include <gtest/gtest.h>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtTrigger.h"
#include "tests/framework/FramingTestGraph.h"

using namespace framingtest;

namespace {

// Feeds the chunks and a QtEof into a demultiplexer and collects its output.
// Without `eof` the stream stays open after the chunks: a demultiplexer
// that waits for more input then never ends, and the run fails.
Collected RunDemux(const std::vector<std::string>& chunks, uint32_t max = 0xFFFFFFFF, bool registerStr = true,
                   bool eof = true) {
  QuantumRegistry reg;
  if (registerStr)
    RegisterQuantumClasses<QtBytes, QtStr>(reg);
  else
    RegisterQuantumClasses<QtBytes>(reg);
  Collected got;
  StrellCtlST ctl;
  Harness* h = new Harness(
      [max](Harness& self) {
        TestDemux* d = new TestDemux(max);
        StrellLinks links;
        links.Add(&self.bytesOut, &d->m_bytesIn);
        links.Add(&self.eofOut, &d->m_eofIn);
        links.Add(&d->bytesOut, &self.bytesIn);
        links.Add(&d->strOut, &self.strIn);
        links.Add(&d->m_eofOut, &self.eofIn);
        self.Child(u"demux", d, links);
      },
      got);
  for (const std::string& c : chunks) h->feed.push_back(RefPtr<Quantum>(MakeBytes(c).Get()));
  if (eof) h->feed.push_back(RefPtr<Quantum>(new QtEof));
  ctl.AddComponent(OwnPtr<StrellComponent>(h), u"root");
  ctl.Run();
  return got;
}

std::vector<std::string> OneByteEach(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.push_back(std::string(1, c));
  return v;
}

std::string Be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string StrFrame(const char16_t* s) { return Frame(RefPtr<Quantum>(new QtStr(SeqPtr<WCHAR>(s)))); }
std::string BytesFrame(const std::string& s) { return Frame(RefPtr<Quantum>(MakeBytes(s).Get())); }

}  // namespace

TEST(StrellDeMultiplexer, FramesArriveWholeAndInOrderHoweverTheyAreCut) {
  const std::string stream = BytesFrame("abc") + StrFrame(u"hello") + BytesFrame("") + StrFrame(u"x");
  const std::vector<std::string> want = {"B:abc", "S:hello", "B:", "S:x", "EOF"};
  // One byte per QtBytes, everything in one QtBytes, and cuts inside the
  // size field, the type name and the body.
  for (const std::vector<std::string>& chunks :
       {OneByteEach(stream), std::vector<std::string>{stream},
        std::vector<std::string>{stream.substr(0, 2), stream.substr(2, 9), stream.substr(11, 13), stream.substr(24)}}) {
    Collected got = RunDemux(chunks);
    EXPECT_EQ(got.items, want);
    EXPECT_TRUE(got.errors.empty()) << ErrorText(got.errors.front());
  }
}

TEST(StrellDeMultiplexer, FrameOfATypeWithoutPortIsSkipped) {
  const std::string stream = Frame(RefPtr<Quantum>(new QtTrigger)) + BytesFrame("next");
  Collected got = RunDemux({stream});
  EXPECT_EQ(got.items, (std::vector<std::string>{"B:next", "EOF"}));
  EXPECT_TRUE(got.errors.empty());
}

TEST(StrellDeMultiplexer, EndOfStreamInsideAFrameIsPrematureEod) {
  const std::string whole = BytesFrame("abc");
  Collected got = RunDemux({whole + whole.substr(0, 10)});
  EXPECT_EQ(got.items, (std::vector<std::string>{"B:abc"}));  // no clean end
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0]->m_cls, ErrCls::Strell);
  EXPECT_EQ(got.errors[0]->m_code, 3u);  // PrematureEod
  EXPECT_EQ(ErrorText(got.errors[0]), "StrellDeMultiplexer: End of stream inside a packet: 10 bytes received of 22");
}

TEST(StrellDeMultiplexer, BrokenFramesEndTheComponent) {
  struct Case {
    std::string stream;
    bool registerStr;
    std::string text;
  } cases[] = {
      {Be32(3) + "xxxx", true,
       "StrellDeMultiplexer: Error decoding packet size in DecodeWord32()\n- StrellDeMultiplexer: Premature end of "
       "packet"},
      // The type name runs past the frame's end.
      {Be32(10) + Be32(7) + "QtBytes", true,
       "StrellDeMultiplexer: Error decoding quantum ID in DecodeString()\n- StrellDeMultiplexer: Premature end of "
       "packet"},
      // The body runs past the frame's end (the next frame's bytes are there).
      {Be32(19) + Be32(7) + "QtBytes" + Be32(3) + "abc", true,
       "StrellDeMultiplexer: Error decoding quantum in Quantum::Decode()\n- StrellDeMultiplexer: Premature end of "
       "packet"},
      {StrFrame(u"s"), false, "StrellDeMultiplexer: Unregistered quantum type in Quantum::Decode()"},
  };
  for (const Case& c : cases) {
    Collected got = RunDemux({c.stream}, 0xFFFFFFFF, c.registerStr);
    ASSERT_EQ(got.errors.size(), 1u) << c.text;
    EXPECT_EQ(ErrorText(got.errors[0]), c.text);
    EXPECT_TRUE(got.items.empty());
  }
}

TEST(StrellDeMultiplexer, FrameSizeLimit) {
  const std::string f = BytesFrame("abc");  // 22 bytes
  Collected ok = RunDemux({f}, 22);
  EXPECT_EQ(ok.items, (std::vector<std::string>{"B:abc", "EOF"}));
  Collected big = RunDemux({f}, 21);
  ASSERT_EQ(big.errors.size(), 1u);
  EXPECT_EQ(ErrorText(big.errors[0]).substr(0, 54), "StrellDeMultiplexer: Packet size 22 exceeds maximum 21");
  EXPECT_EQ(ErrorText(big.errors[0]).find("Possible text"), std::string::npos);

  // The refusal comes from the size field alone, before any of the frame's
  // bytes are gathered: four bytes that announce 4 GiB, on a stream that
  // stays open, end the component at once.
  Collected early = RunDemux({"\xFF\xFF\xFF\xF0"}, 0x10000, true, false);
  ASSERT_EQ(early.errors.size(), 1u);
  EXPECT_EQ(ErrorText(early.errors[0]).substr(0, 62),
            "StrellDeMultiplexer: Packet size 4294967280 exceeds maximum 65");

  // A stray text line: its first 20 bytes are printable, then a zero byte.
  const std::string text = "SSH-2.0-OpenSSH_9.2p";
  Collected stray = RunDemux({text + std::string(1, '\0') + "tail"}, 0x10000);
  ASSERT_EQ(stray.errors.size(), 1u);
  const std::string msg = ErrorText(stray.errors[0]);
  EXPECT_EQ(msg.substr(0, msg.find('\r')),
            "StrellDeMultiplexer: Packet size 1397966893 exceeds maximum 65536. Possible text message: \"" + text +
                "\"");
  EXPECT_NE(msg.find("\r\n"), std::string::npos);  // the hex dump follows
  EXPECT_TRUE(stray.items.empty());
}
