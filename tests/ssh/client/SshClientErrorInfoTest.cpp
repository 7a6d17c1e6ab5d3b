// The client's error record: every kind's text, the copies that cross
// threads, and which class an exception keeps.
#include <gtest/gtest.h>

#include <string>

#include "base/PemlibBase.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtError.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/messages/QtSpksStatus.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "tests/ssh/SshTransportTestUtil.h"

using SshClient::ErrorInfo;
using transporttest::Narrow;
using transporttest::Wide;
using Kind = ErrorInfo::Kind;

namespace {

RefPtr<QtStr> Str(const std::string& s) { return RefPtr<QtStr>(new QtStr(Wide(s).AsSeq())); }

// A null msg leaves the message field unset, while "" sets an empty string, so the rows can tell
// the two apart. The cast lets through numbers without a name, such as 9999.
RefPtr<QuantumS> Status(uint32_t code, const char* msg) {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = static_cast<decltype(s->m_statusCode)>(code);
  if (msg) s->m_errMsgUnsanitized = Str(msg);
  // The base-class pointer is made from the raw pointer while s still holds the object, so the
  // object lives on after s goes out of scope.
  return RefPtr<QuantumS>(s.Get());
}

RefPtr<QuantumS> Spks(uint32_t code, const char* desc) {
  RefPtr<QtSpksStatus> s(new QtSpksStatus);
  s->m_statusCode = static_cast<SpksStatusCode>(code);
  if (desc) s->m_descUnsanitized = RefPtrConst<QtStr>(Str(desc));
  return RefPtr<QuantumS>(s.Get());
}

RefPtr<QuantumS> OpenFailure(uint32_t reason, const char* desc) {
  RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
  f->m_reason = static_cast<SshChannelOpen>(reason);
  if (desc) f->m_descUnsanitized = RefPtrConst<QtStr>(Str(desc));
  return RefPtr<QuantumS>(f.Get());
}

RefPtr<QuantumS> StdErr(const std::string& bytes) {
  RefPtr<QtBytes> b(new QtBytes);
  // The length is passed explicitly, so the bytes arrive as given, including ones that are not
  // valid text.
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return RefPtr<QuantumS>(b.Get());
}

// Component name and message are fixed; the class and the code alone decide which wording Describe
// picks.
RefPtr<QuantumS> Error(uint32_t cls, uint64_t code) {
  RefPtr<QtError> e(new QtError(Str("sftpClient"), static_cast<ErrCls>(cls), code, Str("It broke"), nullptr));
  return RefPtr<QuantumS>(e.Get());
}

std::string Describe(Kind kind, const RefPtr<QuantumS>& q) {
  // A new record for each call keeps one row's quantum from affecting the next.
  ErrorInfo e;
  e.SetQuantum(kind, q);
  return Narrow(e.Describe().AsSeq());
}

}  // namespace

TEST(SshClientErrorInfo, TextOfEachQuantumKind) {
  // A message that is unset, empty or made of whitespace alone drops the whole message part,
  // whereas empty StdErr keeps its label. Inside a message CR LF becomes a single LF. Codes
  // without a name are printed as numbers. In the last row 0xC3 opens a two-byte UTF-8 sequence,
  // but 0x28 is no continuation byte, so the conversion fails and the fixed text stands in.
  struct Row {
    Kind kind;
    RefPtr<QuantumS> q;
    std::string text;
  } rows[] = {
      {Kind::SftpStatus, Status(2, ""), "Status code: NoSuchFile"},
      {Kind::SftpStatus, Status(2, nullptr), "Status code: NoSuchFile"},
      {Kind::SftpStatus, Status(4, " \r\n"), "Status code: Failure"},
      {Kind::SftpStatus, Status(3, "denied\r\nhere"), "Status code: PermissionDenied, error message: denied\nhere"},
      {Kind::SftpStatus, Status(9999, "x"), "Status code: 9999, error message: x"},
      {Kind::SpksStatus, Spks(0, "done"), "Status code: Success, description: done"},
      {Kind::SpksStatus, Spks(777, nullptr), "Status code: 777"},
      {Kind::ChannelOpenFailure, OpenFailure(2, "refused"), "Open failure reason: ConnectFailed, description: refused"},
      {Kind::ChannelOpenFailure, OpenFailure(99, ""), "Open failure reason: 99"},
      {Kind::StdErr, StdErr("subsystem request failed"), "StdErr: subsystem request failed"},
      {Kind::StdErr, StdErr(""), "StdErr: "},
      {Kind::StdErr, StdErr("bad \xC3\x28 bytes"), "StdErr: [error converting to Unicode]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(Describe(r.kind, r.q), r.text);
  }
  // A component's own exception names the component; other errors do not.
  const std::string named = Describe(Kind::QtError, Error(1, 1));
  EXPECT_EQ(named, "Error in component sftpClient. Error class: Strell, code: ComponentException, message: It broke.");
  // Same class, other code: the component prefix goes away, so class 1 alone is not enough to get
  // it.
  const std::string plain = Describe(Kind::QtError, Error(1, 2));
  EXPECT_EQ(plain, "Error class: Strell, code: InvalidRelayedError, message: It broke.");
  // Here the code is 1 again but the class is 3, so the code alone does not bring the prefix
  // either.
  const std::string otherClass = Describe(Kind::QtError, Error(3, 1));
  EXPECT_EQ(otherClass.find("Error in component"), std::string::npos) << otherClass;
}

TEST(SshClientErrorInfo, EmptyAndNullQuantum) {
  ErrorInfo e;
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(e.Describe().size(), 0u);
  // A null quantum leaves the record at None, whatever kind is passed with it.
  e.SetQuantum(Kind::StdErr, nullptr);
  EXPECT_EQ(e.GetKind(), Kind::None);
  e.SetQuantum(Kind::SftpStatus, Status(1, nullptr));
  EXPECT_EQ(e.GetKind(), Kind::SftpStatus);
  EXPECT_NE(e.GetSftpStatus(), nullptr);
  // Getters for a kind other than the one held return null instead of failing.
  EXPECT_EQ(e.GetStdErr(), nullptr);
  EXPECT_EQ(e.GetException(), nullptr);
  // Exceptions go in through SetException; SetQuantum refuses that kind even with a valid quantum.
  EXPECT_THROW(e.SetQuantum(Kind::Exception, Status(1, nullptr)), EnsureFailed);
  e.Clear();
  EXPECT_EQ(e.GetSftpStatus(), nullptr);
}

TEST(SshClientErrorInfo, ExceptionsKeepTheirClassAndCopiesOwnTheirObject) {
  ErrorInfo win;
  win.SetException(WinApiError(u"WriteFile()", 5));
  EXPECT_EQ(win.GetKind(), Kind::SystemError);
  ASSERT_NE(win.GetSystemError(), nullptr);
  // The cast succeeds if the stored object is still a WinApiError and was not cut down to its base
  // class.
  EXPECT_NE(dynamic_cast<const WinApiError*>(win.GetSystemError()), nullptr);
  // Only the start is compared, because the rest of the text is not fixed by this test. A result
  // of 0 from rfind with position 0 means "starts with".
  EXPECT_EQ(Narrow(win.Describe().AsSeq()).rfind("WriteFile() failed: ", 0), 0u);

  ErrorInfo nt;
  nt.SetException(NtStatusError(u"NtReadFile()", static_cast<NTSTATUS>(0xC0000008)));
  EXPECT_NE(dynamic_cast<const NtStatusError*>(nt.GetSystemError()), nullptr);

  ErrorInfo str;
  str.SetException(WStrException(SeqPtr<WCHAR>(u"plain text")));
  EXPECT_EQ(str.GetKind(), Kind::Exception);
  // An exception that is no system error is reachable through GetException, but GetSystemError
  // gives null.
  EXPECT_EQ(str.GetSystemError(), nullptr);
  EXPECT_EQ(Narrow(str.Describe().AsSeq()), "plain text");

  // The utility library's failure becomes a WinApiError with its operation,
  // code and extended text.
  Pemlib::CWinApiBase<0> rec;
  rec.SetFailure(183, u"RegSetValueEx()");
  rec.SetExtendedInfo(u"value exists");
  ErrorInfo pem;
  pem.SetException(Pemlib::RegException(rec));
  // The lines below dereference GetSystemError, so a wrong kind has to end the test here.
  ASSERT_EQ(pem.GetKind(), Kind::SystemError);
  EXPECT_EQ(pem.GetSystemError()->GetCode(), 183u);
  EXPECT_EQ(Narrow(pem.GetSystemError()->GetOperation()), "RegSetValueEx()");
  EXPECT_NE(dynamic_cast<const WinApiError*>(pem.GetSystemError()), nullptr);
  EXPECT_EQ(Narrow(pem.GetSystemError()->GetExtendedInfo()), "value exists");

  // A copy owns its own exception; destroying the source leaves it whole.
  auto* source = new ErrorInfo;
  source->SetException(WinApiError(u"ReadFile()", 6));
  ErrorInfo copy(*source);
  EXPECT_NE(copy.GetException(), source->GetException());
  // The text is taken before the delete, since it is the reference for what the copy must still
  // say.
  const std::string text = Narrow(source->Describe().AsSeq());
  delete source;
  EXPECT_EQ(Narrow(copy.Describe().AsSeq()), text);
  EXPECT_NE(dynamic_cast<const WinApiError*>(copy.GetSystemError()), nullptr);

  ErrorInfo strCopy;
  // Assignment is a separate path from the copy constructor above and has to clone the exception
  // too.
  strCopy = str;
  EXPECT_NE(strCopy.GetException(), str.GetException());
  EXPECT_EQ(Narrow(strCopy.Describe().AsSeq()), "plain text");
  // Self-assignment must not release the exception before copying it, or the record would read its
  // own freed object.
  strCopy = strCopy;
  EXPECT_EQ(Narrow(strCopy.Describe().AsSeq()), "plain text");

  // Quanta are shared, one reference more.
  ErrorInfo q;
  q.SetQuantum(Kind::StdErr, StdErr("x"));
  ErrorInfo q2 = q;
  // Equal pointers are right here: unlike exceptions, quanta are not cloned.
  EXPECT_EQ(q2.GetStdErr(), q.GetStdErr());
}
