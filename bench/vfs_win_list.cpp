// Listing a folder of 10,000 files through the local provider (OpenDir,
// ReadDir to the end, Close: names with sizes, times and attributes),
// against `ls -f` (names only) and `find -printf` (names with size, time and
// mode, one stat per entry) over the same folder in the same run. Each case
// includes its own start: the provider's controller and init, the peers'
// process start. The ratios printed at the end are provider time / peer
// time (lower is better).
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "platform/ModuleText.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtEof.h"
#include "fsproto/QtKroInit.h"
#include "vfs/StrellKroProvider.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

// Folder creation, the entry check and the item rates all use this count, so they change together.
constexpr int kFiles = 10000;

// The folder, made once: <tmp>/kro-bench-XXXXXX/big with 10,000 files.
const std::string& Folder() {
  // The static's initializer runs on the first call only; later calls return the same path.
  static std::string root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kro-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    // Symbolic links in the temporary path are resolved once, so the provider and the peers work
    // on the same real path.
    const std::string r = std::filesystem::canonical(pattern).string();
    mkdir((r + "/big").c_str(), 0755);
    for (int i = 0; i < kFiles; ++i) {
      const int fd = open((r + "/big/file-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      // Sizes cycle through 0 to 10 bytes: file-0 is empty, file-10 holds all ten digits, file-11
      // is empty again. The modulus must not exceed the text's length plus one, or write would
      // read past it.
      if (fd < 0 || write(fd, "0123456789", static_cast<size_t>(i % 11)) < 0) std::abort();
      close(fd);
    }
    return r;
  }();
  return root;
}

RefPtr<QtStr> Str(std::u16string_view s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s.data(), s.size()))); }

// Plays the root of one provider: the init, then OpenDir, ReadDir to the
// end and Close, one request at a time, then the end of the input.
class Lister : public StrellComponent {
 public:
  // The count goes into the caller's variable, which must outlive the controller's run.
  Lister(StrellKroProvider* provider, RefPtr<QtNameValueTree> settings, uint64_t& entries)
      : outInit(this), outBatch(this), outKroEof(this), inResponse(this), inLog(this), errIn(this),
        m_provider(provider), m_settings(std::move(settings)), m_entries(entries),
        m_responsePort(new QtOutPort<QtKroResponse>), m_logPort(new QtOutPort<QtKroLog>) {}

  // The provider's own ports are linked as it is added. The response and log ports belong to this
  // class and reach the provider inside the requests and the init, so they are linked to the
  // inputs separately.
  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&outInit, &m_provider->m_inInit);
    links.Add(&outBatch, &m_provider->m_inRequests);
    links.Add(&outKroEof, &m_provider->m_inEof);
    links.Add(&m_provider->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_provider), u"kroWin@/m", links, ComponentRole::Dependent);
    StrellLinks replies;
    replies.Add(m_responsePort.Get(), &inResponse);
    replies.Add(m_logPort.Get(), &inLog);
    GetController()->AddLinks(replies);
  }

  void Run() override {
    try {
      PutQuantum(outInit, RefPtr<QtKroInit>(new QtKroInit(3, m_settings, m_logPort)));
      RefPtr<QtKroResponse> open = Call(KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/big")));
      // Without a handle the reading and the Close are skipped, but the end of input below is
      // still sent, so the provider can finish. The count then stays 0 and the benchmark reports
      // an error.
      const QtKroHandle* h = open ? open->m_content.DynCast<QtKroHandle>() : nullptr;
      if (h) {
        const RefPtrConst<QtBytes> handle = h->m_handle;
        for (;;) {
          RefPtr<QtKroResponse> r = Call(KroRequestType::ReadDir, new QtKroReadDir(handle));
          const QtKroNames* names = r ? r->m_content.DynCast<QtKroNames>() : nullptr;
          // Any answer other than names ends the loop, be it the end of the folder, an error or no
          // response. BM_ProviderList tells them apart by the total.
          if (!names) break;
          m_entries += names->m_names->Size();
        }
        Call(KroRequestType::Close, new QtKroClose(handle));
      }
      PutQuantum(outKroEof, RefPtr<QtKroEof>(new QtKroEof));
      // Drains what the provider still sends. Its end shows as errIn losing its link, which is
      // tested only once no quantum is waiting, so queued ones are taken first.
      InPort* ins[] = {&inResponse, &inLog, &errIn};
      for (;;) {
        RefPtr<Quantum> q = GetController()->GetQuantum(ins, 3);
        if (q) continue;
        if (!GetController()->IsLinked(&errIn)) break;
        GetController()->AddExitChild();
        GetController()->WaitInPort(ins, 3);
      }
    } catch (WaitAbandoned&) {
    }
  }

  AutoOutPort<QtKroInit> outInit;
  AutoOutPort<QtVect<QtKroRequest>> outBatch;
  AutoOutPort<QtKroEof> outKroEof;
  AutoInPort<QtKroResponse> inResponse;
  AutoInPort<QtKroLog> inLog;
  AutoInPort<QtError> errIn;

 private:
  // Sends one request and waits for its response (records are dropped).
  RefPtr<QtKroResponse> Call(KroRequestType type, QuantumS* content) {
    RefPtr<QtVect<QtKroRequest>> batch(new QtVect<QtKroRequest>);
    // Ids count up from 1: OpenDir gets 1, the first ReadDir 2. Responses need no matching by id,
    // as only one request is outstanding at a time.
    batch->Add(RefPtrConst<QtKroRequest>(
        new QtKroRequest(m_nextId++, type, RefPtr<QuantumS>(content), m_responsePort, nullptr, false)));
    PutQuantum(outBatch, batch);
    InPort* ins[] = {&inResponse, &inLog, &errIn};
    for (;;) {
      RefPtr<Quantum> q = GetController()->GetQuantum(ins, 3);
      if (!q) {
        // The provider has ended without answering; the null result makes Run stop reading instead
        // of waiting forever.
        if (!GetController()->IsLinked(&errIn)) return RefPtr<QtKroResponse>();
        GetController()->AddExitChild();
        GetController()->WaitInPort(ins, 3);
        continue;
      }
      // Log records and errors fail this cast and are dropped by going round again.
      if (QtKroResponse* r = q.DynCast<QtKroResponse>()) return RefPtr<QtKroResponse>(r);
    }
  }

  // Ownership passes to the controller in SetUpChildren; this pointer serves only to reach the
  // ports there.
  StrellKroProvider* m_provider;
  RefPtr<QtNameValueTree> m_settings;
  uint64_t& m_entries;
  uint32_t m_nextId = 1;
  RefPtr<QtOutPort<QtKroResponse>> m_responsePort;
  RefPtr<QtOutPort<QtKroLog>> m_logPort;
};

// Builds the settings tree, with the folder's parent as RootPath, so that the path "/big" in
// Lister names the folder of files. Each call makes a new controller and provider, which puts
// their start into every iteration.
uint64_t ListThroughProvider() {
  const std::u16string root = plat::Utf8ToUtf16(plat::WindowsPathOf(Folder()));
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  nested->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(u"MountPath"), Str(u"/m"), nullptr)));
  nested->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(u"RootPath"), Str(root), nullptr)));
  RefPtr<QtNameValueTree> tree(new QtNameValueTree(Str(u"Provider"), Str(u"StrellKroWin"), nested));
  uint64_t entries = 0;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Lister(new StrellKroWin, tree, entries)), u"kroRoot");
  ctl.Run();
  return entries;
}

void BM_ProviderList(benchmark::State& state) {
  // Creates the files before the timed loop; otherwise the first case to run would pay for them.
  Folder();
  for (auto _ : state) {
    const uint64_t n = ListThroughProvider();
    // 10,002 entries are expected: the files plus "." and "..". A listing cut short would
    // otherwise pass for a fast one.
    if (n != kFiles + 2) state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// std::system starts a shell for the command, so that start is timed as well. A nonzero exit
// status marks the case as failed.
void RunPeer(benchmark::State& state, const std::string& command) {
  Folder();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_LsF(benchmark::State& state) { RunPeer(state, "ls -f '" + Folder() + "/big' > /dev/null"); }

void BM_FindPrintf(benchmark::State& state) {
  // The doubled backslash hands find a backslash and an n, which find itself turns into a line
  // break.
  RunPeer(state, "find '" + Folder() + "/big' -printf '%f %s %T@ %m\\n' > /dev/null");
}

// The peers work in child processes, whose CPU time is not this process's, so wall time is the
// fair measure. It also adds the name suffix that main looks up.
BENCHMARK(BM_ProviderList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LsF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Real-time cases carry "/real_time" in their names.
  auto time = [&](const char* name) { return reporter.times[std::string(name) + "/real_time"]; };
  const double provider = time("BM_ProviderList");
  std::printf("\nlisting %d files, provider time / peer time (lower is better):\n", kFiles);
  // A case left out by a filter has no time and reads as 0, so its line is skipped. A provider
  // time of 30 ms against 10 ms prints 3.00x.
  if (time("BM_LsF") > 0) std::printf("  vs ls -f:        %.2fx\n", provider / time("BM_LsF"));
  if (time("BM_FindPrintf") > 0) std::printf("  vs find -printf: %.2fx\n", provider / time("BM_FindPrintf"));
  std::error_code ec;
  // The error_code overload does not throw on a failed removal, so the results already printed
  // still end in a normal exit.
  std::filesystem::remove_all(Folder(), ec);
  benchmark::Shutdown();
  return 0;
}
