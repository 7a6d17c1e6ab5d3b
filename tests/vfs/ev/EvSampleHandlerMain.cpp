// ev-sample-handler: an event handler that serves one directory over the
// event pipe. It reads requests on its standard input and answers each on
// its standard output (EvPipeFrames.h), one at a time.
//
//   ev-sample-handler [--raw-names] DIR
//
// A name (or a link's text) whose bytes are not UTF-8 is left out of
// listings (a link's text is refused). With --raw-names it is passed on as
// its bytes instead, which the process leaves out of the listing itself,
// with a log record: the tests use it to show that.
//
// Every path it is sent is a slash path below DIR (a mount's RootPath, when
// it has one, is already part of it). Paths with a ".." component are
// refused and an open does not follow a link in the last component; links
// elsewhere inside DIR are followed as the system follows them, so serve a
// folder whose links stay inside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroWrite.h"
#include "platform/CodePage.h"
#include "platform/ModuleText.h"
#include "tests/vfs/ev/EvPipeFrames.h"

namespace {

using Content = RefPtrConst<QuantumS>;

// The absolute path put in front of each accepted request path. It has no slash at its end,
// because Local() appends a path that starts with one. main() sets it before the first request.
std::string g_dir;
bool g_rawNames = false;

// One open file or directory. Open requests set fd and leave dir null, while OpenDir requests set
// dir and leave fd at -1, so a handler tells the kinds apart by testing either. The path is the
// local one used at the open.
struct Open {
  int fd = -1;
  DIR* dir = nullptr;
  std::string path;
};
// Maps a handle's number to its entry. A std::map keeps its entries in place when others are added
// or removed, so a pointer from FindOpen() holds until that entry is erased.
std::map<uint64_t, Open> g_open;
// The number of the next handle. It only goes up, so the number of a closed handle is not given to
// a later open and stays unknown to FindOpen().
uint64_t g_next = 1;

// A null string gives an empty one, which Local() then refuses as a path.
std::string Utf8(const RefPtrConst<QtStr>& s) {
  if (!s) return std::string();
  const SeqPtr<WCHAR> v = s->AsSeq();
  return plat::Utf16ToUtf8(std::u16string(v.data(), v.size()));
}

RefPtrConst<QtStr> Wide(const std::string& s) {
  const std::u16string w = plat::Utf8ToUtf16(s);
  return RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

// Whether text of the file system (a name, a link's text) is UTF-8. A
// client's codec carries UTF-8 text alone, so a name whose bytes are not
// UTF-8 is no name a client can be given; such names are left out.
bool IsUtf8(const std::string& s) {
  bool invalid = false;
  plat::Utf8ToUtf16Units(s.data(), s.size(), nullptr, &invalid);
  return !invalid;
}

// Text of the file system for the pipe, as its bytes when they are not
// UTF-8 (--raw-names).
RefPtrConst<QtStr> Passed(const std::string& s) {
  // UTF-8 text goes out as an ordinary string; other bytes are held by RawBytesStr, which encodes
  // them unchanged. The callers drop or refuse such text unless g_rawNames is set, so the second
  // case is reached only with the option.
  if (IsUtf8(s)) return Wide(s);
  return RefPtrConst<QtStr>(new evpipe::RawBytesStr(s));
}

// The local path of a request path; false for one that could leave DIR.
bool Local(const RefPtrConst<QtStr>& p, std::string& out) {
  // The path must start with a slash and hold no NUL byte: the system calls take c_str(), which
  // would end at the NUL, so the path used would differ from the path checked here.
  const std::string s = Utf8(p);
  if (s.empty() || s[0] != '/' || s.find('\0') != std::string::npos) return false;
  size_t i = 0;
  // Goes through the pieces between slashes. For "/a/../b" the pieces are an empty one, "a" and
  // then "..", which is refused. "/..a" passes, since only a whole piece equal to ".." counts. The
  // last piece ends at the size of the text, which puts i past it and ends the loop.
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (s.compare(i, j - i, "..") == 0 && j - i == 2) return false;
    i = j + 1;
  }
  out = g_dir + s;
  return true;
}

// Turns a system error into a status code for the answer. Errors without a case of their own, such
// as EIO, are reported as OpUnsuccessful, so the client still gets an answer.
uint32_t StatusOfErrno(int e) {
  switch (e) {
    case ENOENT: return static_cast<uint32_t>(KroStatusCode::NoSuchFile);
    case EACCES:
    case EPERM: return static_cast<uint32_t>(KroStatusCode::PermissionDenied);
    case EEXIST: return static_cast<uint32_t>(KroStatusCode::FileAlreadyExists);
    case ENOTEMPTY: return static_cast<uint32_t>(KroStatusCode::DirNotEmpty);
    case ENOTDIR: return static_cast<uint32_t>(KroStatusCode::NotADirectory);
    case EISDIR: return static_cast<uint32_t>(KroStatusCode::FileIsADirectory);
    case ENOSPC: return static_cast<uint32_t>(KroStatusCode::NoSpaceOnFilesystem);
    case ELOOP: return static_cast<uint32_t>(KroStatusCode::LinkLoop);
    default: return static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
  }
}

Content Status(uint32_t code) {
  static const char* const texts[] = {"", "End of file.", "No such file.", "Permission denied.", "Failure."};
  // The bound keeps the index inside the table. Codes 1 to 3 have their own text, and those from 4
  // up share "Failure.".
  const char* text = code < 5 ? texts[code] : "Failure.";
  return Content(new QtKroStatus(static_cast<KroStatusCode>(code), Wide(text), Wide(code ? "en" : "")));
}

// Fills the attributes from a stat result. The flags name the fields that are filled, so a field
// added here needs its flag too. The type comes from the mode, and Symlink can appear only when
// the caller's stat call did not follow the link.
RefPtrConst<QtKroAttrs> AttrsOf(const struct stat& st) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = KroAttrFlag::Size | KroAttrFlag::Permissions | KroAttrFlag::AccessTime | KroAttrFlag::ModifyTime;
  a->m_type = S_ISDIR(st.st_mode) ? KroType::Directory : S_ISREG(st.st_mode) ? KroType::Regular
              : S_ISLNK(st.st_mode) ? KroType::Symlink : KroType::Special;
  a->m_size = static_cast<uint64_t>(st.st_size);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits: mode
  // 0100644 becomes 0644.
  a->m_permissions = st.st_mode & 07777;
  a->m_accessTime = static_cast<uint64_t>(st.st_atime);
  a->m_modifyTime = static_cast<uint64_t>(st.st_mtime);
  return RefPtrConst<QtKroAttrs>(a.Get());
}

// Writes the number as eight bytes, lowest first: 258 (0x0102) becomes 02 01 and six zero bytes.
// FindOpen() relies on this order and length.
RefPtrConst<QtBytes> HandleBytes(uint64_t n) {
  RefPtr<QtBytes> b(new QtBytes);
  for (int i = 0; i < 8; ++i) b->GetWritable().push_back(static_cast<unsigned char>(n >> (8 * i)));
  return RefPtrConst<QtBytes>(b.Get());
}

// Reverses HandleBytes() by reading from the last byte to the first. A missing handle, one that is
// not eight bytes long, or an unknown number gives null, which callers answer with InvalidHandle.
Open* FindOpen(const RefPtrConst<QtBytes>& h) {
  if (!h || h->GetData().size() != 8) return nullptr;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | h->GetData()[i];
  auto it = g_open.find(n);
  return it == g_open.end() ? nullptr : &it->second;
}

// What Serve() returns for main() to send. The type must match the class of the content, for
// example Handle with QtKroHandle.
struct Answer {
  KroResponseType type = KroResponseType::Status;
  Content content;
};

// Takes an errno value. Callers pass it right after the failed call, before another call can
// change it.
Answer Fail(int e) { return Answer{KroResponseType::Status, Status(StatusOfErrno(e))}; }
Answer Ok() { return Answer{KroResponseType::Status, Status(0)}; }
// For outcomes the handler decides itself, without an errno.
Answer Code(KroStatusCode c) { return Answer{KroResponseType::Status, Status(static_cast<uint32_t>(c))}; }

// Carries out one request to its end and returns its one answer. Each case first casts the content
// to the class its type calls for; a null result is answered as an error before any field is read.
Answer Serve(const QtKroEvRequest& q) {
  std::string path;
  auto bad = Code(KroStatusCode::InvalidFilename);
  switch (q.m_type) {
    case KroRequestType::Open: {
      const QtKroOpen* c = q.m_content.DynCast<QtKroOpen>();
      if (!c || !Local(c->m_fileName, path)) return bad;
      // Write access also opens for reading, so one handle serves both Read and Write. Append
      // opens the same way, without O_APPEND, so the offset in each Write request decides where
      // its bytes land.
      int flags = (c->m_desiredAccess & (KroAccessFlag::Write | KroAccessFlag::Append)) ? O_RDWR : O_RDONLY;
      switch (c->m_flags & KroOpenFlag::AccessDisposition) {
        case KroOpenFlag::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case KroOpenFlag::CreateTruncate: flags |= O_CREAT | O_TRUNC; break;
        case KroOpenFlag::OpenOrCreate: flags |= O_CREAT; break;
        case KroOpenFlag::TruncateExisting: flags |= O_TRUNC; break;
        // The other dispositions add no flag: a missing file is not created, and the open fails
        // with ENOENT, sent as NoSuchFile.
        default: break;
      }
      // Asked before the open, which may create the file; afterwards the answer could not tell a
      // new file from an old one.
      const bool existed = access(path.c_str(), F_OK) == 0;
      // A link as the last component fails with ELOOP, sent as LinkLoop; with CreateNew it fails
      // with EEXIST instead, because of O_EXCL. The mode applies only to a file created here and
      // is reduced by the umask.
      const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return Fail(errno);
      struct stat st;
      // A directory can be opened read-only, so success does not prove a file. The descriptor is
      // not in g_open yet and must be closed here, or nothing would close it.
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return Code(KroStatusCode::FileIsADirectory);
      }
      const uint64_t n = g_next++;
      g_open[n] = Open{fd, nullptr, path};
      return Answer{KroResponseType::Handle, Content(new QtKroHandle(HandleBytes(n), !existed))};
    }
    case KroRequestType::OpenDir: {
      const QtKroOpenDir* c = q.m_content.DynCast<QtKroOpenDir>();
      if (!c || !Local(c->m_path, path)) return bad;
      DIR* d = opendir(path.c_str());
      if (!d) return Fail(errno);
      const uint64_t n = g_next++;
      // The fd of -1 makes Read and Write refuse this handle.
      g_open[n] = Open{-1, d, path};
      return Answer{KroResponseType::Handle, Content(new QtKroHandle(HandleBytes(n), false))};
    }
    case KroRequestType::Close: {
      const QtKroClose* c = q.m_content.DynCast<QtKroClose>();
      Open* o = c ? FindOpen(c->m_handle) : nullptr;
      if (!o) return Code(KroStatusCode::InvalidHandle);
      if (o->fd >= 0) close(o->fd);
      if (o->dir) closedir(o->dir);
      // FindOpen() gives the entry but not its key, so the entry is found again by its address.
      // Erasing it ends both o and the iterator, hence the break.
      for (auto it = g_open.begin(); it != g_open.end(); ++it)
        if (&it->second == o) {
          g_open.erase(it);
          break;
        }
      return Ok();
    }
    case KroRequestType::Read: {
      const QtKroRead* c = q.m_content.DynCast<QtKroRead>();
      Open* o = c ? FindOpen(c->m_handle) : nullptr;
      if (!o || o->fd < 0) return Code(KroStatusCode::InvalidHandle);
      RefPtr<QtBytes> data(new QtBytes);
      // At most 1 MiB per answer: a request for 3 MiB gets up to 1048576 bytes, and the client
      // must ask for the rest at a later offset.
      const uint32_t len = c->m_length > (1u << 20) ? (1u << 20) : c->m_length;
      data->GetWritable().resize(len);
      const ssize_t r = pread(o->fd, data->GetWritable().data(), len, static_cast<off_t>(c->m_offset));
      if (r < 0) return Fail(errno);
      // No bytes for a nonzero length means the offset is at or past the end. A request for zero
      // bytes is answered with empty data instead.
      if (r == 0 && len != 0) return Code(KroStatusCode::Eof);
      // Cuts the buffer to what was read: 100 bytes asked at offset 4 of a 10-byte file give 6.
      data->GetWritable().resize(static_cast<uint64_t>(r));
      return Answer{KroResponseType::Data, Content(new QtKroData(RefPtrConst<QtBytes>(data.Get()), false))};
    }
    case KroRequestType::Write: {
      const QtKroWrite* c = q.m_content.DynCast<QtKroWrite>();
      Open* o = c ? FindOpen(c->m_handle) : nullptr;
      if (!o || o->fd < 0) return Code(KroStatusCode::InvalidHandle);
      // Missing data counts as no bytes, so the loop is skipped and the answer is Ok.
      const SeqPtr<unsigned char> d = c->m_data ? c->m_data->GetData() : SeqPtr<unsigned char>();
      uint64_t done = 0;
      // One call may write less than asked. For 10 bytes at offset 100, if the first call writes
      // 6, the next writes 4 at 106. Bytes written before an error stay in the file.
      while (done < d.size()) {
        const ssize_t w = pwrite(o->fd, d.data() + done, d.size() - done, static_cast<off_t>(c->m_offset + done));
        if (w < 0) return Fail(errno);
        done += static_cast<uint64_t>(w);
      }
      return Ok();
    }
    case KroRequestType::ReadDir: {
      const QtKroReadDir* c = q.m_content.DynCast<QtKroReadDir>();
      Open* o = c ? FindOpen(c->m_handle) : nullptr;
      if (!o || !o->dir) return Code(KroStatusCode::InvalidHandle);
      RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);
      // Up to 100 names an answer; the provider gives the client "." and "..".
      while (names->Size() < 100) {
        errno = 0;
        struct dirent* e = readdir(o->dir);
        if (!e) break;
        const std::string n = e->d_name;
        // Entries skipped here do not count towards the limit.
        if (n == "." || n == ".." || (!g_rawNames && !IsUtf8(n))) continue;
        struct stat st;
        // Looks at the entry itself, so a link is listed as a link. An entry that cannot be
        // examined, for example because it was just removed, is left out and the listing goes on.
        if (fstatat(dirfd(o->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        names->Add(RefPtrConst<QtKroName>(new QtKroName(Passed(n), AttrsOf(st))));
      }
      // The DIR keeps its position between requests, so each answer continues the last. A folder
      // of 250 names that all pass gives 100, 100, 50 and then Eof; an empty one gives Eof at
      // once.
      if (names->Size() == 0) return Code(KroStatusCode::Eof);
      return Answer{KroResponseType::Names,
                    Content(new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(names.Get()), false))};
    }
    case KroRequestType::Stat:
    case KroRequestType::FStat: {
      struct stat st;
      int r;
      if (q.m_type == KroRequestType::FStat) {
        const QtKroFStat* c = q.m_content.DynCast<QtKroFStat>();
        Open* o = c ? FindOpen(c->m_handle) : nullptr;
        if (!o) return Code(KroStatusCode::InvalidHandle);
        // A directory handle has no fd of its own, so the one inside its DIR is used.
        r = o->fd >= 0 ? fstat(o->fd, &st) : fstat(dirfd(o->dir), &st);
      } else {
        const QtKroStat* c = q.m_content.DynCast<QtKroStat>();
        if (!c || !Local(c->m_path, path)) return bad;
        r = c->m_followSymlink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
      }
      if (r != 0) return Fail(errno);
      return Answer{KroResponseType::Attrs, Content(AttrsOf(st).Get())};
    }
    case KroRequestType::SetStat:
    case KroRequestType::FSetStat: {
      RefPtrConst<QtKroAttrs> a;
      if (q.m_type == KroRequestType::FSetStat) {
        const QtKroFSetStat* c = q.m_content.DynCast<QtKroFSetStat>();
        Open* o = c ? FindOpen(c->m_handle) : nullptr;
        if (!o) return Code(KroStatusCode::InvalidHandle);
        path = o->path;
        a = c->m_attrs;
      } else {
        const QtKroSetStat* c = q.m_content.DynCast<QtKroSetStat>();
        if (!c || !Local(c->m_path, path)) return bad;
        a = c->m_attrs;
      }
      // Without attributes there is nothing to change, which counts as success.
      if (!a) return Ok();
      // The order matters. The size comes before the permissions, since the new mode may take away
      // the write access truncate needs, and the times come last, since truncate changes the
      // modification time. When a step fails, earlier ones stay in effect.
      if ((a->m_validAttrFlags & KroAttrFlag::Size) && truncate(path.c_str(), static_cast<off_t>(a->m_size)) != 0)
        return Fail(errno);
      if ((a->m_validAttrFlags & KroAttrFlag::Permissions) && chmod(path.c_str(), a->m_permissions & 07777) != 0)
        return Fail(errno);
      if (a->m_validAttrFlags & (KroAttrFlag::AccessTime | KroAttrFlag::ModifyTime)) {
        // UTIME_OMIT leaves a time as it is, so a request with only ModifyTime does not touch the
        // access time.
        struct timespec t[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (a->m_validAttrFlags & KroAttrFlag::AccessTime) t[0] = {static_cast<time_t>(a->m_accessTime), 0};
        if (a->m_validAttrFlags & KroAttrFlag::ModifyTime) t[1] = {static_cast<time_t>(a->m_modifyTime), 0};
        if (utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) return Fail(errno);
      }
      return Ok();
    }
    case KroRequestType::Remove: {
      const QtKroRemove* c = q.m_content.DynCast<QtKroRemove>();
      if (!c || !Local(c->m_fileName, path)) return bad;
      return unlink(path.c_str()) == 0 ? Ok() : Fail(errno);
    }
    case KroRequestType::MkDir: {
      const QtKroMkDir* c = q.m_content.DynCast<QtKroMkDir>();
      if (!c || !Local(c->m_path, path)) return bad;
      if (mkdir(path.c_str(), 0755) == 0) return Ok();
      // The new directory is not expected to exist, so ENOENT here speaks of its parent, which is
      // reported as NoSuchPath and not as NoSuchFile.
      return errno == ENOENT ? Code(KroStatusCode::NoSuchPath) : Fail(errno);
    }
    case KroRequestType::RmDir: {
      const QtKroRmDir* c = q.m_content.DynCast<QtKroRmDir>();
      if (!c || !Local(c->m_path, path)) return bad;
      return rmdir(path.c_str()) == 0 ? Ok() : Fail(errno);
    }
    case KroRequestType::Rename: {
      const QtKroRename* c = q.m_content.DynCast<QtKroRename>();
      std::string to;
      if (!c || !Local(c->m_oldPath, path) || !Local(c->m_newPath, to)) return bad;
      // The rename call replaces an existing file without asking, so the target is looked for
      // first unless the request allows overwriting.
      if (!(c->m_flags & KroRenameFlag::Overwrite) && access(to.c_str(), F_OK) == 0)
        return Code(KroStatusCode::FileAlreadyExists);
      return rename(path.c_str(), to.c_str()) == 0 ? Ok() : Fail(errno);
    }
    case KroRequestType::ReadLink: {
      const QtKroReadLink* c = q.m_content.DynCast<QtKroReadLink>();
      if (!c || !Local(c->m_path, path)) return bad;
      char buf[4096];
      const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      if (n < 0) return Fail(errno);
      // readlink() does not end the text with a NUL, so its length must come from the return
      // value.
      const std::string text(buf, static_cast<size_t>(n));
      if (!g_rawNames && !IsUtf8(text)) return Code(KroStatusCode::OpUnsuccessful);
      return Answer{KroResponseType::Name, Content(new QtKroName(Passed(text), RefPtrConst<QtKroAttrs>(new QtKroAttrs)))};
    }
    case KroRequestType::Link: {
      const QtKroLink* c = q.m_content.DynCast<QtKroLink>();
      // Only symbolic links are made; a hard link request, wrong content and a refused path all
      // get the same answer.
      if (!c || !c->m_symlink || !Local(c->m_newLinkPath, path)) return Code(KroStatusCode::OpUnsupported);
      return symlink(Utf8(c->m_existingPath).c_str(), path.c_str()) == 0 ? Ok() : Fail(errno);
    }
    case KroRequestType::Statvfs: {
      const QtKroStatvfs* c = q.m_content.DynCast<QtKroStatvfs>();
      struct statvfs s;
      if (!c || !Local(c->m_path, path)) return bad;
      if (statvfs(path.c_str(), &s) != 0) return Fail(errno);
      return Answer{KroResponseType::StatvfsReply,
                    Content(new QtKroStatvfsReply(s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files,
                                                  s.f_ffree, s.f_favail, s.f_fsid, s.f_flag, s.f_namemax))};
    }
    // Types not handled above are answered too, since each request is owed one response.
    default: return Code(KroStatusCode::OpUnsupported);
  }
}

}  // namespace

// Exits with 2 for bad arguments or a DIR that cannot be resolved, with 1 when an answer cannot be
// written, and with 0 when no further request can be read.
int main(int argc, char** argv) {
  g_rawNames = argc == 3 && std::string(argv[1]) == "--raw-names";
  // The flag counts as 1 when set, so exactly three arguments are needed with the option and two
  // without, the program's name included.
  if (argc != 2 + g_rawNames) {
    // Messages go to standard error because standard output carries the frames.
    fprintf(stderr, "usage: ev-sample-handler [--raw-names] DIR\n");
    return 2;
  }
  const char* dir = argv[argc - 1];
  char real[4096];
  // Makes the path absolute and resolves its links, so later requests do not depend on the working
  // directory.
  if (!realpath(dir, real)) {
    fprintf(stderr, "ev-sample-handler: %s: no such directory\n", dir);
    return 2;
  }
  g_dir = real;
  // For the root, "/" + "/a" would give "//a"; with the prefix cleared it is "/a".
  if (g_dir == "/") g_dir.clear();
  evpipe::RegisterMessages();
  RefPtr<QtKroEvRequest> q;
  while (evpipe::ReadRequest(0, q)) {
    // The next request is read only after this answer is written, so g_open and g_next are used by
    // one thread and need no lock.
    const Answer a = Serve(q.GetRef());
    if (!evpipe::WriteResponse(1, q->m_id, a.type, a.content)) return 1;
  }
  return 0;
}
