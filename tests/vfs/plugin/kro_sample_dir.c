/*
 * A sample plug-in module: serves the folder that the mount setting
 * "Folder" names (a POSIX path). Built twice:
 *   - synchronous: every request is answered inside HandleKroRequest;
 *   - asynchronous (KRO_SAMPLE_ASYNC): HandleKroRequest copies the request
 *     into a job, acquires an asynchronous context for it and queues it;
 *     one worker thread serves the jobs in order and answers through the
 *     asynchronous contexts.
 *
 * Open, Close, Read, Write, Stat, FStat, SetStat, FSetStat, OpenDir,
 * ReadDir, Remove, MkDir, RmDir, Rename and RealPath are served; other
 * requests are answered "not supported". Paths holding a ".." component
 * are refused.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kro/KroPlugin.h"

/* Both builds take a request down the same path: job_of_request flattens the typed record into a
   job that owns its copies, serve turns the job into POSIX calls and answers through the context
   it is given, and job_free drops the copies. Paths become UTF-8 and are put behind g_folder;
   names go back as UTF-16. Open files and folders live in g_handles between requests, and the
   client knows them by slot number + 1. HandleKroInit must have set g_folder before a path is
   served. The table has no lock, so in the asynchronous build the worker alone uses it until
   HandleKroDestroy has joined that thread. */
#define EXPORT __attribute__((visibility("default")))
/* When all slots are taken, new_handle returns 0 and the open is answered with a failure. */
#define MAX_HANDLES 256

/* ---- text ---------------------------------------------------------------- */

/* UTF-16 to UTF-8 (malloc'ed); null for a null text. */
static char* to_utf8(const KRO_WCHAR* s) {
  if (!s) return NULL;
  size_t n = 0;
  while (s[n]) ++n;
  /* Three bytes per unit are enough: a single unit gives at most 3 bytes, and a surrogate pair
     gives 4 for its two units. */
  char* out = malloc(n * 3 + 1);
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      /* Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
         written below as F0 9F 98 80. The extra ++i skips the second half, which would otherwise
         be encoded again. */
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out[o++] = (char)c;
    } else if (c < 0x800) {
      out[o++] = (char)(0xC0 | (c >> 6));
      out[o++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = (char)(0xE0 | (c >> 12));
      out[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[o++] = (char)(0x80 | (c & 0x3F));
    } else {
      out = realloc(out, n * 3 + 2 + o);
      out[o++] = (char)(0xF0 | (c >> 18));
      out[o++] = (char)(0x80 | ((c >> 12) & 0x3F));
      out[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[o++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[o] = 0;
  return out;
}

/* The length of the well-formed UTF-8 sequence at s (at most n bytes), or 0
 * when none starts there: no overlong form, no surrogate, nothing above
 * U+10FFFF; *c gets its character. */
static int utf8_sequence(const unsigned char* s, size_t n, uint32_t* c) {
  const unsigned char b = s[0];
  int len;
  /* The smallest character that needs this length; a smaller result means an overlong form. */
  uint32_t min;
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  /* C0 and C1 are left out because they could only start overlong forms of ASCII; F5 and above
     would pass U+10FFFF. */
  if (b >= 0xC2 && b < 0xE0) {
    len = 2;
    min = 0x80;
    *c = b & 0x1Fu;
  } else if (b >= 0xE0 && b < 0xF0) {
    len = 3;
    min = 0x800;
    *c = b & 0x0Fu;
  } else if (b >= 0xF0 && b < 0xF5) {
    len = 4;
    min = 0x10000;
    *c = b & 0x07u;
  } else {
    return 0;
  }
  /* Checked before the continuation bytes are read, so a sequence cut off by the end of the text
     is refused without reading past it. */
  if ((size_t)len > n) return 0;
  for (int k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    *c = (*c << 6) | (s[k] & 0x3Fu);
  }
  /* The lead byte alone does not rule everything out: E0 80 80 has the right shape but decodes to
     0, below 0x800. A proper one, E2 82 AC, decodes to 0x20AC and passes. On a refusal *c may
     already hold a partial value, so the caller has to look at the length first. */
  if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c < 0xE000)) return 0;
  return len;
}

/* UTF-8 to UTF-16 (malloc'ed, NUL-terminated). A byte that is no part of
 * well-formed UTF-8 becomes the unit 0xDC00 + byte, a surrogate without its
 * partner, which no UTF-8 gives: so a name whose bytes are not UTF-8 never
 * reads as the name of another file (as U+FFFD or as a Latin-1 letter
 * would), and the server leaves such a name out of a listing, with a
 * record that shows its bytes. */
static KRO_WCHAR* to_utf16(const char* s) {
  size_t n = strlen(s);
  /* One unit per byte is enough, since even the 4-byte sequences give only 2 units. */
  KRO_WCHAR* out = malloc((n + 1) * sizeof(KRO_WCHAR));
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    uint32_t c;
    int len = utf8_sequence((const unsigned char*)s + i, n - i, &c);
    if (len == 0) {
      /* The byte 0xFF becomes 0xDCFF. Just this one byte is consumed, so well-formed text right
         after it is still decoded. */
      out[o++] = (KRO_WCHAR)(0xDC00 + (unsigned char)s[i]);
      ++i;
      continue;
    }
    i += (size_t)len;
    if (c >= 0x10000) {
      /* The reverse of the joining in to_utf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits
         0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. */
      c -= 0x10000;
      out[o++] = (KRO_WCHAR)(0xD800 + (c >> 10));
      out[o++] = (KRO_WCHAR)(0xDC00 + (c & 0x3FF));
    } else {
      out[o++] = (KRO_WCHAR)c;
    }
  }
  out[o] = 0;
  return out;
}

static int equals_ascii(const KRO_WCHAR* s, const char* a) {
  if (!s) return 0;
  while (*a && *s == (KRO_WCHAR)(unsigned char)*a) ++s, ++a;
  /* Both texts must end together, so neither "Fold" nor "Folders" matches "Folder". The comparison
     is case-sensitive. */
  return *a == 0 && *s == 0;
}

/* ---- the mount ------------------------------------------------------------- */

struct open_handle {
  /* Zero marks a free slot; Close and HandleKroDestroy clear the whole struct to get there. */
  int used;
  /* -1 for a folder, which is reached through dir instead. */
  int fd;
  /* Set for a folder and null for a file; the requests tell the two kinds apart by this. */
  DIR* dir;
  char* path;        /* the full path, for directory entries' attributes */
  KRO_WCHAR* client; /* the path as the client named it */
  /* Adds up what each Write stored, so bytes written twice at the same offset count twice. */
  uint64_t written;  /* bytes written through the handle */
  int created;
};

/* Owned here: allocated in HandleKroInit, freed and set to null in HandleKroDestroy. */
static char* g_folder;
static struct open_handle g_handles[MAX_HANDLES];

/* The file a mount path stands for: the folder + the path; null for a path
 * that does not start with "/" or holds a ".." component. */
static char* full_path(const char* path) {
  if (!path || path[0] != '/') return NULL;
  for (const char* p = path; *p;) {
    const char* e = strchr(p + 1, '/');
    /* Looks at the component between this slash and the next. In "/a/../b" the first has length 1
       and passes, the second is ".." and refuses the path; "/a..b" passes, as only a whole
       component counts. In "/a/" the last component is empty and ends the loop. */
    size_t len = e ? (size_t)(e - p - 1) : strlen(p + 1);
    if (len == 2 && p[1] == '.' && p[2] == '.') return NULL;
    if (!e) break;
    p = e;
  }
  char* out = malloc(strlen(g_folder) + strlen(path) + 1);
  strcpy(out, g_folder);
  strcat(out, path);
  return out;
}

static uint32_t status_of_errno(int e) {
  switch (e) {
    case ENOENT: return KRO_STATUS_NO_SUCH_FILE;
    case EACCES:
    case EPERM: return KRO_STATUS_PERMISSION_DENIED;
    case EEXIST: return KRO_STATUS_FILE_ALREADY_EXISTS;
    case ENOTEMPTY: return KRO_STATUS_DIR_NOT_EMPTY;
    case ENOTDIR: return KRO_STATUS_NOT_A_DIRECTORY;
    case EISDIR: return KRO_STATUS_FILE_IS_A_DIRECTORY;
    case EBADF: return KRO_STATUS_INVALID_HANDLE;
    /* Everything without a case of its own lands here, for example ELOOP from an Open that meets a
       symbolic link, or ENOSPC from a Write. */
    default: return KRO_STATUS_FAILURE;
  }
}

static void attrs_of_stat(const struct stat* st, KRO_Attrs* a) {
  memset(a, 0, sizeof *a);
  a->validAttrFlags = KRO_ATTR_SIZE | KRO_ATTR_PERMISSIONS | KRO_ATTR_ACCESSTIME | KRO_ATTR_MODIFYTIME |
                      KRO_ATTR_SUBSECOND_TIMES | KRO_ATTR_LINK_COUNT;
  /* Devices, pipes and sockets are reported as regular files, since only folders and links have a
     case. */
  a->type = S_ISDIR(st->st_mode) ? KRO_TYPE_DIRECTORY : S_ISLNK(st->st_mode) ? KRO_TYPE_SYMLINK : KRO_TYPE_REGULAR;
  a->size = (uint64_t)st->st_size;
  /* Keeps the nine rwx bits; the file type and the set-id and sticky bits are dropped. */
  a->permissions = st->st_mode & 0777;
  a->accessTime = (uint64_t)st->st_atim.tv_sec;
  a->accessTimeNs = (uint32_t)st->st_atim.tv_nsec;
  a->modifyTime = (uint64_t)st->st_mtim.tv_sec;
  a->modifyTimeNs = (uint32_t)st->st_mtim.tv_nsec;
  a->linkCount = (uint32_t)st->st_nlink;
}

/* ---- answers ------------------------------------------------------------------ */

static void send_status(KRO_Context* ctx, uint32_t code) {
  KRO_Status s = {code, NULL, NULL};
  KRO_Response r = {KRO_RESP_STATUS, &s};
  ctx->SendResponse(ctx, &r);
}

/* One log record for the request: its success (0) or failure (200) code
 * with the path. */
static void log_result(KRO_Context* ctx, uint32_t code, const KRO_WCHAR* path) {
  static const KRO_WCHAR kParameters[] = u"parameters";
  static const KRO_WCHAR kPath[] = u"path";
  KRO_LogItem items[2];
  memset(items, 0, sizeof items);
  items[0].type = KRO_LOG_GROUP;
  items[0].name = kParameters;
  items[1].type = KRO_LOG_TEXT;
  items[1].name = kPath;
  items[1].value.text = path;
  /* With a null path the count stops after the group, so the text item is not sent. */
  KRO_Log log = {code, NULL, path ? 2u : 1u, items};
  ctx->SendLog(ctx, &log);
}

/* ---- one request, copied so that it can be served later --------------------- */

struct job {
  uint32_t type;
  /* Still the path within the mount; serve puts the folder before it. Null for requests that carry
     no path. */
  char* path;
  char* path2;
  KRO_WCHAR* wpath; /* the path as the client sent it, for answers */
  KRO_WCHAR* wpath2;
  uint64_t handle;
  uint64_t offset;
  uint32_t length;
  /* The Open or Rename flags, or for RealPath its control byte. */
  uint32_t flags;
  uint32_t access;
  uint32_t attrFlags;
  uint64_t size;
  uint32_t permissions;
  /* An own copy of the bytes to write, as the job can outlive the request. */
  uint8_t* data;
  /* Set in the asynchronous build, where the worker releases it after the answer. The synchronous
     build leaves it null and passes the request's context to serve. */
  KRO_Context* ctx;
  /* Queue link, changed under g_lock. */
  struct job* next;
};

/* Unlike to_utf8, a null text gives an empty copy and not null. */
static KRO_WCHAR* dup16(const KRO_WCHAR* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  KRO_WCHAR* out = malloc((n + 1) * sizeof(KRO_WCHAR));
  if (n) memcpy(out, s, n * sizeof(KRO_WCHAR));
  out[n] = 0;
  return out;
}

static struct job* job_of_request(const KRO_Request* r) {
  /* Zeroed, so the pointers a request type does not fill are null and job_free can free them all. */
  struct job* j = calloc(1, sizeof *j);
  j->type = r->type;
  switch (r->type) {
    case KRO_REQ_OPEN: {
      const KRO_Open* o = r->record;
      j->path = to_utf8(o->fileName);
      j->wpath = dup16(o->fileName);
      j->flags = o->flags;
      j->access = o->desiredAccess;
      j->attrFlags = o->attrs.validAttrFlags;
      j->permissions = o->attrs.permissions;
      break;
    }
    case KRO_REQ_CLOSE: j->handle = ((const KRO_Close*)r->record)->handle; break;
    case KRO_REQ_READ: {
      const KRO_Read* o = r->record;
      j->handle = o->handle;
      j->offset = o->offset;
      j->length = o->length;
      break;
    }
    case KRO_REQ_WRITE: {
      const KRO_Write* o = r->record;
      j->handle = o->handle;
      j->offset = o->offset;
      j->length = o->dataLength;
      /* At least one byte is asked for, because malloc(0) may return null. */
      j->data = malloc(o->dataLength ? o->dataLength : 1);
      memcpy(j->data, o->data, o->dataLength);
      break;
    }
    case KRO_REQ_FSTAT: j->handle = ((const KRO_FStat*)r->record)->handle; break;
    case KRO_REQ_SETSTAT:
    case KRO_REQ_MKDIR: {
      /* KRO_SetStat and KRO_MkDir both begin with the path and the attributes. */
      const KRO_MkDir* o = r->record;
      j->path = to_utf8(o->path);
      j->wpath = dup16(o->path);
      j->attrFlags = o->attrs.validAttrFlags;
      j->size = o->attrs.size;
      j->permissions = o->attrs.permissions;
      break;
    }
    case KRO_REQ_FSETSTAT: {
      const KRO_FSetStat* o = r->record;
      j->handle = o->handle;
      j->attrFlags = o->attrs.validAttrFlags;
      j->size = o->attrs.size;
      j->permissions = o->attrs.permissions;
      break;
    }
    case KRO_REQ_OPENDIR:
    case KRO_REQ_REMOVE:
    case KRO_REQ_RMDIR:
    case KRO_REQ_STAT:
    case KRO_REQ_REALPATH: {
      /* Each of these records begins with its path. */
      const KRO_WCHAR* p = *(const KRO_WCHAR* const*)r->record;
      j->path = to_utf8(p);
      j->wpath = dup16(p);
      if (r->type == KRO_REQ_REALPATH) j->flags = ((const KRO_RealPath*)r->record)->controlByte;
      break;
    }
    case KRO_REQ_READDIR: j->handle = ((const KRO_ReadDir*)r->record)->handle; break;
    case KRO_REQ_RENAME: {
      const KRO_Rename* o = r->record;
      j->path = to_utf8(o->oldPath);
      j->path2 = to_utf8(o->newPath);
      j->wpath = dup16(o->oldPath);
      j->wpath2 = dup16(o->newPath);
      j->flags = o->flags;
      break;
    }
    /* An unknown type keeps just its number, and serve answers it as unsupported. */
    default: break;
  }
  return j;
}

static void job_free(struct job* j) {
  free(j->path);
  free(j->path2);
  free(j->wpath);
  free(j->wpath2);
  free(j->data);
  free(j);
}

static struct open_handle* handle_of(uint64_t h) {
  /* Handles run from 1 to MAX_HANDLES: 1 is slot 0 and 256 is slot 255. Zero is tested first,
     since h - 1 would wrap. A closed handle's slot has used cleared and gives null too. */
  if (h == 0 || h > MAX_HANDLES || !g_handles[h - 1].used) return NULL;
  return &g_handles[h - 1];
}

/* Takes the lowest free slot, so a closed number is soon given out again. Both texts are copied,
   because the caller frees its path and job after the answer. On success the slot owns fd or dir;
   on 0 the caller still owns them and must close them. */
static uint64_t new_handle(int fd, DIR* dir, const char* path, const KRO_WCHAR* client, int created) {
  for (int i = 0; i < MAX_HANDLES; ++i) {
    if (!g_handles[i].used) {
      g_handles[i].used = 1;
      g_handles[i].fd = fd;
      g_handles[i].dir = dir;
      g_handles[i].path = strdup(path);
      g_handles[i].client = dup16(client);
      g_handles[i].written = 0;
      g_handles[i].created = created;
      return (uint64_t)i + 1;
    }
  }
  return 0;
}

/* The end of a file's transfer (code 90000): what the upload tracker
 * reports once the file is final. */
static void log_transfer(KRO_Context* ctx, const struct open_handle* oh) {
  KRO_LogItem items[4];
  memset(items, 0, sizeof items);
  items[0].type = KRO_LOG_GROUP;
  items[0].name = u"parameters";
  items[1].type = KRO_LOG_TEXT;
  items[1].name = u"path";
  /* Borrowed from the slot, so Close must send this record before it frees client. */
  items[1].value.text = oh->client;
  items[2].type = KRO_LOG_NUMBER;
  items[2].name = u"bytesWritten";
  items[2].value.number = (int64_t)oh->written;
  items[3].type = KRO_LOG_TRUTH;
  items[3].name = u"createdNewFile";
  items[3].value.truth = (uint8_t)oh->created;
  KRO_Log log = {90000, NULL, 4, items};
  ctx->SendLog(ctx, &log);
}

/* A rename's success with both paths: the upload tracker follows it. */
static void log_rename(KRO_Context* ctx, const KRO_WCHAR* from, const KRO_WCHAR* to) {
  KRO_LogItem items[3];
  memset(items, 0, sizeof items);
  items[0].type = KRO_LOG_GROUP;
  items[0].name = u"parameters";
  items[1].type = KRO_LOG_TEXT;
  items[1].name = u"oldPath";
  items[1].value.text = from;
  items[2].type = KRO_LOG_TEXT;
  items[2].name = u"newPath";
  items[2].value.text = to;
  KRO_Log log = {0, NULL, 3, items};
  ctx->SendLog(ctx, &log);
}

static void send_handle(KRO_Context* ctx, uint64_t h, int created) {
  KRO_Handle rec = {h, (uint8_t)created};
  KRO_Response r = {KRO_RESP_HANDLE, &rec};
  ctx->SendResponse(ctx, &r);
}

static void serve_readdir(KRO_Context* ctx, struct open_handle* oh) {
  enum { kBatch = 64 };
  KRO_Name names[kBatch];
  KRO_WCHAR* texts[kBatch];
  uint32_t n = 0;
  struct dirent* e;
  /* The count is tested before readdir is called; the other way round, a full batch would take one
     more entry from the stream and lose it. */
  while (n < kBatch && (e = readdir(oh->dir)) != NULL) {
    struct stat st;
    /* The 2 covers the slash and the terminator. */
    char* full = malloc(strlen(oh->path) + strlen(e->d_name) + 2);
    sprintf(full, "%s/%s", oh->path, e->d_name);
    /* lstat describes a link itself, not its target. An entry that cannot be examined, say because
       it was removed meanwhile, is left out of the listing. */
    int ok = lstat(full, &st) == 0;
    free(full);
    if (!ok) continue;
    memset(&names[n], 0, sizeof names[n]);
    texts[n] = to_utf16(e->d_name);
    names[n].fileName = texts[n];
    attrs_of_stat(&st, &names[n].attrs);
    ++n;
  }
  /* The folder stream keeps its position between requests, so the end shows as an empty batch: 100
     entries, with "." and ".." counted, are answered as 64, then 36, then EOF. */
  if (n == 0) {
    send_status(ctx, KRO_STATUS_EOF);
    return;
  }
  KRO_Names rec = {n, names, 0};
  KRO_Response r = {KRO_RESP_NAMES, &rec};
  ctx->SendResponse(ctx, &r);
  /* The response points into these texts, so they are freed only after SendResponse has returned. */
  for (uint32_t i = 0; i < n; ++i) free(texts[i]);
}

/* Serves one job and answers it through ctx. */
static void serve(struct job* j, KRO_Context* ctx) {
  /* Both start as null, so the shared exit can free them whichever step was reached. The job
     itself stays with the caller. */
  char* full = NULL;
  char* full2 = NULL;
  struct open_handle* oh = NULL;
  struct stat st;
  const uint32_t base = 0, failed = 200;

  /* Refused before any file system call is made: the path did not start with "/" or held a ".."
     component. */
  if (j->path && !(full = full_path(j->path))) {
    log_result(ctx, failed, j->wpath);
    send_status(ctx, KRO_STATUS_PERMISSION_DENIED);
    goto done;
  }
  if (j->path2 && !(full2 = full_path(j->path2))) {
    send_status(ctx, KRO_STATUS_PERMISSION_DENIED);
    goto done;
  }
  switch (j->type) {
    case KRO_REQ_OPEN: {
      /* Append access also opens for writing. The disposition below then decides about creating
         and truncating; one without a case opens an existing file as it is. */
      int oflags = (j->access & (KRO_ACCESS_WRITE | KRO_ACCESS_APPEND)) ? O_RDWR : O_RDONLY;
      switch (j->flags & KRO_OPEN_DISPOSITION_MASK) {
        case KRO_OPEN_CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
        case KRO_OPEN_CREATE_TRUNCATE: oflags |= O_CREAT | O_TRUNC; break;
        case KRO_OPEN_OPEN_OR_CREATE: oflags |= O_CREAT; break;
        case KRO_OPEN_TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
        default: break;
      }
      /* With O_APPEND, Linux lets pwrite add at the end of the file whatever offset the Write
         names. */
      if (j->flags & KRO_OPEN_APPEND_DATA) oflags |= O_APPEND;
      /* Asked before open, since afterwards a file just created could not be told from an old one. */
      const int existed = access(full, F_OK) == 0;
      mode_t mode = (j->attrFlags & KRO_ATTR_PERMISSIONS) ? (j->permissions & 0777) : 0644;
      /* O_NOFOLLOW makes the open fail when the last component is a symbolic link; links in
         earlier components are still followed. The process umask can take bits away from mode. */
      int fd = open(full, oflags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) {
        /* Saved at once, because the logging in between may change errno. */
        const int e = errno;
        log_result(ctx, failed, j->wpath);
        send_status(ctx, status_of_errno(e));
        break;
      }
      /* A read-only open of a folder succeeds, so it is caught here. An open for writing fails
         with EISDIR instead, and both ways the client gets the same status. */
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        send_status(ctx, KRO_STATUS_FILE_IS_A_DIRECTORY);
        break;
      }
      uint64_t h = new_handle(fd, NULL, full, j->wpath, !existed);
      if (!h) {
        close(fd);
        send_status(ctx, KRO_STATUS_FAILURE);
        break;
      }
      log_result(ctx, base, j->wpath);
      send_handle(ctx, h, !existed);
      break;
    }
    case KRO_REQ_CLOSE:
      if (!(oh = handle_of(j->handle))) {
        send_status(ctx, KRO_STATUS_INVALID_HANDLE);
        break;
      }
      if (oh->dir) closedir(oh->dir);
      else close(oh->fd);
      /* A file that was only read, neither created nor written to, leaves no transfer record. The
         file is closed by now, but the slot's texts are still there for the record. */
      if (!oh->dir && (oh->written || oh->created)) log_transfer(ctx, oh);
      free(oh->path);
      free(oh->client);
      /* Clears used as well, which frees the slot; the number is refused until new_handle gives it
         out again. */
      memset(oh, 0, sizeof *oh);
      send_status(ctx, KRO_STATUS_OK);
      break;
    case KRO_REQ_READ: {
      if (!(oh = handle_of(j->handle)) || oh->dir) {
        send_status(ctx, KRO_STATUS_INVALID_HANDLE);
        break;
      }
      uint8_t* buf = malloc(j->length ? j->length : 1);
      ssize_t got = pread(oh->fd, buf, j->length, (off_t)j->offset);
      if (got < 0) {
        /* errno is read before another call can change it, as the argument is evaluated before
           send_status runs. */
        send_status(ctx, status_of_errno(errno));
      } else if (got == 0 && j->length != 0) {
        send_status(ctx, KRO_STATUS_EOF);
      } else {
        KRO_Data d = {(uint32_t)got, buf, 0};
        KRO_Response r = {KRO_RESP_DATA, &d};
        ctx->SendResponse(ctx, &r);
      }
      free(buf);
      break;
    }
    case KRO_REQ_WRITE: {
      if (!(oh = handle_of(j->handle)) || oh->dir) {
        send_status(ctx, KRO_STATUS_INVALID_HANDLE);
        break;
      }
      uint32_t done_bytes = 0;
      /* pwrite may store less than asked: if 100 bytes are due and 60 go in, the next turn writes
         40 from offset + 60. */
      while (done_bytes < j->length) {
        ssize_t put = pwrite(oh->fd, j->data + done_bytes, j->length - done_bytes, (off_t)(j->offset + done_bytes));
        if (put <= 0) break;
        done_bytes += (uint32_t)put;
      }
      /* Counted even when the write stops early, so the transfer record matches what reached the
         file. */
      oh->written += done_bytes;
      send_status(ctx, done_bytes == j->length ? KRO_STATUS_OK : status_of_errno(errno));
      break;
    }
    case KRO_REQ_FSTAT:
    case KRO_REQ_STAT: {
      int r;
      if (j->type == KRO_REQ_FSTAT) {
        if (!(oh = handle_of(j->handle))) {
          send_status(ctx, KRO_STATUS_INVALID_HANDLE);
          break;
        }
        /* A folder's slot has no descriptor, so it is looked up again by its stored path. */
        r = oh->dir ? stat(oh->path, &st) : fstat(oh->fd, &st);
      } else {
        /* A Stat of a link describes the link, in line with the listing. */
        r = lstat(full, &st);
      }
      if (r != 0) {
        const int e = errno;
        /* An FStat job carries no path to log, so only Stat leaves a record. */
        if (j->type == KRO_REQ_STAT) log_result(ctx, failed, j->wpath);
        send_status(ctx, status_of_errno(e));
        break;
      }
      KRO_Attrs a;
      attrs_of_stat(&st, &a);
      KRO_Response resp = {KRO_RESP_ATTRS, &a};
      ctx->SendResponse(ctx, &resp);
      break;
    }
    case KRO_REQ_SETSTAT:
    case KRO_REQ_FSETSTAT: {
      int r = 0;
      if (j->type == KRO_REQ_FSETSTAT) {
        if (!(oh = handle_of(j->handle)) || oh->dir) {
          send_status(ctx, KRO_STATUS_INVALID_HANDLE);
          break;
        }
        if (j->attrFlags & KRO_ATTR_SIZE) r = ftruncate(oh->fd, (off_t)j->size);
        /* Permissions follow only if the size change worked; otherwise errno still holds that
           failure's reason for the answer. */
        if (r == 0 && (j->attrFlags & KRO_ATTR_PERMISSIONS)) r = fchmod(oh->fd, j->permissions & 0777);
      } else {
        if (j->attrFlags & KRO_ATTR_SIZE) r = truncate(full, (off_t)j->size);
        if (r == 0 && (j->attrFlags & KRO_ATTR_PERMISSIONS)) r = chmod(full, j->permissions & 0777);
      }
      send_status(ctx, r == 0 ? KRO_STATUS_OK : status_of_errno(errno));
      break;
    }
    case KRO_REQ_OPENDIR: {
      DIR* d = opendir(full);
      if (!d) {
        const int e = errno;
        log_result(ctx, failed, j->wpath);
        send_status(ctx, status_of_errno(e));
        break;
      }
      /* -1 stands for no descriptor; from here on the slot owns the stream and Close ends it. */
      uint64_t h = new_handle(-1, d, full, j->wpath, 0);
      if (!h) {
        closedir(d);
        send_status(ctx, KRO_STATUS_FAILURE);
        break;
      }
      log_result(ctx, base, j->wpath);
      send_handle(ctx, h, 0);
      break;
    }
    case KRO_REQ_READDIR:
      /* A file handle is refused as well, since it has no stream to read. */
      if (!(oh = handle_of(j->handle)) || !oh->dir) {
        send_status(ctx, KRO_STATUS_INVALID_HANDLE);
        break;
      }
      serve_readdir(ctx, oh);
      break;
    case KRO_REQ_REMOVE:
      if (unlink(full) != 0) {
        const int e = errno;
        log_result(ctx, failed, j->wpath);
        send_status(ctx, status_of_errno(e));
      } else {
        /* The removal record names the path; the upload tracker hears of it. */
        log_result(ctx, base, j->wpath);
        send_status(ctx, KRO_STATUS_OK);
      }
      break;
    case KRO_REQ_MKDIR: {
      /* 0755 when the client names no permissions; the umask still applies. */
      mode_t mode = (j->attrFlags & KRO_ATTR_PERMISSIONS) ? (j->permissions & 0777) : 0755;
      send_status(ctx, mkdir(full, mode) == 0 ? KRO_STATUS_OK : status_of_errno(errno));
      break;
    }
    case KRO_REQ_RMDIR:
      send_status(ctx, rmdir(full) == 0 ? KRO_STATUS_OK : status_of_errno(errno));
      break;
    case KRO_REQ_RENAME: {
      int r;
      /* Without the overwrite flag the kernel itself refuses an existing target with EEXIST.
         Testing for the target first would leave a gap in which it could appear. */
      if (j->flags & KRO_RENAME_OVERWRITE) r = rename(full, full2);
      else r = renameat2(AT_FDCWD, full, AT_FDCWD, full2, RENAME_NOREPLACE);
      const int e = errno;
      if (r == 0) log_rename(ctx, j->wpath, j->wpath2);
      send_status(ctx, r == 0 ? KRO_STATUS_OK : status_of_errno(e));
      break;
    }
    case KRO_REQ_REALPATH: {
      KRO_Name n;
      memset(&n, 0, sizeof n);
      n.fileName = j->wpath;
      /* The control byte picks the mode: 1 skips the lookup and answers the bare name, 3 turns a
         failed lookup into an error, and with other values a failed lookup still gives the name,
         with zeroed attributes. */
      if (j->flags != 1 && lstat(full, &st) == 0) {
        attrs_of_stat(&st, &n.attrs);
      } else if (j->flags == 3) {
        send_status(ctx, status_of_errno(errno));
        break;
      }
      KRO_Response r = {KRO_RESP_NAME, &n};
      ctx->SendResponse(ctx, &r);
      break;
    }
    default: send_status(ctx, KRO_STATUS_OP_UNSUPPORTED); break;
  }
done:
  /* The breaks and the gotos all meet here; free accepts the null of a path that was not built. */
  free(full);
  free(full2);
}

/* ---- the asynchronous form's worker ----------------------------------------- */

#ifdef KRO_SAMPLE_ASYNC
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Signalled under g_lock after a job is queued or g_stop is set. */
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
/* The oldest job, the next to be served; null when the queue is empty. */
static struct job* g_head;
static struct job* g_tail;
/* Asks the worker to end once the queue is empty, not at once. */
static int g_stop;
static pthread_t g_worker;
static int g_workerRunning;

/* The wait ends for a job or for g_stop, and a job goes first: with three jobs queued at the stop,
   all three are answered before the thread finds no head and returns. The lock is held just to
   unlink the job, so new requests can be queued while serve runs. */
static void* worker(void* arg) {
  (void)arg;
  for (;;) {
    pthread_mutex_lock(&g_lock);
    while (!g_head && !g_stop) pthread_cond_wait(&g_wake, &g_lock);
    struct job* j = g_head;
    if (j) {
      g_head = j->next;
      /* Without this, the tail would point to a job about to be freed, and the next request would
         be linked behind it. */
      if (!g_head) g_tail = NULL;
    }
    pthread_mutex_unlock(&g_lock);
    if (!j) return NULL;
    serve(j, j->ctx);
    /* The answer must go out before the release, and the job is freed last because it holds the
       context pointer. */
    j->ctx->ReleaseAsyncContext(j->ctx);
    job_free(j);
  }
}
#endif

/* ---- exports --------------------------------------------------------------------- */

EXPORT int32_t GetKroVersion(void) { return KRO_VERSION_CURRENT; }

EXPORT KRO_BOOL HandleKroInit(uint32_t mountIndex, const KRO_Init* settings, KRO_Context* context) {
  (void)mountIndex;
  for (uint32_t i = 0; i < settings->childCount; ++i)
    if (equals_ascii(settings->children[i].name, "Folder")) g_folder = to_utf8(settings->children[i].value);
  /* Covers a missing setting, a null value, for which to_utf8 gives null, and a relative path. */
  if (!g_folder || g_folder[0] != '/') {
    static const KRO_WCHAR kNoFolder[] = u"The mount setting Folder must name a folder by its absolute path.";
    KRO_Log log = {200, kNoFolder, 0, NULL}; /* 11200: the initialisation failed */
    context->SendLog(context, &log);
    return 0;
  }
#ifdef KRO_SAMPLE_ASYNC
  /* Reset before the thread starts, as an earlier HandleKroDestroy leaves it at 1 and the new
     worker would end at the first empty queue. */
  g_stop = 0;
  g_workerRunning = pthread_create(&g_worker, NULL, worker, NULL) == 0;
  if (!g_workerRunning) return 0;
#endif
  return 1;
}

EXPORT void HandleKroRequest(uint32_t mountIndex, const KRO_Request* request, KRO_Context* context) {
  (void)mountIndex;
  struct job* j = job_of_request(request);
#ifdef KRO_SAMPLE_ASYNC
  /* Acquired before the job is queued, since the worker may take it the moment the lock is free.
     If this fails, the request is answered here through its own context. */
  if (!context->AcquireAsyncContext(context, &j->ctx)) {
    job_free(j);
    send_status(context, KRO_STATUS_FAILURE);
    return;
  }
  pthread_mutex_lock(&g_lock);
  /* The tail is null exactly when the queue is empty; the job then becomes the head as well. */
  if (g_tail) g_tail->next = j;
  else g_head = j;
  g_tail = j;
  pthread_cond_signal(&g_wake);
  pthread_mutex_unlock(&g_lock);
#else
  serve(j, context);
  job_free(j);
#endif
}

EXPORT void HandleKroDestroy(uint32_t mountIndex, KRO_Context* context) {
  (void)mountIndex;
  (void)context;
#ifdef KRO_SAMPLE_ASYNC
  if (g_workerRunning) {
    pthread_mutex_lock(&g_lock);
    g_stop = 1;
    pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_lock);
    /* Must come before the clean-up below: until the join returns, the worker may still be serving
       jobs that use g_handles and g_folder. */
    pthread_join(g_worker, NULL);
    g_workerRunning = 0;
  }
#endif
  /* Closes what clients left open. No transfer record is sent for these files, unlike in Close. */
  for (int i = 0; i < MAX_HANDLES; ++i) {
    if (!g_handles[i].used) continue;
    if (g_handles[i].dir) closedir(g_handles[i].dir);
    else close(g_handles[i].fd);
    free(g_handles[i].path);
    free(g_handles[i].client);
    memset(&g_handles[i], 0, sizeof g_handles[i]);
  }
  free(g_folder);
  /* A later HandleKroInit without the setting then finds null and refuses, instead of using freed
     memory. */
  g_folder = NULL;
}
