// The event helper on real pipes, with the event handler played by a
// thread: requests of two providers that use the same id reach the handler
// under distinct packet ids, and its answers, given in reverse order and
// mixed with one under an id never sent, come back to the right provider
// with the provider's id restored. A name of the handler's whose bytes are
// not UTF-8 arrives with those bytes kept, never as another name.
#include <gtest/gtest.h>

#include <thread>

#include "framework/StrellCtlST.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroStat.h"
#include "platform/File.h"
#include "platform/Pipe.h"
#include "tests/vfs/VfsTestUtil.h"
#include "tests/vfs/ev/EvPipeFrames.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/ev/StrellKroEvHelper.h"

using namespace vfstest;

namespace {

bool ReadAllH(HANDLE h, unsigned char* p, size_t n) {
  while (n) {
    DWORD got = 0;
    if (!ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool WriteAllH(HANDLE h, const datavect<unsigned char>& v) {
  DWORD done = 0;
  return WriteFile(h, v.data(), static_cast<DWORD>(v.size()), &done, nullptr) && done == v.size();
}

bool WriteAnswer(HANDLE h, uint32_t packetId, KroStatusCode code) {
  datavect<unsigned char> frame;
  RefPtr<Quantum> q(new QtKroEvResponse(packetId, KroResponseType::Status,
                                        RefPtrConst<QuantumS>(KroStatusFromCode(static_cast<uint32_t>(code))), nullptr));
  return StrellMultiplexer::EncodeQuantum(q, frame) && WriteAllH(h, frame);
}

// The helper on the two pipe ends it is given, with the test's providers
// linked to it (AddProviders) and its end once the test's steps are done
// (Finish).
class HelperHost : public StrellComponent {
 public:
  HelperHost(HANDLE query, HANDLE answer) : errIn(this), eofOut(this), m_query(query), m_answer(answer) {}

  void SetUpChildren() override {
    StrellCtlST* ctl = GetController();
    auto* helper = new StrellKroEvHelper(0, nullptr);
    AddProviders(*ctl, *helper);
    StrellLinks links;
    links.Add(&helper->GetErrorOutPort(), &errIn);
    links.Add(&eofOut, &helper->m_eofIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(helper), u"evHelper", links, ComponentRole::Dependent);
    // The answer side first: either may come first.
    ctl->Deliver(&helper->m_answerHandleIn, RefPtr<Quantum>(new QtHandle(m_answer, true)));
    ctl->Deliver(&helper->m_queryHandleIn, RefPtr<Quantum>(new QtHandle(m_query, true)));
  }

  AutoInPort<QtError> errIn;
  AutoOutPort<QtEof> eofOut;

 protected:
  virtual void AddProviders(StrellCtlST& ctl, StrellKroEvHelper& helper) = 0;

  // Ends the helper; false when it reported an error.
  bool Finish() {
    StrellCtlST* ctl = GetController();
    PutQuantum(eofOut, RefPtr<QtEof>(new QtEof));
    InPort* err[] = {&errIn};
    bool clean = true;
    while (ctl->IsLinked(&errIn)) {
      if (RefPtr<Quantum> e = ctl->GetQuantum(err, 1)) clean = false;
      ctl->AddExitChild();
      ctl->WaitInPort(err, 1);
    }
    return clean;
  }

 private:
  HANDLE m_query;
  HANDLE m_answer;
};

// Two providers, each with one request under the same id.
class TwoProviders : public HelperHost {
 public:
  TwoProviders(HANDLE query, HANDLE answer, std::vector<std::string>& got)
      : HelperHost(query, answer), out1(this), out2(this), in1(this), in2(this), m_got(got) {}

  void Run() override {
    StrellCtlST* ctl = GetController();
    auto stat = [](uint32_t index) {
      return RefPtr<QtKroEvRequest>(new QtKroEvRequest(
          index, 1, KroRequestType::Stat, RefPtrConst<QuantumS>(new QtKroStat(Str(u"/x"), 0, true))));
    };
    PutQuantum(out1, stat(10));
    PutQuantum(out2, stat(20));
    InPort* ins[] = {&in1, &in2};
    for (int i = 0; i < 2; ++i) {
      uint64_t which = 0;
      RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2, &which);
      QtKroEvResponse* r = q.DynCast<QtKroEvResponse>();
      const QtKroStatus* s = r ? r->m_content.DynCast<QtKroStatus>() : nullptr;
      m_got.push_back("provider" + std::to_string(which + 1) + " id" + std::to_string(r ? r->m_id : 0) + " code" +
                      std::to_string(s ? static_cast<uint32_t>(s->m_statusCode) : 99));
    }
    if (!Finish()) m_got.push_back("error");
  }

  AutoOutPort<QtKroEvRequest> out1, out2;
  AutoInPort<QtKroEvResponse> in1, in2;

 protected:
  void AddProviders(StrellCtlST& ctl, StrellKroEvHelper& helper) override {
    helper.AddProvider(ctl, out1, in1);
    helper.AddProvider(ctl, out2, in2);
  }

 private:
  std::vector<std::string>& m_got;
};

// One provider with one request, and the names of its answer as the
// provider receives them.
class OneProvider : public HelperHost {
 public:
  OneProvider(HANDLE query, HANDLE answer, std::vector<std::u16string>& names)
      : HelperHost(query, answer), out(this), in(this), m_names(names) {}

  void Run() override {
    StrellCtlST* ctl = GetController();
    PutQuantum(out, RefPtr<QtKroEvRequest>(new QtKroEvRequest(
                        0, 1, KroRequestType::Stat, RefPtrConst<QuantumS>(new QtKroStat(Str(u"/x"), 0, true)))));
    InPort* ins[] = {&in};
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 1);
    const QtKroEvResponse* r = q.DynCast<QtKroEvResponse>();
    const QtKroNames* names = r ? r->m_content.DynCast<QtKroNames>() : nullptr;
    for (uint64_t i = 0; names && names->m_names && i < names->m_names->Size(); ++i)
      m_names.push_back(U(names->m_names->At(i)->m_fileName->AsSeq()));
    if (!Finish()) m_names.push_back(u"error");
  }

  AutoOutPort<QtKroEvRequest> out;
  AutoInPort<QtKroEvResponse> in;

 protected:
  void AddProviders(StrellCtlST& ctl, StrellKroEvHelper& helper) override { helper.AddProvider(ctl, out, in); }

 private:
  std::vector<std::u16string>& m_names;
};

// Runs the component made by make(queryWriteEnd, answerReadEnd) on real
// pipes while a thread plays the event handler: answer(readAll, answerWriteEnd)
// reads requests and writes answers; then the rest of the requests are
// read until the helper closes the pipe, and the answer pipe is closed.
template <class Make, class Answer>
void RunOverPipes(Make&& make, Answer&& answer) {
  evpipe::RegisterMessages();
  HANDLE qr = nullptr, qw = nullptr, ar = nullptr, aw = nullptr;
  ASSERT_TRUE(CreatePipe(&qr, &qw, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&ar, &aw, nullptr, 0));
  std::thread handler([&] {
    auto readAll = [&](unsigned char* p, size_t n) { return ReadAllH(qr, p, n); };
    answer(readAll, aw);
    RefPtr<QtKroEvRequest> none;
    while (evpipe::ReadRequestWith(readAll, none)) {
    }
    CloseHandle(aw);
  });
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(make(qw, ar)), u"kroRoot");
    ctl.Run();
  }
  handler.join();
  CloseHandle(qr);
}

}  // namespace

TEST(StrellKroEvHelper, KeepsTheBytesOfANameThatIsNotUtf8) {
  // x\xff, x\xc3 (a sequence cut short), then the names they would be
  // confused with: x<U+FFFD> and x<U+00FF>.
  const std::string sent[] = {"x\xff", "x\xc3", "x\xef\xbf\xbd", "x\xc3\xbf"};
  std::vector<std::u16string> got;
  RunOverPipes([&](HANDLE q, HANDLE a) { return new OneProvider(q, a, got); },
               [&](auto& readAll, HANDLE aw) {
                 RefPtr<QtKroEvRequest> a;
                 if (!evpipe::ReadRequestWith(readAll, a)) return;
                 RefPtr<QtVectS<QtKroName>> list(new QtVectS<QtKroName>);
                 for (const std::string& n : sent)
                   list->Add(RefPtrConst<QtKroName>(new QtKroName(RefPtrConst<QtStr>(new evpipe::RawBytesStr(n)),
                                                                  RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
                 datavect<unsigned char> frame;
                 RefPtr<Quantum> q(new QtKroEvResponse(
                     a->m_id, KroResponseType::Names,
                     RefPtrConst<QuantumS>(new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(list.Get()), true)),
                     nullptr));
                 if (StrellMultiplexer::EncodeQuantum(q, frame)) WriteAllH(aw, frame);
               });
  EXPECT_EQ(got, (std::vector<std::u16string>{u"x\xDCFF", u"x\xDCC3", u"x\xFFFD", u"x\x00FF"}));
}

TEST(StrellKroEvHelper, RoutesAnswersInAnyOrderToTheProviderThatAsked) {
  std::vector<std::string> handlerSaw, got;
  RunOverPipes([&](HANDLE q, HANDLE a) { return new TwoProviders(q, a, got); },
               [&](auto& readAll, HANDLE aw) {
                 RefPtr<QtKroEvRequest> a, b;
                 if (!evpipe::ReadRequestWith(readAll, a) || !evpipe::ReadRequestWith(readAll, b)) return;
                 handlerSaw.push_back(std::to_string(a->m_index) + "/" + std::to_string(a->m_id));
                 handlerSaw.push_back(std::to_string(b->m_index) + "/" + std::to_string(b->m_id));
                 // An answer under an id never sent is dropped; then the real
                 // ones, the second request's first, each with a code that
                 // names its mount.
                 WriteAnswer(aw, 0x4242, KroStatusCode::Ok);
                 WriteAnswer(aw, b->m_id, b->m_index == 20 ? KroStatusCode::PermissionDenied : KroStatusCode::Ok);
                 WriteAnswer(aw, a->m_id, a->m_index == 10 ? KroStatusCode::NoSuchFile : KroStatusCode::Ok);
               });
  EXPECT_EQ(handlerSaw, (std::vector<std::string>{"10/0", "20/1"}));
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"provider1 id1 code2", "provider2 id1 code3"}));
}
