/*
 * Exercises loading a module at run time, looking up its functions by name, and the errors both
 * steps report. A loader goes through Init, lookups and Free in that order, and each lookup leaves
 * its address or error code in the Entry it was given. Failures arrive as WinApiError whose
 * operation text tells which step went wrong, unless the caller asked for a quiet result. The
 * DelayLoad tests use process-wide singletons instead, so what one test looks up there stays for
 * the rest of the process.
 */
#include "base/DllLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/DelayLoad.h"
#include "base/WException.h"
#include "platform/WinError.h"

namespace {

// Keeps the low byte of each unit, which is enough for the ASCII texts compared here. The length
// comes from n_, not from a terminator.
std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.n_; ++i) s.push_back(static_cast<char>(w.p_[i]));
  return s;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// libm's path in Windows form ("C:\lib\...\libm.so.6").
std::u16string LibmPath() {
  Dl_info info{};
  // cos is overloaded in C++; the typed pointer picks the double version so that its address can
  // be taken.
  double (*cosine)(double) = &::cos;
  if (!dladdr(reinterpret_cast<void*>(cosine), &info) || !info.dli_fname) return {};
  // The loader expects a Windows path, so /lib/libm.so.6 becomes C:\lib\libm.so.6. Asking the
  // dynamic linker avoids a fixed path, which would differ between systems.
  std::string p = std::string("C:") + info.dli_fname;
  for (char& c : p)
    if (c == '/') c = '\\';
  return Wide(p);
}

}  // namespace

TEST(DllLoader, AMissingModuleIsAWin32ErrorNamingTheOperation) {
  DllLoader loader;
  try {
    loader.Init(u"no-such-module-kro.dll", 0);
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "LoadLibraryEx()");
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_MOD_NOT_FOUND));
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // text is left open.
    EXPECT_EQ(Narrow(e.GetDescription()).rfind("LoadLibraryEx() failed: ", 0), 0u);
  }
  EXPECT_EQ(loader.Module(), nullptr);
  // Quietly: the loader just stays empty.
  EXPECT_NO_THROW(loader.Init(u"no-such-module-kro.dll", DllLoader::kQuiet));
  EXPECT_EQ(loader.Module(), nullptr);
}

TEST(DllLoader, ResolvesAndCachesEntriesOfARealModule) {
  const std::u16string path = LibmPath();
  ASSERT_FALSE(path.empty());
  DllLoader loader;
  loader.Init(SeqPtr<WCHAR>(path.c_str(), path.size()), 0);
  ASSERT_NE(loader.Module(), nullptr);

  DllLoader::Entry cosEntry("cos");
  auto fn = reinterpret_cast<double (*)(double)>(loader.GetProc(cosEntry, false));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(0.0), 1.0);
  // The entry now holds the address, so later calls have it at hand without another search.
  EXPECT_EQ(cosEntry.address.load(), reinterpret_cast<void*>(fn));
  EXPECT_NE(loader.GetProcUncached("sin"), nullptr);

  // A missing function: looked up once, the same error every time.
  DllLoader::Entry missing("no_such_function_kro");
  for (int i = 0; i < 2; ++i) {
    try {
      loader.GetProc(missing, false);
      FAIL() << "no exception";
    } catch (const WinApiError& e) {
      EXPECT_EQ(Narrow(e.GetOperation()), "GetProcAddress(no_such_function_kro)");
      EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_PROC_NOT_FOUND));
    }
  }
  EXPECT_EQ(missing.error.load(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // With true as the second argument a missing function gives null, even though the entry already
  // holds an error.
  EXPECT_EQ(loader.GetProc(missing, true), nullptr);
  EXPECT_THROW(loader.GetProcUncached("no_such_function_kro"), WinApiError);

  // A second Init on a loaded module is refused.
  EXPECT_THROW(loader.Init(SeqPtr<WCHAR>(path.c_str(), path.size()), 0), StrEnsureFailed);
  loader.Free();
  EXPECT_EQ(loader.Module(), nullptr);
}

TEST(DelayLoad, Kernel32ComesFromTheSystemDirectoryAndResolvesWhatTheSystemHas) {
  auto* k32 = LazySingleton<DelayLoadKernel32Dll>::Get();
  ASSERT_NE(k32->Module(), nullptr);
  // At() turns the enumerator into the entry that GetProc fills in.
  auto tick = reinterpret_cast<ULONGLONG (*)()>(k32->GetProc(k32->At(Kernel32Dll::GetTickCount64), false));
  ASSERT_NE(tick, nullptr);
  EXPECT_GT(tick(), 0u);
  // What the file queries, the attribute lists and the named pipes call.
  for (Kernel32Dll::Fn fn : {Kernel32Dll::GetFinalPathNameByHandleW, Kernel32Dll::GetFileInformationByHandleEx,
                             Kernel32Dll::SetFileInformationByHandle, Kernel32Dll::InitializeProcThreadAttributeList,
                             Kernel32Dll::UpdateProcThreadAttribute, Kernel32Dll::DeleteProcThreadAttributeList,
                             Kernel32Dll::GetNamedPipeClientProcessId, Kernel32Dll::GetSystemTimePreciseAsFileTime})
    EXPECT_NE(k32->GetProc(k32->At(fn), true), nullptr) << k32->At(fn).name;
  // Something this system lacks.
  EXPECT_EQ(k32->GetProc(k32->At(Kernel32Dll::IsWow64Process2), true), nullptr);
  try {
    // The quiet lookup above has already failed on this same entry. That must not silence a caller
    // who wants the exception.
    k32->GetProc(k32->At(Kernel32Dll::IsWow64Process2), false);
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "GetProcAddress(IsWow64Process2)");
  }
  // Only LazySingleton may make one.
  EXPECT_THROW(DelayLoadKernel32Dll(), LazySingleton<DelayLoadKernel32Dll>::IncorrectInstantiation);
}

TEST(DelayLoad, AMissingCrypt32ShowsOnlyWhenAFunctionIsAskedFor) {
  auto* c32 = LazySingleton<DelayLoadCrypt32Dll>::Get();
  // The singleton could be made without its module: a missing DLL leaves Module() null and throws
  // nothing yet. The error comes from GetProc and names the function asked for, not the load.
  // Where the module exists there is nothing to test.
  if (c32->Module()) GTEST_SKIP() << "this system has a Crypt32 module";
  try {
    c32->GetProc(c32->At(Crypt32Dll::CryptProtectMemory), false);
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "GetProcAddress(CryptProtectMemory)");
  }
}
