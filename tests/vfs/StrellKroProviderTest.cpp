// The provider base and dispatcher, driven through a real controller: the
// driver of ProviderDriver.h plays the root and a scripted provider on the
// real base classes answers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroStat.h"
#include "tests/vfs/ProviderDriver.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/StrellKroProvider_Dispatcher.h"

using namespace vfstest;

namespace {

// --- the scripted provider ---------------------------------------------------------------

class ScriptProvider : public StrellKroProvider_Dispatcher {
 public:
  // Called for every request a handler receives; the default answers with
  // status 0.
  using Script =
      std::function<void(ScriptProvider&, const RefPtrConst<QtKroRequest>&, const QtVect<QtKroRequest>&, uint64_t&)>;

  // What the provider did; owned by the test, since the controller deletes
  // the provider when it ends.
  struct State {
    // HandleInit hands this back to the base, so a test that wants a refusal must set it to false
    // before RunDriver starts.
    bool initResult = true;
    bool initCalled = false;
    bool destroyCalled = false;
    std::string settings;  // as read, at HandleInit
    // Records pointer identity, not mere emptiness. An empty root held in a string object of its
    // own would leave this false.
    bool sharesEmptyRoot = false;
    std::vector<std::string> handled;  // handler names in call order
  };

  // Keeps a reference to the state, so the State has to be declared before RunDriver and outlive
  // it. A null script means each request that reaches a handler is answered with status 0.
  ScriptProvider(State& state, Script script = nullptr) : state(state), script(std::move(script)) {}

  State& state;
  Script script;

  RefPtrConst<QtStr> GetModuleName() const override {
    // Built once and shared by all instances. The same text turns up as moduleName and as the
    // Provider setting in the expected log records.
    static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroTest"));
    return name;
  }

  // The settings as the base read them.
  std::string Settings() const {
    // Null and empty text stay distinguishable: an absent blacklist prints fb=null, while a
    // whitelist given as "" prints dw= with nothing after it.
    auto s = [](const RefPtrConst<QtStr>& v) { return v ? N(v->AsSeq()) : std::string("null"); };
    // The tests compare this text verbatim, so field order, spacing and the 0/1 form of the flags
    // must stay in step with the expected strings in InitReadsTheMountSettings.
    return "mount=" + s(m_mountPath) + " root=" + s(m_rootPath) + " unlimited=" + std::to_string(m_unlimitedAccess) +
           " create=" + std::to_string(m_createRoot) + " max=" + std::to_string(m_maxPathLength) +
           " delete=" + std::to_string(m_deleteIncompleteUploads) + " fb=" + s(m_fileBlacklist) +
           " dw=" + s(m_dirWhitelist) + " idx=" + std::to_string(m_handlerIdx);
  }

 protected:
  bool HandleInit(const QtKroInit&) override {
    state.initCalled = true;
    // Taken here because the provider may already be deleted when the test makes its checks; only
    // the copy in State survives the run.
    state.settings = Settings();
    state.sharesEmptyRoot = m_rootPath.Get() == SharedEmptyText().Get();
    return state.initResult;
  }
  void HandleDestroy() override { state.destroyCalled = true; }

  // The name is recorded before the script runs, so a request whose script throws still counts as
  // handled. A script replaces the default answer entirely and must send the status itself or
  // throw.
  void Serve(const char* name, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>& b, uint64_t& i) {
    state.handled.push_back(name);
    if (script)
      script(*this, r, b, i);
    else
      SendStatus(r.GetRef(), 0);
  }
  // For handlers that get no batch. The script sees an empty batch and index 0, and whatever it
  // does to that index is dropped with the local, so only reads and writes can take over later
  // requests.
  void Serve(const char* name, const RefPtrConst<QtKroRequest>& r) {
    QtVect<QtKroRequest> none;
    uint64_t i = 0;
    Serve(name, r, none, i);
  }

// Turns the handler's own name into the string stored in State::handled, which keeps the override
// and the recorded name from drifting apart.
#define KRO_SCRIPT_HANDLER(Name) \
  void Name(const RefPtrConst<QtKroRequest>& r) override { Serve(#Name, r); }
  KRO_SCRIPT_HANDLER(HandleOpen)
  KRO_SCRIPT_HANDLER(HandleClose)
  KRO_SCRIPT_HANDLER(HandleStat)
  KRO_SCRIPT_HANDLER(HandleSetStat)
  KRO_SCRIPT_HANDLER(HandleOpenDir)
  KRO_SCRIPT_HANDLER(HandleReadDir)
  KRO_SCRIPT_HANDLER(HandleRemove)
  KRO_SCRIPT_HANDLER(HandleMkDir)
  KRO_SCRIPT_HANDLER(HandleRmDir)
  KRO_SCRIPT_HANDLER(HandleRealPath)
  KRO_SCRIPT_HANDLER(HandleRename)
  KRO_SCRIPT_HANDLER(HandleReadLink)
  KRO_SCRIPT_HANDLER(HandleLink)
  KRO_SCRIPT_HANDLER(HandleBlock)
  KRO_SCRIPT_HANDLER(HandleUnblock)
  KRO_SCRIPT_HANDLER(HandleTextSeek)
  KRO_SCRIPT_HANDLER(HandleCheckFile)
  KRO_SCRIPT_HANDLER(HandleSpaceAvail)
  KRO_SCRIPT_HANDLER(HandleFileCopy)
  KRO_SCRIPT_HANDLER(HandleDataCopy)
  KRO_SCRIPT_HANDLER(HandleNativePath)
  KRO_SCRIPT_HANDLER(HandleFSync)
  KRO_SCRIPT_HANDLER(HandleStatvfs)
#undef KRO_SCRIPT_HANDLER
  void HandleRead(const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>& b, uint64_t& i) override {
    // Passes on the base's own batch and index by reference, so a change the script makes to the
    // index reaches the dispatcher.
    Serve("HandleRead", r, b, i);
  }
  void HandleWrite(const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>& b, uint64_t& i) override {
    Serve("HandleWrite", r, b, i);
  }
};

}  // namespace

namespace {

// The two numbers appear in HandlerLogCarriesEveryField as desiredAccess=Read and
// openFlags=OpenExisting; changing them changes that expected record.
QtKroOpen* Open(const char16_t* path) { return new QtKroOpen(Str(path), 1, 2, nullptr); }
QtKroRead* Read(uint64_t off) { return new QtKroRead(new QtBytes, off, 100); }

// Runs one mount after another through init and end of input, comparing what the base parsed.
// Flags ignore case ("YES", "True"). Numbers take their leading digits: "300abc" gives 300, "x1"
// gives 0, and 99999999999 is capped at 4294967295, the value also seen when the key is absent.
TEST(StrellKroProvider, InitReadsTheMountSettings) {
  struct Case {
    std::initializer_list<std::pair<const char16_t*, const char16_t*>> kv;
    const char* settings;
  } cases[] = {
      {{{u"MountPath", u"/data"}},
       "mount=/data root= unlimited=0 create=0 max=4294967295 delete=0 fb=null dw=null idx=3"},
      {{{u"MountPath", u"/data"},
        {u"RootPath", u"C:\\x"},
        {u"UnlimitedAccess", u"No"},
        {u"CreateRoot", u"YES"},
        {u"MaxPathLength", u"300abc"},
        {u"FileBlacklist", u"*.tmp"},
        {u"DirWhitelist", u""},
        {u"DeleteIncompleteUploads", u"True"}},
       "mount=/data root=C:\\x unlimited=0 create=1 max=300 delete=1 fb=*.tmp dw= idx=3"},
      // Unlimited access reads no root path; a key in another case is not the key.
      {{{u"MountPath", u"/m"},
        {u"UnlimitedAccess", u"Yes"},
        {u"RootPath", u"C:\\x"},
        {u"maxpathlength", u"5"},
        {u"MaxPathLength", u"x1"}},
       "mount=/m root= unlimited=1 create=0 max=0 delete=0 fb=null dw=null idx=3"},
      {{{u"MountPath", u"/m"}, {u"RootPath", u""}, {u"MaxPathLength", u"99999999999"}},
       "mount=/m root= unlimited=0 create=0 max=4294967295 delete=0 fb=null dw=null idx=3"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so flags set by an earlier mount cannot satisfy the checks of a
    // later one.
    ScriptProvider::State st;
    Seen seen = RunDriver(new ScriptProvider(st), [&](Driver& d) {
      d.Init(Tree(c.kv));
      d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
      d.Drain();
    });
    EXPECT_TRUE(st.initCalled);
    EXPECT_TRUE(st.destroyCalled);
    EXPECT_EQ(st.settings, c.settings);
    // The identity check applies only to an empty root. "root= " with the space directly after the
    // equals sign occurs just then; for "root=C:\x unlimited=0" the search fails and the second
    // half makes the check pass.
    EXPECT_TRUE(st.sharesEmptyRoot || st.settings.find("root= ") == std::string::npos);
    // A clean start and end produce no log, response or error at all.
    EXPECT_EQ(seen.Join(), "");
  }
}

// Without a mount path the base gives up before HandleInit, so HandleDestroy, its counterpart, is
// not called either.
TEST(StrellKroProvider, MissingMountPathLogsOnceAndFailsWaitingRequests) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    // The password is there to show that the logged settings carry only its length: "pw" becomes
    // <2 characters>.
    d.Init(Tree({{u"RootPath", u"C:\\x"}, {u"Password", u"pw"}}));
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a"))});
    d.Drain();
  });
  EXPECT_FALSE(st.initCalled);
  EXPECT_FALSE(st.destroyCalled);
  // Stops the test here if no record arrived, since the next check indexes the first one.
  ASSERT_GE(seen.logs.size(), 1u);
  EXPECT_EQ(RenderEncoded(seen.logs[0]->m_data->GetData()),
            "[kro]/0x08; moduleName=StrellKroTest; mountPath=; rootPath=C:\\x; code#11200; "
            "desc=Module could not be initialized.; [parameters]; "
            "settings=Provider=StrellKroTest\n  RootPath=C:\\x\n  Password=<2 characters>/0x04; "
            "[result]; type=Exception; message=MountPath parameter is missing.");
  // The request that was waiting is still answered.
  EXPECT_EQ(seen.Join(), "log 11200 | log 20200 | resp 1 101 4");
}

TEST(StrellKroProvider, FirstQuantumNotInitEndsSilently) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    // End of input goes out ahead of the init quantum. The init that follows is no longer acted
    // on, and no error is reported.
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Init(MountTree());
    d.Drain();
  });
  EXPECT_FALSE(st.initCalled);
  EXPECT_FALSE(st.destroyCalled);
  EXPECT_EQ(seen.Join(), "");
}

// A refused init is reported as an error, unlike a missing mount path, which is logged.
// HandleDestroy is skipped because initialisation never succeeded.
TEST(StrellKroProvider, HandleInitFalseEndsWithError) {
  ScriptProvider::State st;
  st.initResult = false;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    d.Init(MountTree());
    d.Drain();
  });
  EXPECT_FALSE(st.destroyCalled);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0]->m_cls, ErrCls::Kro);
  EXPECT_EQ(seen.errors[0]->m_code, 0xFFFFFFFFu);
  EXPECT_EQ(seen.Join(), "error StrellKroProvider: HandleInit() returned false");
}

TEST(StrellKroProvider, ThrownStatusBecomesTheResponseAndTheBatchGoesOn) {
  ScriptProvider::State st;
  auto script = [](ScriptProvider& p, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t&) {
    // Throwing a status object is a way of answering: the base sends it as the response and moves
    // on to request 3. Any other exception ends the provider, as
    // ProviderEndingMidBatchAnswersEveryRequest shows with a runtime_error.
    if (r->m_id == 2) throw RefPtrConst<QtKroStatus>(KroStatusWithText(17, u"locked"));
    p.SendStatus(r.GetRef(), 0);
  };
  Seen seen = RunDriver(new ScriptProvider(st, script), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a")), d.Request(2, KroRequestType::Open, Open(u"/b")),
            d.Request(3, KroRequestType::Open, Open(u"/c")), d.Request(4, KroRequestType::Open, Open(u"/d"))});
    // Waits for all four answers before end of input is sent, so the batch is finished while the
    // input is still open.
    d.Take(4);
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Drain();
  });
  EXPECT_EQ(seen.Join(), "resp 1 101 0 | resp 2 101 17 | resp 3 101 0 | resp 4 101 0");
  // The text of the thrown status has to arrive along with its code 17.
  EXPECT_EQ(N(seen.responses[1]->m_content.DynCast<QtKroStatus>()->m_errorMessage->AsSeq()), "locked");
  EXPECT_TRUE(st.destroyCalled);
}

TEST(StrellKroProvider, UnsupportedRequestLogsThenAnswersStatus8) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    d.Init(MountTree());
    RefPtr<QtKroRequest> r = d.Request(7, KroRequestType::Stat, new QtKroStat(Str(u"/x"), 0, true));
    // Overwrites the type with a value that has no name, leaving the Stat content in place. The
    // record therefore prints requestType#20, whereas the named but unhandled HomeDir prints by
    // name.
    r->m_type = static_cast<KroRequestType>(20);
    // The log record must take this mark over from the request, which is checked on the first
    // record below.
    r->m_internal = true;
    d.Send({r, d.Request(8, KroRequestType::HomeDir, nullptr)});
    // Two requests yield four items, a log and then a response for each.
    d.Take(4);
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Drain();
  });
  EXPECT_EQ(seen.Join(), "log 10200 | resp 7 101 8 | log 10200 | resp 8 101 8");
  EXPECT_TRUE(seen.logs[0]->m_internal);
  EXPECT_EQ(RenderEncoded(seen.logs[0]->m_data->GetData(), true),
            "[parameters]; requestType#20; statusCode=OpUnsupported; [result]; type=Exception; "
            "message=Unsupported request received.");
  // The first 34 characters are exactly "[parameters]; requestType=HomeDir;", so the comparison
  // ends right after the type.
  EXPECT_EQ(RenderEncoded(seen.logs[1]->m_data->GetData(), true).substr(0, 34), "[parameters]; requestType=HomeDir;");
  EXPECT_EQ(N(seen.responses[0]->m_content.DynCast<QtKroStatus>()->m_errorMessage->AsSeq()),
            "The requested operation is not supported.");
  EXPECT_TRUE(st.handled.empty());
}

TEST(StrellKroProvider, HandlerMayAnswerTheFollowingRequests) {
  // A read joins the read after it: three requests, three answers.
  ScriptProvider::State st;
  auto script = [](ScriptProvider& p, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>& b, uint64_t& i) {
    p.SendStatus(r.GetRef(), 0);
    // Answers the next request and moves the index onto it. With three requests, i goes from 0 to
    // 1, request 2 gets status 1, and the dispatcher carries on with request 3. The size test
    // keeps a read at the end of the batch from reaching past it.
    if (r->m_type == KroRequestType::Read && i + 1 < b.Size()) p.SendStatus(*b.At(++i), 1);
  };
  Seen seen = RunDriver(new ScriptProvider(st, script), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Read, Read(0)), d.Request(2, KroRequestType::Read, Read(100)),
            d.Request(3, KroRequestType::Open, Open(u"/a"))});
    d.Take(3);
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Drain();
  });
  EXPECT_EQ(seen.Join(), "resp 1 101 0 | resp 2 101 1 | resp 3 101 0");
  // Request 2 was answered inside the first call, so HandleRead is recorded once.
  EXPECT_EQ(st.handled, (std::vector<std::string>{"HandleRead", "HandleOpen"}));
}

TEST(StrellKroProvider, IndexMovedBackIsAnEnsureFailure) {
  ScriptProvider::State st;
  auto script = [](ScriptProvider& p, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t& i) {
    p.SendStatus(r.GetRef(), 0);
    // Request 2 has index 1 and has just been answered. Moving the index back to 0 would lead to
    // requests being served twice, so the base checks for it and ends the provider with an error.
    if (i == 1) i = 0;
  };
  Seen seen = RunDriver(new ScriptProvider(st, script), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Read, Read(0)), d.Request(2, KroRequestType::Read, Read(1)),
            d.Request(3, KroRequestType::Open, Open(u"/c"))});
    d.Drain();
  });
  EXPECT_TRUE(st.destroyCalled);
  // Request 3 never reached its handler: it is still answered, with its log.
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_NE(N(seen.errors[0]->m_desc->AsSeq()).find("reqIndex > reqIndexOrig"), std::string::npos);
  // The five are the answers to requests 1 and 2, the log and answer for request 3, and the error.
  EXPECT_EQ(seen.events.size(), 5u);
  EXPECT_EQ(seen.events[2], "log 20200");
  EXPECT_EQ(seen.events[3], "resp 3 101 4");
  EXPECT_EQ(seen.events[0], "resp 1 101 0");
}

TEST(StrellKroProvider, ProviderEndingMidBatchAnswersEveryRequest) {
  // The handler of request 2 fails hard: the provider ends with an error,
  // but requests 2 and 3 and the batch still waiting get a failure record
  // and status 4 each; nothing is left unanswered.
  ScriptProvider::State st;
  auto script = [](ScriptProvider& p, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t&) {
    // This is not a status object, so it ends the provider instead of becoming the response.
    if (r->m_id == 2) throw std::runtime_error("disk on fire");
    p.SendStatus(r.GetRef(), 0);
  };
  Seen seen = RunDriver(new ScriptProvider(st, script), [](Driver& d) {
    d.Init(MountTree());
    // Request 3 is built with a trailing false and gets its failure response without a log record
    // before it; requests 2 and 4 get both.
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a")),
            d.Request(2, KroRequestType::Rename, new QtKroRename(Str(u"/o"), Str(u"/n"), 0, {})),
            d.Request(3, KroRequestType::Open, Open(u"/c"), false)});
    // A second batch, still queued when the provider fails. Its request must be answered as well,
    // and before the final error is reported.
    d.Send({d.Request(4, KroRequestType::Open, Open(u"/d"))});
    d.Drain();
  });
  EXPECT_TRUE(st.destroyCalled);
  EXPECT_EQ(seen.Join(),
            "resp 1 101 0 | log 32200 | resp 2 101 4 | resp 3 101 4 | log 20200 | resp 4 101 4 | "
            "error Exception in component: disk on fire");
  // The failure record still lists the request's own parameters, here both rename paths. Rename
  // flags of 0 print as an empty list.
  EXPECT_EQ(RenderEncoded(seen.logs[0]->m_data->GetData(), true),
            "[parameters]; oldPath=/o; newPath=/n; renFlags=; statusCode=OpUnsuccessful; [result]; type=Exception; "
            "message=The provider ended before it answered the request.");
}

TEST(StrellKroProvider, CloseOrderLeavesTheWaitingBatchUnservedButAnswered) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a"))});
    // Makes sure the first batch has been served before the second batch and the close order are
    // queued, so it is clear which one the close order overtakes.
    d.Take(1);
    d.Send({d.Request(2, KroRequestType::Open, Open(u"/b"))});
    d.PutQuantum(d.outClose, RefPtr<QtEof>(new QtEof));
    d.Drain();
  });
  EXPECT_TRUE(st.destroyCalled);
  // Only request 1 reached a handler; request 2 was answered by the shutdown path with status 4.
  EXPECT_EQ(st.handled.size(), 1u);
  EXPECT_EQ(seen.Join(), "resp 1 101 0 | log 20200 | resp 2 101 4");
}

// The close order is queued last, behind init and a batch, yet it wins over both: HandleInit is
// not called, and the waiting request is logged and answered with status 4.
TEST(StrellKroProvider, CloseWaitingAtInitEndsAtOnce) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a"))});
    d.PutQuantum(d.outClose, RefPtr<QtEof>(new QtEof));
    d.Drain();
  });
  EXPECT_FALSE(st.initCalled);
  EXPECT_FALSE(st.destroyCalled);
  EXPECT_EQ(seen.Join(), "log 20200 | resp 1 101 4");
}

TEST(StrellKroProvider, LosingEveryInputClosesWithDestroy) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a"))});
    d.Take(1);
    // Removing all four ports leaves the provider with nothing to wait for. It treats this as an
    // orderly end, so HandleDestroy runs and no error appears.
    for (OutPort* o : std::initializer_list<OutPort*>{&d.outInit, &d.outBatch, &d.outKroEof, &d.outClose})
      d.Ctl().RemoveOutPort(o);
    d.Drain();
  });
  EXPECT_TRUE(st.destroyCalled);
  EXPECT_EQ(seen.Join(), "resp 1 101 0");
}

// End of input lets queued work finish, where a close order in the same position would leave the
// request unserved with status 4.
TEST(StrellKroProvider, BatchBeforeEndOfInputIsServed) {
  ScriptProvider::State st;
  Seen seen = RunDriver(new ScriptProvider(st), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Open, Open(u"/a"))});
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Drain();
  });
  EXPECT_EQ(seen.Join(), "resp 1 101 0");
  EXPECT_TRUE(st.destroyCalled);
}

// Every field setter of the operation log, sent by a handler through the
// request's log port and read back from the encoded record.
TEST(StrellKroProvider, HandlerLogCarriesEveryField) {
  ScriptProvider::State st;
  auto script = [](ScriptProvider& p, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t&) {
    OwnPtr<KroLog> log = KroLog::ForRequestSuccess(p, ExtractRequestPaths(r.GetRef()), r.GetRef(), 17);
    // Fields added from here on go into the record's [handler] section and leave the request's own
    // [parameters] untouched. That is why path appears twice, as /f from the request and /p from
    // the handler.
    log->AddHandler()
        .AddModuleName(u"StrellKroWin")
        .AddMountPath(u"/data")
        .AddPath(u"/p")
        .AddOldPath(u"/o")
        .AddNewPath(u"/n")
        .AddDirectoryType(u"Junction")
        .AddOverwrite(false)
        .AddAttrs(0x21)
        .AddAttrsReturned(0x8000)
        .AddDesiredAccess(0x10002)
        .AddOpenFlags(0x403)
        .AddRenFlags(0x6)
        .AddResultError(WinApiError(u"MoveFileExW", 183))
        .AddResultText(u"two\nlines");
    // The log goes out before the status, and the expected event order depends on it.
    p.SendLog(r.GetRef(), *log);
    p.SendStatus(r.GetRef(), 0);
  };
  Seen seen = RunDriver(new ScriptProvider(st, script), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(5, KroRequestType::Open, Open(u"/f"))});
    d.Take(2);
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Drain();
  });
  ASSERT_EQ(seen.Join(), "log 20000 | resp 5 101 0");
  const std::string text = RenderEncoded(seen.logs[0]->m_data->GetData());
  // Compares only up to the first [result], because the system's message text for the Windows
  // error follows there. Flag values print as names: desiredAccess 0x10002 reads Write,Delete and
  // openFlags 0x403 reads OpenOrCreate,NoFollow.
  EXPECT_EQ(text.substr(0, text.find("[result]")),
            "[kro]/0x08; moduleName=StrellKroTest; mountPath=/data; rootPath=; code#20000; desc=File opened.; "
            "[parameters]; path=/f; openFlags=OpenExisting; desiredAccess=Read; [handler]; "
            "moduleName=StrellKroWin; mountPath=/data; path=/p; oldPath=/o; newPath=/n; directoryType=Junction; "
            "overwrite?0; attrs=Size,ModifyTime; attrsReturned=CTime; desiredAccess=Write,Delete; "
            "openFlags=OpenOrCreate,NoFollow; renFlags=Atomic,Native; ");
  // Stops at "message=" so the test does not depend on the wording Windows gives for error 183.
  EXPECT_NE(text.find("[result]; type=WinApi; operation=MoveFileExW; code#183; message="), std::string::npos);
  // Each result gets a section of its own, and the line break inside the text is kept.
  EXPECT_NE(text.find("[result]; type=Exception; message=two\nlines/0x04"), std::string::npos);
}

TEST(StrellKroProvider, NotifyTransferOnlyForChangedFiles) {
  ScriptProvider::State st;
  auto script = [](ScriptProvider& p, const RefPtrConst<QtKroRequest>& r, const QtVect<QtKroRequest>&, uint64_t&) {
    TransferStats untouched;
    // Only a read range is recorded, so nothing in the file changed and this call must produce no
    // notice.
    TransferStats::AddRange(untouched.m_read, 0, 10);
    p.NotifyTransfer(Str(u"C:\\r"), untouched, KroEndedBy::Client);
    TransferStats written;
    // One range starting at 0 with 42 bytes, which is the count the notice reports.
    TransferStats::AddRange(written.m_write, 0, 42);
    p.NotifyTransfer(Str(u"C:\\w"), written, KroEndedBy::Cleanup);
    TransferStats created;
    // Creating a file counts as a change even when nothing is written, so this notice goes out
    // with 0 bytes.
    created.m_createdNewFile = true;
    p.NotifyTransfer(Str(u"C:\\c"), created, KroEndedBy::Client);
    p.SendStatus(r.GetRef(), 0);
  };
  Seen seen = RunDriver(new ScriptProvider(st, script), [](Driver& d) {
    d.Init(MountTree());
    d.Send({d.Request(1, KroRequestType::Close, new QtKroClose(new QtBytes))});
    // Two notices and the response; the call for the unchanged file adds nothing to wait for.
    d.Take(3);
    d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
    d.Drain();
  });
  EXPECT_EQ(seen.Join(), "notify C:\\w 42 | notify C:\\c 0 | resp 1 101 0");
}

}  // namespace
