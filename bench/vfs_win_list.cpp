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
#include "tests/vfs/ProviderDriver.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

constexpr int kFiles = 10000;

// The folder, made once: <tmp>/kro-bench-XXXXXX/big with 10,000 files.
const std::string& Folder() {
  static std::string root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kro-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    const std::string r = std::filesystem::canonical(pattern).string();
    mkdir((r + "/big").c_str(), 0755);
    for (int i = 0; i < kFiles; ++i) {
      const int fd = open((r + "/big/file-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, "0123456789", static_cast<size_t>(i % 11)) < 0) std::abort();
      close(fd);
    }
    return r;
  }();
  return root;
}

uint64_t ListThroughProvider() {
  const std::u16string root = plat::Utf8ToUtf16(plat::WindowsPathOf(Folder()));
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  nested->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(vfstest::Str(u"MountPath"), vfstest::Str(u"/m"), nullptr)));
  nested->Add(RefPtrConst<QtNameValueTree>(
      new QtNameValueTree(vfstest::Str(u"RootPath"), vfstest::Str(root.c_str()), nullptr)));
  RefPtr<QtNameValueTree> tree(new QtNameValueTree(vfstest::Str(u"Provider"), vfstest::Str(u"StrellKroWin"), nested));
  uint64_t entries = 0;
  vfstest::RunDriver(
      new StrellKroWin,
      [&](vfstest::Driver& d) {
        d.Init(tree);
        uint32_t id = 1;
        auto call = [&](KroRequestType t, QuantumS* c) {
          const size_t before = d.seen.responses.size();
          d.Send({d.Request(id++, t, c, false)});
          while (d.seen.responses.size() == before && d.Next()) {
          }
          RefPtr<QtKroResponse> r = d.seen.responses.back();
          d.seen.responses.clear();
          d.seen.logs.clear();
          d.seen.events.clear();
          return r;
        };
        RefPtr<QtKroResponse> open = call(KroRequestType::OpenDir, new QtKroOpenDir(vfstest::Str(u"/big")));
        const QtKroHandle* h = open->m_content.DynCast<QtKroHandle>();
        if (!h) std::abort();
        const RefPtrConst<QtBytes> handle = h->m_handle;
        for (;;) {
          RefPtr<QtKroResponse> r = call(KroRequestType::ReadDir, new QtKroReadDir(handle));
          const QtKroNames* names = r->m_content.DynCast<QtKroNames>();
          if (!names) break;
          entries += names->m_names->Size();
        }
        call(KroRequestType::Close, new QtKroClose(handle));
        d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
        d.Drain();
      },
      u"kroWin@/m");
  return entries;
}

void BM_ProviderList(benchmark::State& state) {
  Folder();
  for (auto _ : state) {
    const uint64_t n = ListThroughProvider();
    if (n != kFiles + 2) state.SkipWithError("wrong number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void RunPeer(benchmark::State& state, const std::string& command) {
  Folder();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_LsF(benchmark::State& state) { RunPeer(state, "ls -f '" + Folder() + "/big' > /dev/null"); }

void BM_FindPrintf(benchmark::State& state) {
  RunPeer(state, "find '" + Folder() + "/big' -printf '%f %s %T@ %m\\n' > /dev/null");
}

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
  if (time("BM_LsF") > 0) std::printf("  vs ls -f:        %.2fx\n", provider / time("BM_LsF"));
  if (time("BM_FindPrintf") > 0) std::printf("  vs find -printf: %.2fx\n", provider / time("BM_FindPrintf"));
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  benchmark::Shutdown();
  return 0;
}
