/*
 * Loads a profile file into a configuration, and applies queued changes to a file on disk. Both
 * paths open the file through the same locking helper, retry sharing violations until a deadline,
 * and read all bytes before decoding. Loading drops the lock after the read, then settles the zone
 * question, and decodes last. Updating keeps its exclusive lock from the first read until after
 * the rename, so the merge rests on the very content that it replaces. The one mutable global is
 * an atomic number that keeps replacement names apart within a process.
 */
#include "ssh/client/profile/TskConfigFile.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "base/Guards.h"
#include "base/NoCrtAllocFail.h"
#include "base/WException.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "crypto/ByteBuffers.h"
#include "platform/File.h"
#include "platform/FileEnd.h"
#include "platform/FileQuery.h"
#include "platform/FileStreams.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/NameOps.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "platform/Wait.h"
#include "ssh/client/profile/WriteAllToFile.h"

namespace TskConfigFile {

namespace {

using WStr = basic_ncstring<WCHAR>;

WStr Terminated(SeqPtr<WCHAR> s) {
  WStr w(s);
  return w;
}

// The full form of a path; the path as it is when that fails.
WStr FullPath(SeqPtr<WCHAR> path) {
  // The path is resolved before any retry loop starts, so later attempts and the names derived
  // from it don't depend on a change of the current directory.
  const WStr in = Terminated(path);
  WCHAR buf[4096];
  const DWORD n = GetFullPathNameW(in.c_str(), 4096, buf, nullptr);
  // For a buffer that is too small the call returns the size it needs, so 4096 or more means that
  // buf holds no usable path.
  if (n == 0 || n >= 4096) return in;
  return WStr(SeqPtr<WCHAR>(buf, n));
}

// Opens the file with the sharing of this layer and its advisory lock.
// INVALID_HANDLE_VALUE with ERROR_SHARING_VIOLATION while another process
// holds a conflicting lock, or when the path meanwhile names another file
// (an update replaced it): the caller then tries again.
HANDLE OpenLocked(const WStr& path, DWORD access, bool exclusive) {
  // Delete sharing lets an update rename a new file over this path while handles to the old one
  // are open. Write sharing is left out, so a reader's handle conflicts with an open for writing.
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (!plat::LockWholeFile(h, exclusive)) {
    // The error is saved first because CloseHandle may overwrite it, and callers decide by its
    // value whether to retry or throw.
    const DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  // Locked: but an update may have renamed a new file over the path while
  // this open waited for it.
  if (!plat::PathNamesOpenFile(h, path.c_str())) {
    CloseHandle(h);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

#ifndef ERROR_ONLY_IF_CONNECTED
#define ERROR_ONLY_IF_CONNECTED 1250L
#endif

// Errors that count as "there is no mark", after which the file loads without a question. A
// sharing violation is not among them, because the caller retries it; other errors end the load,
// so an unreadable mark does not pass for a missing one.
bool ZoneMissing(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
         e == ERROR_ONLY_IF_CONNECTED || e == ERROR_INVALID_PARAMETER;
}

bool IsBlank(unsigned char c) { return c == '\t' || c == ' '; }
bool IsSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// "ZoneId" (any case), blanks, "=", blanks, digits: the number, or false.
bool ZoneLine(const unsigned char* p, size_t n, uint32_t& zone) {
  static const char kName[] = "zoneid";
  if (n < 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    unsigned char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(kName[i])) return false;
  }
  size_t i = 6;
  while (i < n && IsBlank(p[i])) ++i;
  // The index test comes first, since a line may end right after the name or its blanks.
  if (i >= n || p[i] != '=') return false;
  ++i;
  while (i < n && IsBlank(p[i])) ++i;
  if (i >= n || p[i] < '0' || p[i] > '9') return false;
  uint64_t v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
    // cannot overflow 64 bits. A larger number makes the whole line count as no zone line.
    if (v > 0xFFFFFFFFu) return false;
  }
  // Text after the digits is ignored: "ZoneId = 3 x" gives 3.
  zone = static_cast<uint32_t>(v);
  return true;
}

// Atomic, so that threads updating at the same time draw different numbers.
std::atomic<uint32_t> g_replacementNr{0};

// The name of the file that an update writes beside the old one.
WStr ReplacementName(const WStr& path) {
  // Process id and counter together keep concurrent updates apart: for process 1234 the first name
  // is the path followed by ".1234-0.new". The name stays in the same directory, so the later
  // rename does not have to cross volumes.
  char tail[48];
  snprintf(tail, sizeof tail, ".%lu-%u.new", static_cast<unsigned long>(GetCurrentProcessId()),
           g_replacementNr.fetch_add(1));
  WStr name(path);
  for (const char* c = tail; *c; ++c) name.push_back(static_cast<WCHAR>(*c));
  return name;
}

}  // namespace

// Goes through the stream line by line, trimming each line before it is parsed. A zone line below
// 3 does not end the search: with "ZoneId=1" followed by "ZoneId=3" the result is 3. zone is
// written only when true is returned.
bool FindRestrictingZone(SeqPtr<unsigned char> stream, uint32_t& zone) {
  const unsigned char* p = stream.data();
  const size_t n = stream.size();
  size_t at = 0;
  while (at < n) {
    while (at < n && IsSpace(p[at])) ++at;
    size_t end = at;
    while (end < n && p[end] != '\r' && p[end] != '\n') ++end;
    size_t last = end;
    while (last > at && IsSpace(p[last - 1])) --last;
    uint32_t z = 0;
    if (ZoneLine(p + at, last - at, z) && z >= 3) {
      zone = z;
      return true;
    }
    // Stops on the line break itself; the next round skips it as white space, along with empty
    // lines.
    at = end;
  }
  return false;
}

// The first differing character decides: "8.50" is below because '8' < '9', while "9.17" is not,
// because '1' > '0' at the third character. A text that matches but is shorter, such as "9.0" or
// an empty one, counts as below.
bool NeedsBackup(SeqPtr<WCHAR> version) {
  static const WCHAR kNine[] = u"9.00";
  const size_t n = version.size() < 4 ? version.size() : 4;
  for (size_t i = 0; i < n; ++i) {
    if (version[i] != kNine[i]) return version[i] < kNine[i];
  }
  return n < 4;
}

void ReadWholeFile(HANDLE file, datavect<unsigned char>& out) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) throw WinApiError(u"GetFileSizeEx()", GetLastError());
  // The unsigned cast also turns a negative size into a huge one, which is refused here. The limit
  // keeps the DWORD cast in the read loop exact.
  if (static_cast<uint64_t>(size.QuadPart) > kMaxFileSize) throw WLitException(u"The file is too big.");
  if (out.resize(static_cast<uint64_t>(size.QuadPart))) throw std::bad_alloc();
  size_t have = 0;
  // ReadFile may deliver less than asked, so the loop goes on until the buffer is full or a read
  // returns nothing at the end of the file.
  while (have < out.size()) {
    DWORD got = 0;
    if (!ReadFile(file, out.data() + have, static_cast<DWORD>(out.size() - have), &got, nullptr)) {
      const DWORD e = GetLastError();
      // The part already read may hold secrets, so it is wiped before the error leaves; the saved
      // code survives the cleanup.
      WipeMemory(out.data(), out.size());
      out.clear();
      throw WinApiError(u"ReadFile()", e);
    }
    if (got == 0) break;
    have += got;
  }
  if (have < out.size()) {
    WipeMemory(out.data() + have, out.size() - have);
    out.resize(have);
  }
}

bool ReadConfigFile(TskConfig& c, SeqPtr<WCHAR> path, TskConfig::LoadQuery* query) {
  const WStr full = FullPath(path);
  WStr zonePath(full);
  zonePath.append(SeqPtr<WCHAR>(u":Zone.Identifier"));

  AutoHandle file;
  bool zoneRead = false, noZone = false;
  std::vector<unsigned char> zone;
  WipedBytes bytes;
  const uint64_t deadline = GetTickCount64() + kOpenTimeoutMs;
  for (;;) {
    // A handle once locked is kept across rounds, so when only the mark is busy, only the mark is
    // tried again.
    if (!file.Valid()) {
      HANDLE h = OpenLocked(full, GENERIC_READ, false);
      if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION)
        throw WinApiError(u"CreateFile()", GetLastError());
      file.Reset(h);
    }
    if (query && file.Valid() && !zoneRead && !noZone) {
      // The mark is read under the file's lock, so it belongs to the file
      // that is read.
      if (plat::ReadFileStream(zonePath.c_str(), &zone)) {
        zoneRead = true;
      } else {
        const DWORD e = GetLastError();
        if (ZoneMissing(e)) noZone = true;
        else if (e != ERROR_SHARING_VIOLATION) throw WinApiError(u"CreateFile(ZoneId)", e);
      }
    }
    if (file.Valid() && (!query || zoneRead || noZone)) break;
    // Tested after an attempt, so at least one attempt is made however late the deadline check
    // comes.
    if (GetTickCount64() >= deadline) throw WLitException(u"Cannot open the file with write block.");
    Sleep(kRetryPauseMs);
  }
  ReadWholeFile(file.Get(), bytes.v);
  file.Reset();

  bool restricted = false;
  uint32_t zoneNr = 0;
  if (query && zoneRead && FindRestrictingZone(SeqPtr<unsigned char>(zone.data(), zone.size()), zoneNr)) {
    // Asked after the lock is released, so a slow answer does not hold up writers, and before
    // decoding, so a refusal leaves c untouched.
    const uint32_t decision = query->Ask();
    if (decision == 0) return false;
    // The result is not checked: a mark that cannot be removed does not stop the load.
    if (decision == 3) plat::DeleteFileStream(zonePath.c_str());
    restricted = decision == 1;
  }

  StaticDecodeContext ctx(bytes.View());
  uint64_t notImported = 0;
  WStr version;
  TskConfig::Decode(c, ctx, notImported, version);
  c.secretsNotImported = notImported;
  // Has to follow Decode, which supplies the profile that is restricted.
  if (restricted && c.profile) TskProfile::MakeRestricted(c.profile);
  return true;
}

void BackupConfigFile(SeqPtr<WCHAR> path) {
  const WStr p = Terminated(path);
  for (uint32_t i = 0; i <= 0xFFFE; ++i) {
    WStr name(p);
    if (i == 0) {
      name.append(SeqPtr<WCHAR>(u".bak"));
    } else {
      char tail[16];
      snprintf(tail, sizeof tail, ".%04X.bak", i);
      for (const char* c = tail; *c; ++c) name.push_back(static_cast<WCHAR>(*c));
    }
    // TRUE makes the copy fail when the name exists, so testing and claiming a name are one step
    // and an earlier backup is not overwritten. Only that failure moves on to the next name, from
    // ".bak" to ".0001.bak".
    if (CopyFileW(p.c_str(), name.c_str(), TRUE)) return;
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) throw WinApiError(u"CopyFile()", e);
  }
  throw WLitException(u"Cannot find an unique backup file.");
}

void UpdateConfigFile(TskConfig& d, SeqPtr<WCHAR> path, uint32_t flags, MergeCounters& counters) {
  const WStr full = FullPath(path);
  AutoHandle file;
  const uint64_t deadline = GetTickCount64() + kOpenTimeoutMs;
  for (;;) {
    HANDLE h = OpenLocked(full, GENERIC_READ | GENERIC_WRITE, true);
    if (h != INVALID_HANDLE_VALUE) {
      file.Reset(h);
      break;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) throw WinApiError(u"CreateFile()", GetLastError());
    if (GetTickCount64() >= deadline) throw WLitException(u"Cannot open the file for exclusive write access.");
    Sleep(kRetryPauseMs);
  }

  TskConfig fresh;
  WStr version;
  {
    // The file's bytes are wiped as soon as they are decoded.
    WipedBytes bytes;
    ReadWholeFile(file.Get(), bytes.v);
    StaticDecodeContext ctx(bytes.View());
    uint64_t notImported = 0;
    TskConfig::Decode(fresh, ctx, notImported, version);
    // A secret that did not open here would be written back empty.
    if (notImported != 0)
      throw WLitException(
          u"The file holds protected settings that cannot be read here; it is left unchanged.");
  }
  uint64_t n[6] = {0, 0, 0, 0, 0, 0};
  // Merges into what the file holds now, not into what d was loaded from, so changes saved by
  // others in between are kept unless an operation touches them.
  TskConfig::MergeConfig(fresh, d, flags, n);
  counters.hostKeysAdded += n[0];
  counters.hostKeysReplaced += n[1];
  counters.hostKeysRemoved += n[2];
  counters.keypairsAdded += n[3];
  counters.keypairsReplaced += n[4];
  counters.keypairsRemoved += n[5];

  WipedBytes encoded;
  {
    BvectEncodeContext ctx(&encoded.v);
    uint64_t exported = 0;
    TskConfig::Encode(fresh, ctx, exported);
    d.secretsExported = exported;
  }

  // The path still names the old content here, so the copy must come before the rename. A failed
  // backup is swallowed and the update goes on.
  if (NeedsBackup(version.AsSeq())) {
    try {
      BackupConfigFile(full.AsSeq());
    } catch (const WException&) {
    }
  }

  // The new content goes to a file beside the old one, with its mode and
  // attributes, and replaces it by a rename while the lock is held.
  const WStr tmp = ReplacementName(full);
  // CREATE_NEW fails if the name is taken. The open stands outside the try block, so the cleanup
  // cannot delete a file that this call did not create.
  AutoHandle out(CreateFileW(tmp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!out.Valid()) throw WinApiError(u"CreateFile()", GetLastError());
  try {
    if (!plat::CopyFileMetadata(file.Get(), out.Get())) throw WinApiError(u"CreateFile()", GetLastError());
    WriteAllToFile(out.Get(), encoded.View());
    if (!SetEndOfFile(out.Get())) throw WinApiError(u"SetEndOfFile()", GetLastError());
    // Flushed before the rename, so the path does not come to name content that is still waiting
    // to be written.
    if (!FlushFileBuffers(out.Get())) throw WinApiError(u"FlushFileBuffers()", GetLastError());
    // The handle shares nothing, so it must be closed before the file can be renamed; the cleanup
    // closes it before deleting for the same reason.
    out.Reset();
    if (!MoveFileExW(tmp.c_str(), full.c_str(), MOVEFILE_REPLACE_EXISTING))
      throw WinApiError(u"MoveFileEx()", GetLastError());
  } catch (...) {
    out.Reset();
    DeleteFileW(tmp.c_str());
    throw;
  }

  // Queues are emptied only after the rename succeeded, and only for the sections selected. An
  // exception earlier leaves them in d for another attempt.
  if (flags & MergeLastSftp) {
    d.lastSftpWorkDirUpdates.clear();
    d.lastSftpXferModeUpdates.clear();
  }
  if (flags & MergeKeypairs) d.keypairOps.clear();
  if (flags & MergeHostKeys) d.hostKeyOps.clear();
  file.Reset();
}

}  // namespace TskConfigFile
