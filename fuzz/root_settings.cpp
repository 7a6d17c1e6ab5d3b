// Fuzzes the settings tree of the file system's init message through the
// root: the mount table (kinds, mount paths, the root's own keys) and each
// provider's reading of its keys, with the providers of this build. The
// input is a settings text in kro-host's form (one "Name = Value" a line,
// children indented deeper), which becomes the tree as kro-host sends it.
//
// The file system runs in a folder of its own: every drive letter the
// providers may name maps beneath it (the current directory lies on no
// drive, so a path without one leads nowhere).
// Three keys that name things outside the file system are taken out of
// the tree: the folder plug-in modules load from (no module runs from a
// fuzz input) and the event pipe's two handle numbers (which would hand
// the helper this process's own descriptors).
//
// After the init a batch of requests asks for the home folder, the root's
// listing and a file in the first mount; once they are answered, the end of
// requests. Checks: no request gets two responses, a root that goes on
// answers every request, and nothing crashes (a root whose init or a
// mount's init fails ends the session, and what it has not answered stays
// unanswered).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "framework/StrellCtlST.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroUpload.h"
#include "fuzz/FsprotoFuzzSupport.h"
#include "tests/vfs/ProviderDriver.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/StrellKroRoot.h"

using namespace vfstest;

namespace {

// The folder the file system lives in, made once and removed at exit.
void Sandbox() {
  static const bool made = [] {
    char dir[] = "/dev/shm/kro-fuzz-root-XXXXXX";
    char fallback[] = "/tmp/kro-fuzz-root-XXXXXX";
    const char* root = mkdtemp(dir);
    if (!root) root = mkdtemp(fallback);
    KRO_FUZZ_CHECK(root);
    static const std::string r(root);
    std::atexit([] { std::filesystem::remove_all(r); });
    std::string drives;
    for (char c = 'C'; c <= 'Z'; ++c) {
      const std::string d = r + "/" + c;
      KRO_FUZZ_CHECK(mkdir(d.c_str(), 0700) == 0);
      drives += std::string(drives.empty() ? "" : ",") + c + "=" + d;
    }
    KRO_FUZZ_CHECK(mkdir((r + "/C/data").c_str(), 0700) == 0);
    setenv("KRO_DRIVES", drives.c_str(), 1);
    return true;
  }();
  (void)made;
}

// The tree without the keys that reach outside the file system.
void Strip(kro_host::SettingNode& node) {
  auto& c = node.children;
  for (size_t i = 0; i < c.size();) {
    if (c[i].name == "PluginFolder" || c[i].name == "EvmQuery" || c[i].name == "EvmAnswer") {
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    Strip(c[i]);
    ++i;
  }
}

class FrontEnd : public KroPeer {
 public:
  FrontEnd(StrellKroRoot* root, RefPtr<QtNameValueTree> settings, Seen& seen, bool& endedEarly)
      : seen(seen), endedEarly(endedEarly), outEof(this), inError(this), inUpload(this), m_root(root), m_settings(std::move(settings)) {}

  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&outInit, &m_root->m_inInit);
    links.Add(&outBatch, &m_root->m_inRequests);
    links.Add(&outKroEof, &m_root->m_inKroEof);
    links.Add(&outEof, &m_root->m_inEof);
    links.Add(&m_root->GetErrorOutPort(), &inError);
    links.Add(&m_root->m_outUpload, &inUpload);
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_root), u"kroRoot", links, ComponentRole::Dependent);
    LinkReplies();
  }

  void Run() override {
    SendInit(0, m_settings);
    try {
      std::vector<RefPtr<QtKroRequest>> batch = {
          Request(1, KroRequestType::RealPath, new QtKroRealPath(Str(u"."), KroControlByte::NoCheck, nullptr)),
          Request(2, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/"))),
          Request(3, KroRequestType::Stat, new QtKroStat(Str(u"/data/x"), 1, true)),
          Request(4, KroRequestType::Open, new QtKroOpen(Str(u"/data/x"), 1, 2, nullptr)),
      };
      Send(batch);
      // Every answer first: the end of requests lets the root drop what it
      // has not passed on yet.
      while (seen.responses.size() < batch.size()) {
        RefPtr<Quantum> q = NextQuantum(&inError, &inUpload);
        if (!q) {
          endedEarly = true;
          return;
        }
        Record(seen, q, false);
      }
      PutQuantum(outKroEof, RefPtr<QtKroEof>(new QtKroEof));
      while (RefPtr<Quantum> q = NextQuantum(&inError, &inUpload)) Record(seen, q, false);
    } catch (WaitAbandoned&) {
    }
  }

  Seen& seen;
  // The root ended before it answered the batch (its init failed).
  bool& endedEarly;
  AutoOutPort<QtEof> outEof;
  AutoInPort<QtError> inError;
  AutoInPort<QtKroUpload> inUpload;

 private:
  StrellKroRoot* m_root;
  RefPtr<QtNameValueTree> m_settings;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FsprotoFuzzRegistry();
  Sandbox();
  kro_host::SettingNode root;
  std::string error;
  if (!kro_host::ParseSettingsText(std::string_view(reinterpret_cast<const char*>(data), size), root, error)) return 0;
  Strip(root);
  Seen seen;
  bool endedEarly = false;
  FrontEnd* fe = new FrontEnd(new StrellKroRoot, kro_host::ToNameValueTree(root), seen, endedEarly);
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(fe), u"kroServer");
    ctl.Run();
  }
  std::map<uint32_t, int> answers;
  for (const RefPtr<QtKroResponse>& r : seen.responses) KRO_FUZZ_CHECK(++answers[r->m_id] == 1);
  // A root that goes on answers every request; one that ends (its init or a
  // mount's init failed, which ends the session) leaves the rest unanswered.
  KRO_FUZZ_CHECK(answers.size() == 4 || endedEarly);
  return 0;
}
