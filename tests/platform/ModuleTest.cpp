/*
 * Loads, queries and frees modules through the Windows calls and checks which handle, entry point
 * or error code comes back. A copy of the math library serves as the real module: it is stored as
 * kromath.so, asked for as kromath.dll, and its cos shows whether a lookup works. The later tests
 * turn to the built-in kernel32 and ntdll, first to the addresses their names resolve to, then to
 * the version they report. Order matters in the loading tests, since a handle is good only until
 * its last free.
 */
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"
#include "platform/ModuleSystem.h"
#include "platform/ModuleText.h"
#include "platform/NtEntry.h"
#include "platform/Pipe.h"
#include "platform/ProcThreadAttribute.h"
#include "platform/Time.h"
#include "tests/platform/PathTestUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The file of the math library this test is linked with, for a real module
// to load.
std::string LibmPath() {
  // RTLD_NOLOAD yields a handle only if the library is already in the process; the next line loads
  // it otherwise. Either way one reference is held, which the dlclose below gives back.
  void* dl = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!dl) dl = dlopen("libm.so.6", RTLD_NOW);
  link_map* map = nullptr;
  dlinfo(dl, RTLD_DI_LINKMAP, &map);
  // The text is copied while the reference is still held, because the link map belongs to the
  // loaded library.
  std::string path = map ? map->l_name : "";
  dlclose(dl);
  return path;
}

std::u16string W(const std::string& s) { return plat::Utf8ToUtf16(s); }

}  // namespace

TEST(Module, MissingModuleGivesModNotFound) {
  for (const char16_t* name : {u"no-such-module.dll", u"C:\\no\\such\\place\\x.dll",
                               u"/no/such/place/x.so", u"D:\\x.dll"}) {
    // Cleared in each round so that the code left by the previous name cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(name, nullptr, 0), nullptr) << plat::Utf16ToUtf8(name);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
}

TEST(Module, DllNameLoadsTheSharedObjectAndResolvesEntryPoints) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kro-module-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(LibmPath(), dir / "kromath.so",
                             std::filesystem::copy_options::overwrite_existing);
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the load below looks for it.
  std::ofstream(dir / "junk.so") << "not a module";

  // Windows form, any case of ".dll".
  const std::u16string name = W(plat::WindowsPathOf((dir / "kromath.DLL").string()));
  HMODULE m = LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(m, nullptr) << GetLastError();
  auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(GetProcAddress(m, "no_such_function"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // Its path comes back in Windows form, with the real file name.
  char16_t path[512];
  const DWORD n = GetModuleFileNameW(m, path, 512);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(plat::Utf16ToUtf8(std::u16string(path, n)),
            plat::WindowsPathOf((dir / "kromath.so").string()));

  // A second load gives the same handle; it stays loaded until the last free.
  HMODULE again = LoadLibraryW(W((dir / "kromath.dll").string()).c_str());
  // This load spelled the path with slashes and a lower-case ".dll", so equal handles also show
  // that both spellings lead to one module.
  EXPECT_EQ(again, m);
  EXPECT_TRUE(FreeLibrary(again));
  // Two loads and one free leave one reference, so the lookup must still work. The next free drops
  // the last one, and the free after that must fail.
  EXPECT_NE(GetProcAddress(m, "cos"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(FreeLibrary(m));

  // junk.so exists, so the name is found and the refusal has to be about its content: a bad
  // format, not a missing module.
  EXPECT_EQ(LoadLibraryW(W((dir / "junk.dll").string()).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(LoadLibraryExW(u"x.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  std::filesystem::remove_all(dir);
}

TEST(Module, DataFileLoadMapsTheFileWithoutLoadingIt) {
  TempDir tmp;
  std::filesystem::copy_file(LibmPath(), tmp.Posix("kromath.so"));
  std::ofstream(tmp.Posix("junk.so")) << "not a module, though long enough to hold a header of one.........";
  const std::u16string name = W(plat::WindowsPathOf(tmp.Posix("kromath.dll")));
  HMODULE data = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  // Mappings start on a page boundary, so the low bit of an address is free to mark a handle as
  // data only, as Windows does.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) & 1, 1u);
  // Nothing of it was loaded for execution, and it offers no entry point.
  EXPECT_EQ(dlopen(tmp.Posix("kromath.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(GetProcAddress(data, "cos"), nullptr);
  // A real load of the same file is a module of its own.
  HMODULE m = LoadLibraryW(name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, data);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_TRUE(FreeLibrary(data));
  // The handle went with its single free, so a second one finds no module.
  EXPECT_FALSE(FreeLibrary(data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // Both names end in ".dll": the first leads to junk.so, which is there but is no module, the
  // second to nothing. The two cases must stay apart in the error code.
  const struct {
    std::string file;
    DWORD error;
  } failures[] = {{"junk.dll", ERROR_BAD_EXE_FORMAT}, {"missing.dll", ERROR_MOD_NOT_FOUND}};
  for (const auto& f : failures) {
    SetLastError(0);
    const std::u16string n = W(plat::WindowsPathOf(tmp.Posix(f.file)));
    EXPECT_EQ(LoadLibraryExW(n.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << f.file;
    EXPECT_EQ(GetLastError(), f.error) << f.file;
  }
}

TEST(Module, PathsGoThroughTheDriveTableAndEntriesAreTheModulesOwn) {
  TempDir tmp;
  std::filesystem::copy_file(LibmPath(), tmp.Posix("kromath.so"));
  // With C: set to the temporary folder, "\kromath.dll" means kromath.so in that folder. Locals
  // are destroyed in reverse order, so the folder outlives both objects that were given its path.
  DrivesSetting drives("C=" + tmp.Posix());
  InDir in(tmp.Posix());
  // A path without a drive lies on the current drive, under its root.
  HMODULE m = LoadLibraryW(u"\\kromath.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(m, "cos"), nullptr);
  // What the module merely uses (the C library) is not its export.
  for (const char* name : {"malloc", "getenv"}) {
    // dlsym on a library handle also searches the libraries it depends on and would find these
    // names, so the lookup has to check which module a symbol comes from.
    EXPECT_EQ(GetProcAddress(m, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  EXPECT_TRUE(FreeLibrary(m));
  // A failed load leaves no module, and no module finds nothing.
  EXPECT_EQ(LoadLibraryW(u"\\..\\..\\..\\usr\\lib\\x86_64-linux-gnu\\libm.so.6"), nullptr);
  // In glibc a null handle means RTLD_DEFAULT, a search of the whole process. Handing it on to
  // dlsym would find getenv and malloc, so null must be refused first, and as a missing module
  // rather than a missing function.
  for (const char* name : {"getenv", "malloc", "cos"}) {
    EXPECT_EQ(GetProcAddress(nullptr, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
}

TEST(Module, ExecutablePathIsInWindowsForm) {
  char16_t path[8];
  // A path that does not fit is cut to 7 characters and a terminator, and the call returns the
  // buffer size, 8. A return equal to the size therefore means "cut", while a full result returns
  // its length without the terminator.
  const DWORD cut = GetModuleFileNameW(nullptr, path, 8);
  EXPECT_EQ(cut, 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(path[7], 0);
  char16_t full[4096];
  const DWORD n = GetModuleFileNameW(nullptr, full, 4096);
  ASSERT_GT(n, 0u);
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(len, 0);
  EXPECT_EQ(plat::Utf16ToUtf8(std::u16string(full, n)),
            plat::WindowsPathOf(std::string(exe, static_cast<size_t>(len))));
  EXPECT_EQ(std::u16string(full, 3), u"C:\\");
}

TEST(Module, SystemModulesOfferTheLayersFunctions) {
  HMODULE kernel32 = GetModuleHandleW(u"KERNEL32.DLL");
  ASSERT_NE(kernel32, nullptr);
  // The upper-case bare name above and this full path must both end at the same built-in module.
  EXPECT_EQ(LoadLibraryExW(u"C:\\Windows\\System32\\kernel32.dll", nullptr, 0), kernel32);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount64")),
            reinterpret_cast<void*>(&GetTickCount64));
  // What the code looks up by name resolves to the layer's own functions.
  struct Export {
    const char16_t* module;
    const char* name;
    // Held as a plain address, since the functions have different signatures and only their
    // identity is compared.
    void* function;
  };
  const Export exports[] = {
      {u"ntdll", "NtQueryObject", reinterpret_cast<void*>(&NtQueryObject)},
      {u"ntdll", "NtQueryVolumeInformationFile", reinterpret_cast<void*>(&NtQueryVolumeInformationFile)},
      {u"ntdll", "RtlEnterCriticalSection", reinterpret_cast<void*>(&RtlEnterCriticalSection)},
      {u"ntdll", "RtlLeaveCriticalSection", reinterpret_cast<void*>(&RtlLeaveCriticalSection)},
      {u"kernel32", "GetFinalPathNameByHandleW", reinterpret_cast<void*>(&GetFinalPathNameByHandleW)},
      {u"kernel32", "GetFileInformationByHandleEx", reinterpret_cast<void*>(&GetFileInformationByHandleEx)},
      {u"kernel32", "SetFileInformationByHandle", reinterpret_cast<void*>(&SetFileInformationByHandle)},
      {u"kernel32", "GetNamedPipeClientProcessId", reinterpret_cast<void*>(&GetNamedPipeClientProcessId)},
      {u"kernel32", "InitializeProcThreadAttributeList",
       reinterpret_cast<void*>(&InitializeProcThreadAttributeList)},
      {u"kernel32", "UpdateProcThreadAttribute", reinterpret_cast<void*>(&UpdateProcThreadAttribute)},
      {u"kernel32", "DeleteProcThreadAttributeList", reinterpret_cast<void*>(&DeleteProcThreadAttributeList)},
  };
  for (const Export& e : exports)
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(e.module), e.name)), e.function) << e.name;
  // Exports are per module: a kernel32 name is not found in ntdll.
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"ntdll"), "GetFinalPathNameByHandleW"), nullptr);
  // Entry points the layer does not offer are missing, as on an older system.
  EXPECT_EQ(GetProcAddress(kernel32, "IsWow64Process2"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(kernel32));
  // Freeing kernel32 above succeeds, and the built-in modules can still be asked for. A null name,
  // on the next line, stands for the executable.
  EXPECT_NE(GetModuleHandleW(u"ntdll"), nullptr);
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

namespace {

// Tells whether the reported version is at least major.minor with service pack sp. The fields are
// compared as one version, the higher field deciding first: 6.1 sp1 is met by 10.0 sp0 because 10
// is above 6, while 10.0 sp1 is not, as only the service pack is left to decide.
bool AtLeast(DWORD major, DWORD minor, WORD sp) {
  // What a version helper asks: major, minor and service pack together.
  auto* verify = reinterpret_cast<NTSTATUS (*)(OSVERSIONINFOEXW*, ULONG, ULONGLONG)>(
      GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "RtlVerifyVersionInfo"));
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.wServicePackMajor = sp;
  // Each call returns the mask with one more condition added, so the result must be passed on to
  // the next call or the earlier conditions are lost.
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return verify(&v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) ==
         STATUS_SUCCESS;
}

}  // namespace

TEST(Version, AnswersAsACurrentWindows) {
  struct Case {
    DWORD major, minor;
    WORD sp;
    bool expected;
  } cases[] = {{5, 0, 4, true},  {5, 1, 0, true}, {5, 2, 0, true},  {6, 0, 0, true},
               {6, 1, 1, true},  {6, 2, 0, true}, {10, 0, 0, true}, {10, 0, 1, false},
               {10, 1, 0, false}, {11, 0, 0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(AtLeast(c.major, c.minor, c.sp), c.expected) << c.major << "." << c.minor << " sp" << c.sp;

  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  // The extended structure begins with the fields of the plain one, which allows the cast; the
  // size set above tells the call which of the two it was given.
  ASSERT_EQ(RtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&v)), STATUS_SUCCESS);
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_GT(v.dwBuildNumber, 0u);
  OSVERSIONINFOW small{};
  // This size belongs to neither version structure, so the call must refuse it rather than fill
  // the fields.
  small.dwOSVersionInfoSize = 100;
  EXPECT_EQ(RtlGetVersion(&small), STATUS_INVALID_PARAMETER);

  // The probe of the real version finds no compatibility answer: the
  // reported version equals itself in major, build and service pack.
  ULONGLONG eq = VerSetConditionMask(0, VER_MAJORVERSION | VER_BUILDNUMBER | VER_SERVICEPACKMAJOR,
                                     VER_EQUAL);
  // 0x26 joins VER_MAJORVERSION (2), VER_BUILDNUMBER (4) and VER_SERVICEPACKMAJOR (0x20), the
  // fields named in the condition.
  EXPECT_EQ(RtlVerifyVersionInfo(&v, 0x26, eq), STATUS_SUCCESS);
  v.dwBuildNumber += 1;
  EXPECT_EQ(RtlVerifyVersionInfo(&v, 0x26, eq), STATUS_REVISION_MISMATCH);
  ULONGLONG gt = VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER);
  // The build was one above the reported one, so taking 2 away leaves it one below, and "greater"
  // then holds.
  v.dwBuildNumber -= 2;
  EXPECT_EQ(RtlVerifyVersionInfo(&v, VER_BUILDNUMBER, gt), STATUS_SUCCESS);
  // A field without a condition, or no field at all, is a bad request.
  EXPECT_EQ(RtlVerifyVersionInfo(&v, VER_MINORVERSION, gt), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlVerifyVersionInfo(&v, 0, gt), STATUS_INVALID_PARAMETER);
  // The build is still one below the reported one, so equality fails. The Win32 form answers FALSE
  // and puts the reason in the last error instead of returning a status.
  EXPECT_FALSE(VerifyVersionInfoW(&v, 0x26, eq));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
}
