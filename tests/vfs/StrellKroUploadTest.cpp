// Upload tracking through a real controller: a driver component sends the
// providers' notices to "kroUpload" and collects the upload notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellDrivenClock.h"
#include "platform/Heap.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/StrellKroUpload.h"

using namespace vfstest;

namespace {

struct Seen {
  std::vector<std::string>
      uploads;  // "<kind> <mount> <root> <path> r<removed> c<created> s<resized> <bytes> e<endedBy>"
  std::vector<std::string> errors;
};

class Driver : public StrellComponent {
 public:
  using Body = std::function<void(Driver&)>;

  Driver(StrellKroUpload* tracker, Seen& seen, Body body)
      : seen(seen),
        outTransfer(this),
        outRename(this),
        outRemove(this),
        inUpload(this),
        errIn(this),
        m_tracker(tracker),
        m_body(std::move(body)) {}

  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&outTransfer, &m_tracker->m_inNotifyTransfer);
    links.Add(&outRename, &m_tracker->m_inNotifyRename);
    links.Add(&outRemove, &m_tracker->m_inNotifyRemove);
    links.Add(&m_tracker->m_outUpload, &inUpload);
    links.Add(&m_tracker->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_tracker), u"kroUpload", links, ComponentRole::Dependent);
  }

  void Run() override {
    try {
      m_body(*this);
    } catch (WaitAbandoned&) {
    }
  }

  StrellCtlST& Ctl() { return *GetController(); }

  void Transfer(uint32_t idx, const char16_t* path, uint64_t bytes, bool created = false) {
    RefPtr<QtKroNotifyTransfer> n(new QtKroNotifyTransfer);
    n->m_handlerIdx = idx;
    n->m_nativePath = Str(path);
    n->m_bytesWritten = bytes;
    n->m_createdNewFile = created;
    n->m_endedBy = KroEndedBy::Client;
    PutQuantum(outTransfer, n);
  }
  void Rename(uint32_t from, const char16_t* oldPath, uint32_t to, const char16_t* newPath) {
    PutQuantum(outRename, RefPtr<QtKroNotifyRename>(new QtKroNotifyRename(from, to, Str(oldPath), Str(newPath))));
  }
  void Remove(uint32_t idx, const char16_t* path) {
    PutQuantum(outRemove, RefPtr<QtKroNotifyRemove>(new QtKroNotifyRemove(idx, Str(path))));
  }
  // No more notices: the tracker flushes what it holds and ends.
  void EndInput() {
    Ctl().RemoveOutPort(&outTransfer);
    Ctl().RemoveOutPort(&outRename);
    Ctl().RemoveOutPort(&outRemove);
  }
  // Takes one notification or error; false once the tracker is gone.
  bool Next() {
    InPort* ins[] = {&inUpload, &errIn};
    RefPtr<Quantum> q = NextOrEnd(Ctl(), ins, 2, &errIn);
    if (!q) return false;
    if (QtKroUpload* u = q.DynCast<QtKroUpload>()) {
      auto s = [](const RefPtrConst<QtStr>& v) { return v ? N(v->AsSeq()) : std::string("null"); };
      seen.uploads.push_back(std::to_string(static_cast<int>(u->m_provider)) + " " + s(u->m_mountPath) + " " +
                             s(u->m_rootPath) + " " + s(u->m_nativePath) + " r" + std::to_string(u->m_removed) + " c" +
                             std::to_string(u->m_createdNewFile) + " s" + std::to_string(u->m_resizedFile) + " " +
                             std::to_string(u->m_bytesWritten) + " e" + std::to_string(static_cast<int>(u->m_endedBy)));
    } else if (QtError* e = q.DynCast<QtError>()) {
      seen.errors.push_back(N(e->m_desc->AsSeq()));
    }
    return true;
  }
  void Drain() {
    while (Next()) {
    }
  }

  Seen& seen;
  AutoOutPort<QtKroNotifyTransfer> outTransfer;
  AutoOutPort<QtKroNotifyRename> outRename;
  AutoOutPort<QtKroNotifyRemove> outRemove;
  AutoInPort<QtKroUpload> inUpload;
  AutoInPort<QtError> errIn;

 private:
  StrellKroUpload* m_tracker;
  Body m_body;
};

// Every run drives its own clock (or the test's): time passes only while
// nothing can run, so no stall of a loaded machine lets a window close
// between two notices the driver sends one after the other.
Seen RunTracker(StrellKroUpload* tracker, Driver::Body body) {
  std::optional<StrellDrivenClock> clock;
  if (!StrellDrivenClock::Current()) clock.emplace();
  Seen seen;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(tracker, seen, std::move(body))), u"kroRoot");
  ctl.Run();
  return seen;
}

// A plug-in module's own comparison: ASCII letters without regard to case.
int NoCase(const WCHAR* a, const WCHAR* b) {
  return CompareSeq(SeqPtr<WCHAR>(a), SeqPtr<WCHAR>(b), SeqCmpAsciiNoCase);
}

// Four mounts as the root registers them: 0 a local mount and 1 a remote
// mount (no callbacks), 2 a plug-in mount whose prepare callback is the
// test's, 3 a plug-in mount whose module compares without regard to case.
StrellKroUpload* Tracker(StrellKroUpload::PrepareFn prepare = nullptr, uint64_t holdMs = 15000) {
  StrellKroUpload* t = new StrellKroUpload(holdMs);
  t->AddHandler(KroProvider::StrellKroWinProvider, Str(u"/win"), Str(u"C:\\w"), nullptr, nullptr, nullptr);
  t->AddHandler(KroProvider::StrellKroSftpProvider, Str(u"/sftp"), Str(u"/r"), nullptr, nullptr, nullptr);
  t->AddHandler(KroProvider::DllProvider, Str(u"/dll"), Str(u""), Str(u"store.dll"), nullptr, prepare);
  t->AddHandler(KroProvider::DllProvider, Str(u"/nc"), Str(u""), Str(u"nocase.dll"), NoCase, nullptr);
  return t;
}

}  // namespace

namespace {

// Lets time pass inside the driver (on the driven clock: at once, once
// nothing else can run).
void Pause(Driver& d, uint64_t ms) {
  d.Ctl().AddTimerIn(ms, TimerType::Hard);
  d.Ctl().WaitInPort(nullptr, 0);
}

// One driven clock at a time: a second one would leave its tick to some
// readers and the first's to others.
TEST(StrellDrivenClock, OneAtATime) {
  {
    StrellDrivenClock clock(100);
    EXPECT_ANY_THROW({ StrellDrivenClock second(200); });
    EXPECT_EQ(StrellDrivenClock::Current(), &clock);
  }
  EXPECT_EQ(StrellDrivenClock::Current(), nullptr);
  StrellDrivenClock again(300);
  EXPECT_EQ(StrellDrivenClock::Current(), &again);
}

TEST(StrellKroUpload, RenameWithinTheWindowGivesOneNoticeWithTheNewName) {
  // Held for 300 ms of a clock the test drives: the rename right after the
  // upload is folded in, the notice leaves at the deadline while input is
  // still open, and a rename after that changes nothing.
  StrellDrivenClock clock;
  const uint64_t start = clock.Now();
  uint64_t left = 0;
  Seen seen = RunTracker(Tracker(nullptr, 300), [&](Driver& d) {
    d.Transfer(0, u"C:\\w\\up.part", 10, true);
    d.Rename(0, u"C:\\w\\up.part", 0, u"C:\\w\\up.txt");
    d.Next();
    left = clock.Now() - start;
    d.Rename(0, u"C:\\w\\up.txt", 0, u"C:\\w\\late.txt");
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads, (std::vector<std::string>{"1 /win C:\\w C:\\w\\up.txt r0 c1 s0 10 e1"}));
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(left, 300u);
}

TEST(StrellKroUpload, EndOfInputFlushesInArrivalOrder) {
  Seen seen = RunTracker(Tracker(), [](Driver& d) {
    d.Transfer(1, u"/r/a", 1);
    d.Transfer(0, u"C:\\w\\b", 2);
    d.Transfer(1, u"/r/c", 3);
    d.Remove(1, u"/r/c");
    d.Rename(1, u"/r/A", 1, u"/r/x");             // exact comparison on a remote mount: no match
    d.Rename(0, u"C:\\w\\none", 0, u"C:\\w\\y");  // nothing pending under that name
    d.Remove(0, u"C:\\w\\none");
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads,
            (std::vector<std::string>{"2 /sftp /r /r/a r0 c0 s0 1 e1", "1 /win C:\\w C:\\w\\b r0 c0 s0 2 e1",
                                      "2 /sftp /r /r/c r1 c0 s0 3 e1"}));
}

TEST(StrellKroUpload, LaterUploadOfTheSameNameIsTheOneRenamed) {
  Seen seen = RunTracker(Tracker(), [](Driver& d) {
    d.Transfer(1, u"/r/f", 1);
    Pause(d, 20);
    d.Transfer(1, u"/r/f", 2);
    d.Rename(1, u"/r/f", 1, u"/r/g");
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads, (std::vector<std::string>{"2 /sftp /r /r/f r0 c0 s0 1 e1", "2 /sftp /r /r/g r0 c0 s0 2 e1"}));
}

TEST(StrellKroUpload, FreedSlotsAreReusedWhileOthersArePending) {
  // a and b leave at their deadline while c and d are still held: e and f
  // take the freed slots, and every notice still leaves once, renamed where
  // it was renamed, in arrival order. The clock is the test's.
  StrellDrivenClock clock;
  const uint64_t start = clock.Now();
  uint64_t left = 0;
  Seen seen = RunTracker(Tracker(nullptr, 400), [&](Driver& d) {
    d.Transfer(0, u"C:\\w\\a", 1);
    d.Transfer(0, u"C:\\w\\b", 2);
    Pause(d, 200);
    d.Transfer(0, u"C:\\w\\c", 3);
    d.Transfer(0, u"C:\\w\\d", 4);
    d.Next();
    d.Next();
    left = clock.Now() - start;
    d.Transfer(0, u"C:\\w\\e", 5);
    d.Transfer(0, u"C:\\w\\f", 6);
    d.Rename(0, u"C:\\w\\c", 0, u"C:\\w\\c2");
    d.Rename(0, u"C:\\w\\e", 0, u"C:\\w\\e2");
    d.Rename(0, u"C:\\w\\f", 1, u"/r/f");
    d.Transfer(0, u"C:\\w\\g", 7);
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads,
            (std::vector<std::string>{"1 /win C:\\w C:\\w\\a r0 c0 s0 1 e1", "1 /win C:\\w C:\\w\\b r0 c0 s0 2 e1",
                                      "1 /win C:\\w C:\\w\\c2 r0 c0 s0 3 e1", "1 /win C:\\w C:\\w\\d r0 c0 s0 4 e1",
                                      "1 /win C:\\w C:\\w\\e2 r0 c0 s0 5 e1", "2 /sftp /r /r/f r0 c0 s0 6 e1",
                                      "1 /win C:\\w C:\\w\\g r0 c0 s0 7 e1"}));
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(left, 400u);
}

// Prepare callbacks of the plug-in mount.
const WCHAR* PrepareToHeap(const WCHAR* path) {
  const WCHAR prefix[] = u"D:\\";
  const uint64_t n = WideStrLen(path), p = 3;
  WCHAR* out = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, (n + p + 1) * sizeof(WCHAR)));
  std::memcpy(out, prefix, p * sizeof(WCHAR));
  std::memcpy(out + p, path, (n + 1) * sizeof(WCHAR));
  return out;
}
const WCHAR* PrepareSame(const WCHAR* path) { return path; }
const WCHAR* PrepareNull(const WCHAR*) { return nullptr; }
const WCHAR* Prepare87(const WCHAR*) { return reinterpret_cast<const WCHAR*>(uintptr_t(87)); }

TEST(StrellKroUpload, MoveToAnotherMountTakesItsIdentityAndCallback) {
  Seen seen = RunTracker(Tracker(PrepareToHeap), [](Driver& d) {
    d.Transfer(0, u"C:\\w\\a", 5);
    d.Rename(0, u"C:\\w\\a", 2, u"moved");
    d.Transfer(0, u"C:\\w\\b", 6);
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads,
            (std::vector<std::string>{"0 /dll  D:\\moved r0 c0 s0 5 e1", "1 /win C:\\w C:\\w\\b r0 c0 s0 6 e1"}));
}

TEST(StrellKroUpload, PrepareCallbackResults) {
  struct Case {
    StrellKroUpload::PrepareFn fn;
    const char* upload;
    const char* error;
  } cases[] = {
      {PrepareSame, "0 /dll  p r0 c0 s0 1 e1", nullptr},
      {PrepareNull, nullptr, "StrellKroUpload: store.dll.PrepareKroNativePath() has failed"},
      {Prepare87, nullptr, "StrellKroUpload: store.dll.PrepareKroNativePath() has failed by returning 0x57"},
  };
  for (const Case& c : cases) {
    Seen seen = RunTracker(Tracker(c.fn), [](Driver& d) {
      d.Transfer(2, u"p", 1);
      d.EndInput();
      d.Drain();
    });
    if (c.upload) {
      EXPECT_EQ(seen.uploads, std::vector<std::string>{c.upload});
      EXPECT_TRUE(seen.errors.empty());
    } else {
      EXPECT_TRUE(seen.uploads.empty());
      EXPECT_EQ(seen.errors, std::vector<std::string>{c.error});
    }
  }
}

// Names differ when their code units differ, as on the file system: "A"
// and "a" are two files, and a removal or rename of one never touches the
// other's notice. A plug-in module's comparison still decides for its
// mount.
TEST(StrellKroUpload, CaseDistinctNamesAreDistinctFiles) {
  Seen seen = RunTracker(Tracker(), [](Driver& d) {
    d.Transfer(0, u"C:\\w\\A", 1);
    Pause(d, 20);
    d.Transfer(0, u"C:\\w\\a", 2);
    d.Remove(0, u"C:\\w\\A");
    d.Transfer(0, u"C:\\w\\B", 3);
    Pause(d, 20);
    d.Transfer(0, u"C:\\w\\b", 4);
    d.Rename(0, u"C:\\w\\B", 0, u"C:\\w\\B2");
    d.Transfer(1, u"/r/c", 5);
    Pause(d, 20);
    d.Transfer(1, u"/r/C", 6);
    d.Remove(1, u"/r/c");
    d.Rename(1, u"/r/C", 1, u"/r/C2");
    d.Transfer(3, u"n", 7);
    d.Remove(3, u"N");
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads,
            (std::vector<std::string>{"1 /win C:\\w C:\\w\\A r1 c0 s0 1 e1", "1 /win C:\\w C:\\w\\a r0 c0 s0 2 e1",
                                      "1 /win C:\\w C:\\w\\B2 r0 c0 s0 3 e1", "1 /win C:\\w C:\\w\\b r0 c0 s0 4 e1",
                                      "2 /sftp /r /r/c r1 c0 s0 5 e1", "2 /sftp /r /r/C2 r0 c0 s0 6 e1",
                                      "0 /nc  n r1 c0 s0 7 e1"}));
}

// A folder's rename carries the notices of what was uploaded beneath it,
// at any depth; names that only begin with the folder's name, or differ
// from it in case, stay. On a remote or plug-in mount only "/" separates
// folders: "d\x" is a file beside the folder "d".
TEST(StrellKroUpload, FolderRenameMovesTheNoticesBeneathIt) {
  Seen seen = RunTracker(Tracker(), [](Driver& d) {
    d.Transfer(0, u"C:\\w\\d\\x", 1);
    d.Transfer(0, u"C:\\w\\d\\sub\\y", 2);
    d.Transfer(0, u"C:\\w\\d2\\z", 3);
    d.Transfer(0, u"C:\\w\\D\\q", 4);
    d.Rename(0, u"C:\\w\\d", 0, u"C:\\w\\e");
    d.Remove(0, u"C:\\w\\e\\sub\\y");
    d.Transfer(1, u"/r/d/x", 5);
    d.Transfer(1, u"/r/d\\x", 6);
    d.Rename(1, u"/r/d", 1, u"/r/e");
    d.Transfer(2, u"/p/d/x", 7);
    d.Transfer(2, u"/p/d\\x", 8);
    d.Rename(2, u"/p/d", 2, u"/p/e");
    d.EndInput();
    d.Drain();
  });
  EXPECT_EQ(seen.uploads,
            (std::vector<std::string>{"1 /win C:\\w C:\\w\\e\\x r0 c0 s0 1 e1",
                                      "1 /win C:\\w C:\\w\\e\\sub\\y r1 c0 s0 2 e1",
                                      "1 /win C:\\w C:\\w\\d2\\z r0 c0 s0 3 e1", "1 /win C:\\w C:\\w\\D\\q r0 c0 s0 4 e1",
                                      "2 /sftp /r /r/e/x r0 c0 s0 5 e1", "2 /sftp /r /r/d\\x r0 c0 s0 6 e1",
                                      "0 /dll  /p/e/x r0 c0 s0 7 e1", "0 /dll  /p/d\\x r0 c0 s0 8 e1"}));
}

// Thousands pending at once, pairs of names that differ only in case:
// each removal and rename reaches its own file's notice, and after a move to
// another mount the notice is found there by its new name and no longer
// under its old one.
TEST(StrellKroUpload, ManyPendingEachNoticeFoundByItsOwnName) {
  constexpr int kFiles = 3000;
  auto name = [](const char* f, int i) {
    std::string n = f + std::to_string(i);
    return std::u16string(n.begin(), n.end());
  };
  Seen seen = RunTracker(Tracker(), [&](Driver& d) {
    for (int i = 0; i < kFiles; ++i) {
      d.Transfer(0, name("C:\\w\\f", i).c_str(), static_cast<uint64_t>(2 * i));
      d.Transfer(0, name("C:\\w\\F", i).c_str(), static_cast<uint64_t>(2 * i + 1));
    }
    for (int i = 0; i < kFiles; ++i) {
      if (i % 3 == 0) d.Remove(0, name("C:\\w\\F", i).c_str());
      if (i % 3 == 1) d.Rename(0, name("C:\\w\\f", i).c_str(), 0, name("C:\\w\\g", i).c_str());
      if (i % 3 == 2) d.Rename(0, name("C:\\w\\F", i).c_str(), 1, name("/r/F", i).c_str());
    }
    for (int i = 2; i < kFiles; i += 3) {
      d.Remove(1, name("/r/F", i).c_str());
      d.Remove(0, name("C:\\w\\F", i).c_str());  // gone from this mount
    }
    d.EndInput();
    d.Drain();
  });
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    const std::string lower = i % 3 == 1 ? "C:\\w\\g" : "C:\\w\\f";
    want.push_back("1 /win C:\\w " + lower + n + " r0 c0 s0 " + std::to_string(2 * i) + " e1");
    const std::string upper = i % 3 == 2 ? "2 /sftp /r /r/F" + n + " r1" : "1 /win C:\\w C:\\w\\F" + n +
                                                                              (i % 3 == 0 ? " r1" : " r0");
    want.push_back(upper + " c0 s0 " + std::to_string(2 * i + 1) + " e1");
  }
  ASSERT_EQ(seen.uploads.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(seen.uploads[i], want[i]) << "notice " << i;
  EXPECT_TRUE(seen.errors.empty());
}

}  // namespace
