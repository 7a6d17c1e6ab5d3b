#include "platform/FileAttrs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <grp.h>
#include <pwd.h>

#include <set>
#include <tuple>
#include <vector>

#include "platform/AccountIds.h"
#include "platform/DirQuery.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/FileSecurity.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/NameOps.h"
#include "platform/NtStatus.h"
#include "tests/platform/PathTestUtil.h"

namespace {

namespace fs = std::filesystem;

TEST(FileAttrs, NamesNoWindowsPathCanAddress) {
  // Every name Linux allows, but for bytes that are no UTF-8 and the images
  // of the name mapping (NameMap.h; the names it cannot carry are its own
  // test's), in UTF-8 and in UTF-16.
  for (const char* good : {"a", "a.b", ".profile", "..x", "...", "caf\xC3\xA9", "with space", "colon:ok", "a\\b",
                           "a*", "a?", "a\"", "a<", "a>", "a|", "a\x1F", "a\x7F", "\xF0\x9F\x98\x80", "\xEF\x80\x80"})
    EXPECT_TRUE(plat::CanCarryName(good)) << good;
  for (const char16_t* good : {u"a", u"..x", u"...", u"caf\u00E9", u"colon:ok", u"\U0001F600", u"a.", u"a\\b",
                               u"a\x1F", u"a\x7F"})
    EXPECT_TRUE(plat::CanCarryName(std::u16string_view(good))) << plat::Utf16ToUtf8(good);
}

class DosBits : public ::testing::Test {
 protected:
  DosBits() : m_d(fs::canonical(m_dir.Posix()).string()), m_drives("C=/,D=" + m_d) {
    std::ofstream(m_d + "/f") << "data";
  }
  bool XattrsWork() { return setxattr((m_d + "/f").c_str(), "user.kro.probe", "1", 1, 0) == 0; }

  TempDir m_dir;
  std::string m_d;
  DrivesSetting m_drives;
};

TEST_F(DosBits, StoredBitsAndCreationTimeComeBack) {
  if (!XattrsWork()) GTEST_SKIP() << "no user extended attributes here";
  const HANDLE h = CreateFileW(u"D:\\f", GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO b{};
  b.CreationTime.QuadPart = 130000000000000000LL;
  b.FileAttributes = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
  ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b)) << GetLastError();
  FILE_BASIC_INFO got{};
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &got, sizeof got));
  EXPECT_EQ(got.FileAttributes,
            static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(got.CreationTime.QuadPart, 130000000000000000LL);
  EXPECT_EQ(GetFileAttributesW(u"D:\\f"), got.FileAttributes);
  struct stat st;
  ASSERT_EQ(stat((m_d + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);

  // NORMAL clears the stored bits and gives write permission back; the
  // change time cannot be set and nothing changes then.
  b = {};
  b.ChangeTime.QuadPart = 130000000000000000LL;
  b.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  EXPECT_FALSE(SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  b.ChangeTime.QuadPart = 0;
  ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b));
  EXPECT_EQ(GetFileAttributesW(u"D:\\f"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  CloseHandle(h);
}

// An attribute-only handle (no data access) reads the stored record and the
// name as a data handle does, and the one-look query gives what the two
// separate queries give.
TEST_F(DosBits, AttributeOnlyHandleAndOneLookQueryAgree) {
  if (!XattrsWork()) GTEST_SKIP() << "no user extended attributes here";
  std::ofstream(m_d + "/.dot") << "data";
  const HANDLE w = CreateFileW(u"D:\\.dot", GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO b{};
  b.CreationTime.QuadPart = 130000000000000000LL;
  b.FileAttributes = FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileInformationByHandle(w, FileBasicInfo, &b, sizeof b)) << GetLastError();
  CloseHandle(w);

  const HANDLE h = CreateFileW(u"D:\\.dot", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{}, alone{};
  FILE_BASIC_INFO basic{}, basicAlone{};
  ASSERT_TRUE(plat::QueryFileInformation(h, &info, &basic)) << GetLastError();
  ASSERT_TRUE(GetFileInformationByHandle(h, &alone));
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basicAlone, sizeof basicAlone));
  CloseHandle(h);
  EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(basic.FileAttributes, info.dwFileAttributes);
  EXPECT_EQ(basic.CreationTime.QuadPart, 130000000000000000LL);
  EXPECT_EQ(std::memcmp(&info, &alone, sizeof info), 0);
  EXPECT_EQ(basic.CreationTime.QuadPart, basicAlone.CreationTime.QuadPart);
  EXPECT_EQ(basic.LastAccessTime.QuadPart, basicAlone.LastAccessTime.QuadPart);
  EXPECT_EQ(basic.LastWriteTime.QuadPart, basicAlone.LastWriteTime.QuadPart);
  EXPECT_EQ(basic.ChangeTime.QuadPart, basicAlone.ChangeTime.QuadPart);
  EXPECT_EQ(basic.FileAttributes, basicAlone.FileAttributes);
  EXPECT_EQ((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, 4u);
}

// The mode, owner and group beside the Windows records: the one-look
// query, the query by name beneath a folder and the listing agree with
// stat; SetFileMode applies 07777 (set-id and sticky bits too) through any
// handle, and a symbolic link opened as itself has no bits to set.
TEST_F(DosBits, PosixStatusAndModeChanges) {
  ASSERT_EQ(chmod((m_d + "/f").c_str(), 04750), 0);
  ASSERT_EQ(mkdir((m_d + "/d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((m_d + "/d/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("f", (m_d + "/l").c_str()), 0);
  auto disk = [&](const char* name) {
    struct stat st;
    EXPECT_EQ(lstat((m_d + "/" + name).c_str(), &st), 0);
    return std::make_tuple(static_cast<DWORD>(st.st_mode), static_cast<DWORD>(st.st_uid),
                           static_cast<DWORD>(st.st_gid));
  };
  auto of = [](const plat::PosixStatus& p) { return std::make_tuple(p.mode, p.uid, p.gid); };

  const HANDLE h = CreateFileW(u"D:\\f", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  plat::PosixStatus posix;
  ASSERT_TRUE(plat::QueryFileInformation(h, &info, nullptr, &posix)) << GetLastError();
  EXPECT_EQ(of(posix), disk("f"));
  EXPECT_EQ(posix.mode, static_cast<DWORD>(S_IFREG | 04750));

  const HANDLE dir = CreateFileW(u"D:\\", GENERIC_READ, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  for (const char* name : {"d", "l"}) {
    FILE_BASIC_INFO basic{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    plat::PosixStatus p;
    const std::u16string w(name, name + 1);
    ASSERT_EQ(plat::QueryInformationBeneath(dir, w.c_str(), true, &info, &basic, &tag, &p), plat::ByName::Done);
    EXPECT_EQ(of(p), disk(name)) << name;
  }
  // The listing class: each entry's status between short name and name.
  std::vector<unsigned char> buf(8192);
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf.data(), static_cast<ULONG>(buf.size()),
                                 FileBothDirectoryPosixInformation, FALSE, nullptr, TRUE),
            STATUS_SUCCESS);
  std::set<std::string> seen;
  for (ULONG at = 0;;) {
    FILE_BOTH_DIR_INFORMATION w;
    std::memcpy(&w, &buf[at], offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
    FILE_BOTH_DIR_POSIX_INFORMATION e;
    std::memcpy(&e, &buf[at], offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, FileName));
    std::u16string name(w.FileNameLength / 2, u'\0');
    std::memcpy(name.data(), &buf[at + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, FileName)], w.FileNameLength);
    const std::string n(name.begin(), name.end());
    if (n != "." && n != "..") {
      EXPECT_EQ(std::make_tuple(DWORD{e.Mode}, DWORD{e.Uid}, DWORD{e.Gid}), disk(n.c_str())) << n;
      // The links and the size the system gives, a folder's included.
      struct stat st;
      ASSERT_EQ(lstat((m_d + "/" + n).c_str(), &st), 0);
      EXPECT_EQ(e.NumberOfLinks, static_cast<ULONG>(st.st_nlink)) << n;
      EXPECT_EQ(e.Size, static_cast<ULONGLONG>(st.st_size)) << n;
      seen.insert(n);
    }
    if (!w.NextEntryOffset) break;
    at += w.NextEntryOffset;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"d", "f", "l"}));
  CloseHandle(dir);

  // An attribute-only handle changes the bits; the type bits are dropped.
  ASSERT_TRUE(plat::SetFileMode(h, S_IFREG | 02711)) << GetLastError();
  EXPECT_EQ(std::get<0>(disk("f")), static_cast<DWORD>(S_IFREG | 02711));
  ASSERT_TRUE(plat::SetFileMode(h, 01604));
  EXPECT_EQ(std::get<0>(disk("f")), static_cast<DWORD>(S_IFREG | 01604));
  CloseHandle(h);
  const HANDLE link = CreateFileW(u"D:\\l", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(link, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(plat::SetFileMode(link, 0777));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(link);
  EXPECT_EQ(std::get<0>(disk("f")), static_cast<DWORD>(S_IFREG | 01604));
}

// Names of ids as ls -l gives them, and back: an id without a name is its
// number; a name that is neither an account nor a number has no id.
TEST(AccountIds, NamesOfIdsAndBack) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::u16string myName(me->pw_name, me->pw_name + std::strlen(me->pw_name));
  for (int round = 0; round < 2; ++round) {  // the second from what was kept
    EXPECT_EQ(plat::UserNameOfId(getuid()), myName);
    uint32_t id = 0;
    ASSERT_TRUE(plat::UserIdOfName(myName, &id));
    EXPECT_EQ(id, getuid());
    const group* g = getgrgid(getgid());
    ASSERT_NE(g, nullptr);
    const std::u16string groupName(g->gr_name, g->gr_name + std::strlen(g->gr_name));
    EXPECT_EQ(plat::GroupNameOfId(getgid()), groupName);
    ASSERT_TRUE(plat::GroupIdOfName(groupName, &id));
    EXPECT_EQ(id, getgid());
  }
  uint32_t unnamed = 54321;
  while (getpwuid(unnamed) || getgrgid(unnamed)) ++unnamed;
  const std::string digits = std::to_string(unnamed);
  const std::u16string number(digits.begin(), digits.end());
  EXPECT_EQ(plat::UserNameOfId(unnamed), number);
  EXPECT_EQ(plat::GroupNameOfId(unnamed), number);
  uint32_t id = 0;
  EXPECT_TRUE(plat::UserIdOfName(number, &id));
  EXPECT_EQ(id, unnamed);
  for (const char16_t* bad : {u"", u"no such account here", u"4294967295", u"99999999999", u"12a"}) {
    EXPECT_FALSE(plat::UserIdOfName(bad, &id)) << plat::Utf16ToUtf8(bad);
    EXPECT_FALSE(plat::GroupIdOfName(bad, &id)) << plat::Utf16ToUtf8(bad);
  }
}

TEST_F(DosBits, SecurityFromModeBitsAndBack) {
  chmod((m_d + "/f").c_str(), 0640);
  const HANDLE h = CreateFileW(u"D:\\f", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                   DACL_SECURITY_INFORMATION,
                            &owner, &group, &dacl, nullptr, &sd),
            0u);
  PSID me = nullptr;
  const std::string uid = std::to_string(getuid());
  ASSERT_TRUE(ConvertStringSidToSidW((u"S-1-22-1-" + std::u16string(uid.begin(), uid.end())).c_str(), &me));
  EXPECT_TRUE(EqualSid(owner, me));
  SECURITY_DESCRIPTOR_CONTROL control;
  DWORD revision;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_EQ(dacl->AceCount, 3);  // others have nothing: an Everyone entry without rights
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 1, &ace));
  const auto* group_ace = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(group_ace->Mask, 0x120089u);
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&group_ace->SidStart), group));
  ASSERT_TRUE(GetAce(dacl, 2, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0u);
  // Applied back as read, it leaves the mode as it was.
  ASSERT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr), 0u);

  // Owner read and write, Everyone read: Everyone includes the owner and
  // the group, so 0644.
  alignas(4) BYTE buf[256];
  auto* acl = reinterpret_cast<PACL>(buf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buf, ACL_REVISION));
  PSID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, 0x3, owner));
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, 0x80000000, everyone));
  ASSERT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), 0u);
  struct stat st;
  ASSERT_EQ(stat((m_d + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Everyone alone, read and write: nobody loses access, the owner least.
  alignas(4) BYTE only[64];
  auto* everyoneAcl = reinterpret_cast<PACL>(only);
  ASSERT_TRUE(InitializeAcl(everyoneAcl, sizeof only, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAceEx(everyoneAcl, ACL_REVISION, 0, 0x3, everyone));
  chmod((m_d + "/f").c_str(), 0600);
  ASSERT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, everyoneAcl, nullptr), 0u);
  ASSERT_EQ(stat((m_d + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), 0u);

  // A deny entry cannot be said by mode bits: refused, nothing changes.
  ASSERT_TRUE(AddAccessDeniedAceEx(acl, ACL_REVISION, 0, 0x1, everyone));
  EXPECT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, everyone, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_INVALID_OWNER));
  EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  ASSERT_EQ(stat((m_d + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  PSID sid = nullptr;
  for (const char16_t* bad : {u"S-1", u"S-2-1-0", u"S-1-x-0", u"X-1-1-0", u"S-1-1-4294967296"})
    EXPECT_FALSE(ConvertStringSidToSidW(bad, &sid)) << plat::Utf16ToUtf8(bad);
  LocalFree(me);
  LocalFree(everyone);
  LocalFree(sd);
  CloseHandle(h);
}

// Owner and group change as chown(2) allows: to what they are for anyone,
// to a group the caller belongs to, to anything for the superuser; any
// other change is "access denied" and changes nothing.
TEST_F(DosBits, OwnerAndGroupChangeAsTheSystemAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give files away";
  ASSERT_EQ(chmod(m_d.c_str(), 0755), 0);
  const std::string path = m_d + "/f";
  auto sid = [](int kind, uint32_t id) {
    const std::string text = "S-1-22-" + std::to_string(kind) + "-" + std::to_string(id);
    PSID s = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(std::u16string(text.begin(), text.end()).c_str(), &s));
    return s;
  };
  // Sets owner and/or group (ids of all ones: left out) by handle.
  auto change = [&](uint32_t uid, uint32_t gid) {
    const HANDLE h = CreateFileW(u"D:\\f", READ_CONTROL | WRITE_OWNER, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    PSID o = uid == ~0u ? nullptr : sid(1, uid), g = gid == ~0u ? nullptr : sid(2, gid);
    const DWORD e = SetSecurityInfo(h, SE_FILE_OBJECT,
                                    (o ? OWNER_SECURITY_INFORMATION : 0) | (g ? GROUP_SECURITY_INFORMATION : 0), o, g,
                                    nullptr, nullptr);
    LocalFree(o);
    LocalFree(g);
    CloseHandle(h);
    return e;
  };
  auto ids = [&] {
    struct stat st {};
    stat(path.c_str(), &st);
    return std::pair<uint32_t, uint32_t>(st.st_uid, st.st_gid);
  };

  // The superuser gives the file to anyone, names with or without accounts.
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(change(0, 0), 0u);
  EXPECT_EQ(change(54321, ~0u), 0u);
  EXPECT_EQ(ids(), std::make_pair(54321u, 0u));
  EXPECT_EQ(change(~0u, 54320), 0u);
  EXPECT_EQ(ids(), std::make_pair(54321u, 54320u));
  EXPECT_EQ(change(65534, 65534), 0u);
  EXPECT_EQ(ids(), std::make_pair(65534u, 65534u));

  // Another user: its own owner and group, and a group it belongs to.
  struct Case {
    const char* what;
    uint32_t uid, gid;
    DWORD error;
  };
  static const Case cases[] = {
      {"own owner and group", 65534, 65534, 0},
      {"a group it belongs to", ~0u, 54320, 0},
      {"back to its own group", 65534, 65534, 0},
      {"owner to another user", 0, ~0u, ERROR_ACCESS_DENIED},
      {"group it is not in", ~0u, 0, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    const auto before = ids();
    const int code = AsNobody([&] { return change(c.uid, c.gid) == c.error ? 0 : 1; }, {54320});
    EXPECT_EQ(code, 0) << c.what;
    if (c.error) EXPECT_EQ(ids(), before) << c.what;
    else
      EXPECT_EQ(ids(), std::make_pair(c.uid == ~0u ? before.first : c.uid, c.gid == ~0u ? before.second : c.gid))
          << c.what;
  }
}

// The current thread's descriptor: the process's user owns it with every
// thread right; other kernel objects have none to give.
TEST(ThreadSecurity, CurrentThreadBelongsToTheUser) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(GetCurrentThread(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd),
            0u);
  const std::string text = "S-1-22-1-" + std::to_string(geteuid());
  PSID me = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(std::u16string(text.begin(), text.end()).c_str(), &me));
  EXPECT_TRUE(EqualSid(owner, me));
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, static_cast<DWORD>(THREAD_ALL_ACCESS));
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), me));

  // The parts point into the descriptor: asking for them without it fails.
  EXPECT_EQ(GetSecurityInfo(GetCurrentThread(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetSecurityInfo(GetStdHandle(STD_INPUT_HANDLE), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  LocalFree(me);
  LocalFree(sd);
}

}  // namespace
