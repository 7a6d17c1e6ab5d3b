// Result texts, statuses, handles, transfer and listing statistics, and the
// settings-tree helpers.
#include <gtest/gtest.h>

#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRename.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/FsResult.h"
#include "vfs/KroHandles.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"
#include "vfs/TransferStats.h"

using namespace vfstest;

namespace {

// Codes 32 and 99 have no text, so the table has gaps: DescribeFsResult answers null for them and
// its caller has to check, while ResultMessage(99) puts the general sentence in place of the null.
TEST(FsResult, TextsAndFallback) {
  EXPECT_EQ(U(DescribeFsResult(2)), u"The file does not exist.");
  EXPECT_EQ(U(DescribeFsResult(100)), u"The requested path type does not match.");
  EXPECT_EQ(U(DescribeFsResult(31)),
            u"The requested operation could not be completed because the specifed byte range lock has not been "
            u"granted.");
  EXPECT_EQ(DescribeFsResult(32), nullptr);
  EXPECT_EQ(DescribeFsResult(99), nullptr);
  EXPECT_EQ(U(ResultMessage(99)), u"The requested operation could not be completed successfully.");
}

TEST(KroStatus, FromCodeAndWithText) {
  // Success carries a message and a language tag that exist but are empty, so both can be
  // dereferenced here without a null check.
  RefPtr<QtKroStatus> ok = KroStatusFromCode(0);
  EXPECT_EQ(ok->m_statusCode, KroStatusCode::Ok);
  EXPECT_TRUE(ok->m_errorMessage->empty());
  EXPECT_TRUE(ok->m_languageTag->empty());

  RefPtr<QtKroStatus> two = KroStatusFromCode(2);
  EXPECT_EQ(U(two->m_errorMessage->AsSeq()), u"The file does not exist.");
  EXPECT_EQ(U(two->m_languageTag->AsSeq()), u"en");

  // An unknown code keeps its number and takes the general message.
  RefPtr<QtKroStatus> odd = KroStatusFromCode(55);
  EXPECT_EQ(static_cast<uint32_t>(odd->m_statusCode), 55u);
  EXPECT_EQ(U(odd->m_errorMessage->AsSeq()), u"The requested operation could not be completed successfully.");

  // The tag follows the text: no text gives an empty tag, text without a tag gives "en", and a tag
  // passed in is kept as it is.
  EXPECT_TRUE(KroStatusWithText(4, SeqPtr<WCHAR>())->m_languageTag->empty());
  EXPECT_EQ(U(KroStatusWithText(4, u"x")->m_languageTag->AsSeq()), u"en");
  EXPECT_EQ(U(KroStatusWithText(4, u"x", Str(u"de"))->m_languageTag->AsSeq()), u"de");

  EXPECT_EQ(KroDirAttrs()->m_type, KroType::Directory);
  // Compared for equality, so Size must be the sole valid flag; the directory type is filled in
  // without adding another flag.
  EXPECT_EQ(KroDirAttrs()->m_validAttrFlags, KroAttrFlag::Size);
}

struct HandleOwner : KroHandles {};

TEST(KroHandles, CounterInHandleForm) {
  HandleOwner h;
  EXPECT_EQ(Hex(h.NewHandle()->GetData()), "01");
  EXPECT_EQ(Hex(h.NewHandle()->GetData()), "02");
  EXPECT_EQ(Hex(h.NewHandle()->GetData()), "03");
  // Three handles are taken above and this loop takes 252 more, 255 in all. The next number is
  // 256, the first to need two bytes, and it reads "0001" because the lowest byte comes first.
  for (int i = 4; i < 256; ++i) h.NewHandle();
  EXPECT_EQ(Hex(h.NewHandle()->GetData()), "0001");

  // Handles as bytes and the numbers they stand for. The empty handle is 0; {0x01, 0x00} is
  // refused because its trailing zero byte would be a second spelling of 1; nine bytes are refused
  // because they do not fit in 64 bits.
  struct Case {
    std::vector<unsigned char> bytes;
    bool ok;
    uint64_t n;
  } cases[] = {
      {{}, true, 0},
      {{0x01}, true, 1},
      {{0x00, 0x01}, true, 256},
      {{0x01, 0x00}, false, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8}, true, 0x0807060504030201ull},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},
  };
  for (const Case& c : cases) {
    // No case expects 77, so a decoder that reports success without writing its result fails the
    // comparison below.
    uint64_t n = 77;
    EXPECT_EQ(NumberFromHandle(SeqPtr<unsigned char>(c.bytes.data(), c.bytes.size()), n), c.ok)
        << Hex({c.bytes.data(), c.bytes.size()});
    if (c.ok) {
      EXPECT_EQ(n, c.n);
      datavect<unsigned char> back;
      HandleFromNumber(n, back);
      // Encoding the number again must give the very same bytes. This holds only while each number
      // has a single accepted form, which is why the trailing zero is refused.
      EXPECT_EQ(Hex({back.p_, back.size()}), Hex({c.bytes.data(), c.bytes.size()}));
    }
  }
}

RefPtr<QtKroRequest> Req(KroRequestType t, QuantumS* content) {
  // The raw content pointer is wrapped in a RefPtr here, so callers can pass a fresh object
  // straight from new.
  return RefPtr<QtKroRequest>(new QtKroRequest(1, t, RefPtr<QuantumS>(content), nullptr, nullptr, false));
}

TEST(KroRequestHelpers, PathsAndHandles) {
  // The kind is set to a value that a link must not leave behind, so the change to Any shows that
  // the call wrote it.
  KroPathKind kind = KroPathKind::Directory;
  RefPtr<QtKroRequest> link = Req(KroRequestType::Link, new QtKroLink(Str(u"/new"), Str(u"/old"), true, {}));
  KroRequestPaths p = ExtractRequestPaths(link.GetRef(), kind);
  ASSERT_EQ(p.count, 2u);
  // For a link the new path comes first and the existing one second.
  EXPECT_EQ(U(p.At(0)->AsSeq()), u"/new");
  EXPECT_EQ(kind, KroPathKind::Any);

  kind = KroPathKind::Directory;
  RefPtr<QtKroRequest> open = Req(KroRequestType::Open, new QtKroOpen(Str(u"/f"), 0, 0, nullptr));
  EXPECT_EQ(ExtractRequestPaths(open.GetRef(), kind).count, 1u);
  EXPECT_EQ(kind, KroPathKind::File);

  // A native path by handle names a handle and no path; the kind stays.
  RefPtr<QtBytes> h(new QtBytes);
  h->GetWritable().push_back(7);
  RefPtr<QtKroRequest> byHandle =
      Req(KroRequestType::NativePath, new QtKroNativePath(KroNativePath::FromHandle, h, Str(u"/ignored")));
  kind = KroPathKind::Directory;
  EXPECT_EQ(ExtractRequestPaths(byHandle.GetRef(), kind).count, 0u);
  EXPECT_EQ(kind, KroPathKind::Directory);
  EXPECT_EQ(ExtractRequestHandles(byHandle.GetRef()).count, 1u);

  RefPtr<QtKroDataCopy> dc(new QtKroDataCopy);
  dc->m_readHandle = h;
  dc->m_writeHandle = new QtBytes;
  // The request is a temporary that ends with this statement; dc stays alive and still holds both
  // handles for the checks below. The read handle comes first.
  KroRequestHandles hs = ExtractRequestHandles(Req(KroRequestType::DataCopy, dc.Get()).GetRef());
  ASSERT_EQ(hs.count, 2u);
  EXPECT_EQ(hs.At(0), h.Get());
  EXPECT_EQ(MakeRequestBatch(RefPtrConst<QtKroRequest>(open))->Size(), 1u);
}

// --- statistics -------------------------------------------------------------------

std::string Slots(const TransferStats::Counters& c) {
  // Renders the used slots in slot order, so a test also sees which slot a range landed in. Length
  // 0 marks an unused slot, and the all-ones offset is shown as "eof".
  std::string s;
  for (const TransferStats::Range& r : c.ranges) {
    if (r.length == 0) continue;
    if (!s.empty()) s += " ";
    s += "{" + (r.offset == ~uint64_t(0) ? std::string("eof") : std::to_string(r.offset)) + "," +
         std::to_string(r.length) + "}";
  }
  return s;
}

TEST(TransferStats, RangesMergeAndGiveWay) {
  {
    TransferStats::Counters c;
    // Ranges that merely touch are merged too: 0-100, 100-200 and 200-300 become one slot of 300
    // bytes.
    for (uint64_t off : {0, 100, 200}) TransferStats::AddRange(c, off, 100);
    EXPECT_EQ(Slots(c), "{0,300}");
    EXPECT_EQ(c.count, 3u);
    EXPECT_EQ(c.totalBytes, 300u);
    EXPECT_EQ(c.maxLength, 100u);
    EXPECT_EQ(c.maxLengthCount, 3u);
    TransferStats::AddRange(c, 10, 10);  // inside: nothing grows
    EXPECT_EQ(Slots(c), "{0,300}");
  }
  {
    // A range that bridges two slots widens both, and they fold into one.
    TransferStats::Counters c;
    TransferStats::AddRange(c, 0, 100);
    TransferStats::AddRange(c, 105, 10);
    // The slots hold 0-100 and 105-115, with a gap of five bytes. The new range 90-110 overlaps
    // both, so they grow to 0-110 and 90-115 and join as 0-115.
    TransferStats::AddRange(c, 90, 20);
    EXPECT_EQ(Slots(c), "{0,115}");
  }
  {
    // Nine disjoint ranges: the ninth takes the smallest slot's place, the
    // tenth the next smallest.
    TransferStats::Counters c;
    // The offsets lie a million apart, so nothing merges. Lengths 10 to 80 fill slots 0 to 7, then
    // 90 replaces the 10 in slot 0.
    for (uint64_t i = 1; i <= 9; ++i) TransferStats::AddRange(c, i * 1000000, i * 10);
    EXPECT_EQ(c.ranges[0].length, 90u);
    // The smallest slot is now the 20 in slot 1. It gives way even though the newcomer is only 5
    // long, so a recent range is kept over a larger old one, while the largest, 90, survives.
    TransferStats::AddRange(c, 50000000, 5);
    EXPECT_EQ(c.ranges[1].length, 5u);
    EXPECT_EQ(TransferStats::LargestRange(c).length, 90u);
  }
  {
    // Appends collect in one slot.
    TransferStats::Counters c;
    // The all-ones offset means "append" and is no real position: adding a length to it would
    // wrap, so only the lengths are summed, 4096 + 100 = 4196.
    TransferStats::AddRange(c, ~uint64_t(0), 4096);
    TransferStats::AddRange(c, ~uint64_t(0), 100);
    EXPECT_EQ(Slots(c), "{eof,4196}");
  }
  {
    TransferStats s;
    // An empty transfer still counts as an event, but adds no bytes and takes no slot.
    TransferStats::AddRange(s.m_read, 0, 0);
    EXPECT_EQ(s.m_read.count, 1u);
    EXPECT_EQ(s.m_read.totalBytes, 0u);
    EXPECT_EQ(Slots(s.m_read), "");
    EXPECT_EQ(s.GetEventCount(), 1u);
    // At the 32-bit maximum both the event count and the range count stay there instead of
    // wrapping to 0.
    s.m_read.count = 0xFFFFFFFFu;
    s.m_createdNewFile = true;
    EXPECT_EQ(s.GetEventCount(), 0xFFFFFFFFu);
    TransferStats::AddRange(s.m_read, 0, 1);
    EXPECT_EQ(s.m_read.count, 0xFFFFFFFFu);
  }
}

TEST(TransferStats, ClockAndListing) {
  TransferStats s;
  EXPECT_LT(s.ElapsedMs(), 60000u);
  s.m_startTime += 10ull * 1000 * 1000 * 10000;  // a start in the future: the clock went back
  // A negative difference is reported as 0, not as a huge unsigned duration.
  EXPECT_EQ(s.ElapsedMs(), 0u);

  DirListStats d;
  // 0xFFFFFFF0 + 0x20 would wrap to 0x10, so the sum is held at the maximum. The call counts as
  // one directory read however many entries it adds.
  d.entriesCount = 0xFFFFFFF0u;
  d.AddEntries(0x20);
  EXPECT_EQ(d.entriesCount, 0xFFFFFFFFu);
  EXPECT_EQ(d.readDirCount, 1u);
}

// --- settings -----------------------------------------------------------------------

RefPtr<QtNameValueTree> Node(const char16_t* name, const char16_t* value,
                             std::initializer_list<RefPtr<QtNameValueTree>> children = {}, bool childList = true) {
  RefPtr<QtVectS<QtNameValueTree>> nested;
  // With childList false the nested list stays null, which differs from an empty list; lookups
  // have to cope with both.
  if (childList) {
    nested = new QtVectS<QtNameValueTree>;
    for (const RefPtr<QtNameValueTree>& c : children) nested->Add(RefPtrConst<QtNameValueTree>(c));
  }
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(name), value ? Str(value) : nullptr, nested));
}

TEST(SettingsTree, LookupsAreExact) {
  RefPtr<QtNameValueTree> t =
      Node(u"Provider", u"StrellKroWin", {Node(u"MountPath", u"/a"), Node(u"Dir", u"1"), Node(u"Dir", u"2")});
  EXPECT_EQ(U(SettingsTree::GetValue(t.GetRef(), u"MountPath")->AsSeq()), u"/a");
  EXPECT_FALSE(SettingsTree::GetValue(t.GetRef(), u"mountpath"));
  EXPECT_EQ(SettingsTree::FindChildren(t.GetRef(), u"Dir")->Size(), 2u);
  // No match gives an empty list, not null, whereas FindChild below answers null, even for a node
  // that has no list at all.
  EXPECT_EQ(SettingsTree::FindChildren(t.GetRef(), u"None")->Size(), 0u);
  EXPECT_EQ(SettingsTree::FindChild(Node(u"x", nullptr, {}, false).GetRef(), u"Dir"), nullptr);

  // The copy gets its own list and a new MountPath node, so the original keeps "/a". The other
  // children are shared, so writing to one through the copy would change the original too.
  RefPtr<QtNameValueTree> c = SettingsTree::CopyWithValue(t.GetRef(), u"MountPath", Str(u"/b"));
  EXPECT_EQ(U(SettingsTree::GetValue(c.GetRef(), u"MountPath")->AsSeq()), u"/b");
  EXPECT_EQ(U(SettingsTree::GetValue(t.GetRef(), u"MountPath")->AsSeq()), u"/a");
  EXPECT_EQ(c->m_nested->At(1), t->m_nested->At(1));  // shared, not copied
  // An absent name is not added: the copy still has three children.
  RefPtr<QtNameValueTree> same = SettingsTree::CopyWithValue(t.GetRef(), u"Absent", Str(u"/b"));
  EXPECT_EQ(same->m_nested->Size(), 3u);
}

TEST(SettingsTree, WordsAndLists) {
  EXPECT_TRUE(IsTrueSettingWord(u"ENABLED"));
  EXPECT_TRUE(IsFalseSettingWord(u"ignore"));
  // "on" is neither a true nor a false word, so a caller cannot take "not true" to mean false.
  EXPECT_FALSE(IsTrueSettingWord(u"on"));
  EXPECT_FALSE(IsFalseSettingWord(u"on"));
  EXPECT_FALSE(IsTrueSettingWord(u"Yes "));

  ncwstring matched;
  // Case is ignored and the empty item between the commas is skipped; the matches come back in the
  // spelling of the first list.
  EXPECT_EQ(CountListedWords(u"AllowAltStreams,,allowaltstreams,Other", u"AllowAltStreams", &matched), 2u);
  EXPECT_EQ(U(matched.AsSeq()), u"AllowAltStreams,allowaltstreams");
  // "read" matches "Read", but " write" keeps its leading blank and matches nothing.
  EXPECT_EQ(CountListedWords(u"read, write", u"Read,Write"), 1u);  // no blanks are trimmed
}

TEST(SettingsTree, NameFilters) {
  RefPtrConst<QtStr> xStar = Str(u"x*"), txt = Str(u"*.txt"), txtDoc = Str(u"*.txt/*.DOC"), tmp = Str(u"*.tmp"),
                     none = Str(u"");
  struct Case {
    const char16_t* path;
    const QtStr* white;
    const QtStr* black;
    // True means the name is refused, which is what MatchNameFilter returns. A null filter does
    // not apply, and the blacklist wins: x.txt passes "*.txt" but is refused by "x*".
    bool refused;
  } cases[] = {
      {u"/d/file.txt", txt.Get(), nullptr, false},
      {u"/d/file.doc", txt.Get(), nullptr, true},
      {u"/d/file.doc", txtDoc.Get(), nullptr, false},
      {u"/d/a.tmp", nullptr, tmp.Get(), true},
      {u"/d/a.txt", nullptr, tmp.Get(), false},
      {u"/d/a.tmp/", nullptr, tmp.Get(), true},  // the component before the slash
      {u"a.tmp", nullptr, tmp.Get(), true},
      {u"/", none.Get(), tmp.Get(), false},  // no last component
      {u"/d/x", none.Get(), nullptr, true},  // an empty whitelist refuses all
      {u"/d/x.txt", txt.Get(), xStar.Get(), true},
      {u"/d/x.txt", nullptr, nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchNameFilter(SeqPtr<WCHAR>(c.path), c.white, c.black), c.refused) << N(SeqPtr<WCHAR>(c.path));
}

}  // namespace
