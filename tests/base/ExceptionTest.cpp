// The exception hierarchy and the ensure checks.
#include "base/WException.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <regex>

#include "NcTestUtil.h"
#include "base/Ensure.h"
#include "base/OpCxMove.h"
#include "platform/Process.h"

TEST(Ensure, ThrowReportLayout) {
  unsigned line = 0;
  std::string report = EnsureReport([&] {
    // The + 1 stands for the next line, so the check has to stay directly below this one.
    line = __LINE__ + 1;
    KRO_ENSURE(1 + 1 == 3, "Test::Function");
  });
  // "Ensure check failed in module '<path>', version 1.0, PID n, TID n,
  //  function 'F', line L:\n<condition>" then the call-stack section.
  std::regex layout(
      "^Ensure check failed in module '([^']+)', version " KRO_VERSION_TEXT
      ", PID ([0-9]+), TID ([0-9]+), function 'Test::Function', line ([0-9]+):\n1 \\+ 1 == 3"
      "(\nCall stack:\n[\\s\\S]+)?$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(report, m, layout)) << report;
  // The module path in the report is that of the test program itself.
  EXPECT_NE(m[1].str().find("test_base"), std::string::npos);
  EXPECT_EQ(m[2].str(), std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(m[3].str(), std::to_string(GetCurrentThreadId()));
  EXPECT_EQ(m[4].str(), std::to_string(line));
}

TEST(Ensure, ThrowIsCaughtAsFamilies) {
  try {
    EnsureThrow("cond", "f", 1);
  } catch (const EnsureFailed& e) {
    EXPECT_NE(std::string(e.what()).find(":\ncond"), std::string::npos);
  }
  EXPECT_THROW(EnsureThrow("c", "f", 1), WException);
  EXPECT_THROW(EnsureThrow("c", "f", 1), std::exception);
  // KRO_ENSURE_TEXT reports the text it is given, not the expression it tested, which here would
  // read "false".
  EXPECT_ENSURE(KRO_ENSURE_TEXT(false, "i<s_", "X::Y"), "i<s_", "X::Y");
}

// The direct call and the macro must end the process the same way. Only the low byte of 0x8805
// survives as exit status, which is 5.
TEST(EnsureDeath, AbortEndsTheProcessWithExitCode8805) {
  EXPECT_EXIT(EnsureAbort("refs > 0", "RefCountable::Release", 42),
              ::testing::ExitedWithCode(0x8805 & 0xFF), "");
  EXPECT_EXIT(KRO_ENSURE_ABORT(false, "Test::Abort"), ::testing::ExitedWithCode(0x8805 & 0xFF), "");
}

// The pattern ^$ matches only empty output, so a single character on standard error fails the
// test.
TEST(EnsureDeath, AbortWritesNothingToStandardHandles) {
  // The report goes to syslog; the death test's captured stderr stays empty.
  EXPECT_EXIT(EnsureAbort("x", "y", 1), ::testing::ExitedWithCode(5), "^$");
}

TEST(WException, WhatConvertsTheDescription) {
  // The description is UTF-16 and what() is UTF-8: U+00FC becomes the two bytes C3 BC, and U+00DF
  // becomes C3 9F.
  WStrException e(ncwstring(u"gr\u00FC\u00DF"));
  EXPECT_STREQ(e.what(), "gr\xC3\xBC\xC3\x9F");
  // Compares the pointers, not the characters: a second call has to return the same buffer.
  EXPECT_EQ(e.what(), e.what());  // built once
  // Half of a surrogate pair has no UTF-8 form, so U+FFFD (EF BF BD) takes its place. The literals
  // are split because b is a hex digit and would otherwise be read as part of the escape.
  WStrException lone(ncwstring(u"a\xD800" u"b"));
  EXPECT_STREQ(lone.what(), "a\xEF\xBF\xBD" "b");  // replaced, no failure
  WStrException empty(ncwstring(u""));
  EXPECT_STREQ(empty.what(), "");
  WLitException lit(u"literal");
  EXPECT_STREQ(lit.what(), "literal");
  LitInvalidArgument arg(u"bad argument");
  try {
    // Thrown as the concrete type and caught by its base, which is how callers tell bad input from
    // other failures.
    throw arg;
  } catch (const InvalidInput& e) {
    EXPECT_EQ(U8(e.GetDescription()), "bad argument");
  }
}

TEST(WException, SystemErrorDescriptions) {
  WinApiError e(u"CreateFile()", 5);
  EXPECT_EQ(U8(e.GetDescription()), "CreateFile() failed: Windows error 5: Access is denied.");
  EXPECT_EQ(e.GetErrCls(), 2u);
  EXPECT_EQ(e.GetCode(), 5u);
  EXPECT_EQ(U8(e.GetErrorMessage()), "Access is denied.");
  // Without an operation the description starts at the error label, with no "failed:" in front.
  WinApiError noOp(2);
  EXPECT_EQ(U8(noOp.GetDescription()), "Windows error 2: The system cannot find the file specified.");
  // NTSTATUS is a signed 32-bit type, so 0xC0000008 is negative and widens to 0xFFFFFFFFC0000008.
  // The description still shows 8 digits.
  NtStatusError nt(u"NtQueryObject()", static_cast<NTSTATUS>(0xC0000008));
  EXPECT_EQ(nt.GetCode(), 0xFFFFFFFFC0000008ull);
  EXPECT_EQ(nt.GetErrCls(), 15u);
  EXPECT_EQ(U8(nt.GetDescription()), "NtQueryObject() failed: Windows status 0xC0000008: The handle is invalid.");
  SystemError other(7u, u"Op()", 0xFFFFFFFF80004005ull);  // any other class formats as 16
  EXPECT_EQ(U8(other.GetDescription()), "Op() failed: COM error 0x80004005: Unspecified failure.");
  SystemError ext(2u, u"Op()", 5);
  // The extended info goes behind the finished error text and does not replace any of it.
  ext.SetExtendedInfo(u"more");
  EXPECT_EQ(U8(ext.GetDescription()), "Op() failed: Windows error 5: Access is denied. Extended info: more");
  // Copies keep the texts.
  WinApiError copy(e);
  EXPECT_EQ(U8(copy.GetDescription()), U8(e.GetDescription()));
}

TEST(WException, OpExDescription) {
  OpCx cx;
  cx.Add(u"M");
  // The messages begin on a line of their own, so a line break is added after the text. The next
  // case already ends with one and must not get a second.
  OpEx e(u"Failed to initialize random generator, call stack:", cx);
  EXPECT_EQ(U8(e.GetDescription()), "Failed to initialize random generator, call stack:\n- M");
  OpEx nl(u"Text\n", cx);
  EXPECT_EQ(U8(nl.GetDescription()), "Text\n- M");
  OpCx none;
  // With no messages to list, the text stays as it is, without a trailing line break.
  OpEx alone(u"Text", none);
  EXPECT_EQ(U8(alone.GetDescription()), "Text");
  OpCx two;
  two.Add(u"a");
  two.Add(u"b");
  // The first argument goes before each message, the second only between two of them.
  EXPECT_EQ(U8(two.Join(u"* ", u"|")), "* a|* b");
}

TEST(WException, CodecErrorsListMessagesThenFrames) {
  OpCx cx;
  cx.Add(u"Invalid value");
  CallStack outer(u"QtKroAce::Encode()", nullptr);
  // Each frame points to the one that encloses it, and nullptr ends the chain. The description
  // walks it from the inside out, after the messages, and adds the number only for a frame that
  // has one.
  CallStackWithNr inner(u"Error encoding m_type in QtKroAce::Encode()", &outer, 3);
  EncodeErr e(cx, &inner);
  EXPECT_EQ(U8(e.GetDescription()),
            "- Invalid value\n- Error encoding m_type in QtKroAce::Encode() / nr: 3\n- QtKroAce::Encode()");
  DecodeErr d(cx, &outer);
  EXPECT_EQ(U8(d.GetDescription()), "- Invalid value\n- QtKroAce::Encode()");
  // A decode error is also an InvalidDataFormat, and its description must survive the copy made by
  // the throw.
  try {
    throw d;
  } catch (const InvalidDataFormat& x) {
    EXPECT_EQ(U8(x.GetDescription()), "- Invalid value\n- QtKroAce::Encode()");
  }
}

TEST(WException, OpCxFailureStopsAdding) {
  OpCx cx;
  cx.Add(u"one");
  {
    NcAllocFailScope fail;
    // The message is lost and the collector marked as failed. The mark outlasts the shortage:
    // "three" is ignored although memory is available again.
    cx.Add(u"two");
  }
  EXPECT_TRUE(cx.alloc_fail());
  cx.Add(u"three");
  EXPECT_EQ(cx.MessageCount(), 1u);
  // A failed collector joins to nothing, even though it still counts one message.
  EXPECT_EQ(cx.Join(u"- ", u"\n").size(), 0u);
}

// Taking the messages over gives what copying them gives, into an empty
// collector and after messages of its own, and leaves the source empty; a
// failed collector on either side behaves as with copying.
TEST(WException, OpCxMoveAllMatchesAddAll) {
  auto text = [](OpCx& cx) {
    const basic_ncstring<WCHAR> j = cx.Join(u"- ", u"|");
    return std::string(j.data(), j.data() + j.size());
  };
  auto filled = [](std::initializer_list<const char16_t*> texts) {
    OpCx cx;
    for (const char16_t* t : texts) cx.Add(t);
    return cx;
  };
  // Runs with an empty target and with one that already holds a message, since the moved messages
  // must land behind its own. Copying with AddAll gives the expected text for both.
  for (bool ownFirst : {false, true}) {
    OpCx copied = ownFirst ? filled({u"own"}) : OpCx();
    OpCx moved = ownFirst ? filled({u"own"}) : OpCx();
    OpCx source = filled({u"a", u"b", u"c"});
    copied.AddAll(source);
    MoveAllMessages(moved, source);
    EXPECT_EQ(text(moved), text(copied));
    EXPECT_EQ(text(moved), ownFirst ? "- own|- a|- b|- c" : "- a|- b|- c");
    EXPECT_EQ(moved.MessageCount(), ownFirst ? 4u : 3u);
    EXPECT_EQ(source.MessageCount(), 0u);
    // The target must still accept messages after it has taken over those of another collector.
    moved.Add(u"after");
    EXPECT_EQ(moved.MessageCount(), ownFirst ? 5u : 4u);
  }
  OpCx failed = filled({u"x"});
  {
    NcAllocFailScope fail;
    // Leaves a collector that holds "x" and is marked as failed, used first as target and then as
    // source.
    failed.Add(u"y");
  }
  OpCx target = filled({u"t"});
  OpCx source = filled({u"s"});
  MoveAllMessages(failed, source);
  EXPECT_EQ(failed.MessageCount(), 1u);
  // A failed target takes nothing, so the source keeps its message and nothing is lost.
  EXPECT_EQ(source.MessageCount(), 1u);
  // A failed source still hands over what it collected before the failure, here "x".
  MoveAllMessages(target, failed);
  EXPECT_EQ(text(target), "- t|- x");
}

// ErrClsText carries the enumeration's name in front, ErrClsName does not. 0 and 17 are not listed
// and give an empty name.
TEST(WException, ErrClsTexts) {
  EXPECT_EQ(std::u16string(ErrClsText(ErrCls::Strell)), u"ErrCls.Strell");
  EXPECT_EQ(std::u16string(ErrClsText(16)), u"ErrCls.Com");
  EXPECT_EQ(std::u16string(ErrClsName(15)), u"NtStatus");
  EXPECT_EQ(std::u16string(ErrClsName(17)), u"");
  EXPECT_EQ(std::u16string(ErrClsName(0)), u"");
}

// The guard's scope decides which handler is in force: its destructor must bring back the one
// found before, not a default.
TEST(TerminateHandlerGuard, InstallsAndRestores) {
  std::terminate_handler before = std::get_terminate();
  {
    TerminateHandlerGuard g;
    EXPECT_EQ(std::get_terminate(), &TerminateHandler);
  }
  EXPECT_EQ(std::get_terminate(), before);
}

// What a pure virtual call reaches (the C++ ABI's entry, replaced by the
// base library).
extern "C" void __cxa_pure_virtual();

// Handlers are set inside the death test statements, so they change only the child process. The
// exit codes 77 and 78 tell which handler ran: the installed one, or the terminate handler that is
// used when none is installed. The library's own PureCallHandler has to end in SIGABRT without
// writing to standard error.
TEST(PureCallDeath, RunsTheInstalledHandler) {
  EXPECT_EXIT(
      {
        SetPureCallHandler([] { _exit(77); });
        __cxa_pure_virtual();
      },
      ::testing::ExitedWithCode(77), "");
  EXPECT_EXIT(
      {
        SetPureCallHandler(&PureCallHandler);
        __cxa_pure_virtual();
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  // Without a handler: std::terminate, and nothing on standard error.
  EXPECT_EXIT(
      {
        SetPureCallHandler(nullptr);
        std::set_terminate([] { _exit(78); });
        __cxa_pure_virtual();
      },
      ::testing::ExitedWithCode(78), "^$");
}
