/*
 * KroPlugin.h: the interface between the file-transfer process and a
 * plug-in module that serves a mount.
 *
 * A module is a shared object that exports four functions with C linkage:
 *
 *   int32_t  GetKroVersion(void);
 *   KRO_BOOL HandleKroInit(uint32_t mountIndex, const KRO_Init* settings, KRO_Context* context);
 *   void     HandleKroRequest(uint32_t mountIndex, const KRO_Request* request, KRO_Context* context);
 *   void     HandleKroDestroy(uint32_t mountIndex, KRO_Context* context);
 *
 * They are called in this order, one at a time, on the process's main
 * thread: GetKroVersion and HandleKroInit once; HandleKroRequest once per
 * request in arrival order; HandleKroDestroy once when the mount ends
 * (never when HandleKroInit returned false). Everything the process hands
 * over (settings, requests, texts, attribute and ACE arrays) is valid only
 * until the function that received it returns; a module copies what it
 * needs. What a module hands to a callback is read before the callback
 * returns and stays the module's.
 *
 * A request is answered with exactly one SendResponse, either during
 * HandleKroRequest through the context it received, or later, from any
 * thread, through an asynchronous context that the module acquired during
 * HandleKroRequest (AcquireAsyncContext) and releases when done
 * (ReleaseAsyncContext). The main context must not be used outside the
 * export call that received it.
 *
 * Texts are NUL-terminated UTF-16 (KRO_WCHAR); a null text from the module
 * reads as empty. Truth values are one byte. Open files and directories
 * are named by 64-bit numbers that the module chooses (KRO_Handle).
 *
 * The record layouts below are fixed for 64-bit targets; the static
 * assertions at the end pin them.
 */
#ifndef KRO_PLUGIN_H
#define KRO_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
typedef char16_t KRO_WCHAR;
extern "C" {
#else
#include <uchar.h>
typedef char16_t KRO_WCHAR;
#endif

typedef uint8_t KRO_BOOL;

/* Interface versions: from 2 on, FSync, Statvfs and FStatvfs requests reach
 * the module; from 4 on, a check-file reply carries the bytes hashed. */
#define KRO_VERSION_CURRENT 4

/* ---- request types (KRO_Request.type) ---------------------------------- */
#define KRO_REQ_OPEN 3
#define KRO_REQ_CLOSE 4
#define KRO_REQ_READ 5
#define KRO_REQ_WRITE 6
#define KRO_REQ_FSTAT 8
#define KRO_REQ_SETSTAT 9
#define KRO_REQ_FSETSTAT 10
#define KRO_REQ_OPENDIR 11
#define KRO_REQ_READDIR 12
#define KRO_REQ_REMOVE 13
#define KRO_REQ_MKDIR 14
#define KRO_REQ_RMDIR 15
#define KRO_REQ_REALPATH 16
#define KRO_REQ_STAT 17
#define KRO_REQ_RENAME 18
#define KRO_REQ_READLINK 19
#define KRO_REQ_LINK 21
#define KRO_REQ_BLOCK 22
#define KRO_REQ_UNBLOCK 23
#define KRO_REQ_TEXTSEEK 1001
#define KRO_REQ_CHECKFILEHANDLE 2001
#define KRO_REQ_CHECKFILENAME 2002
#define KRO_REQ_SPACEAVAIL 2003
#define KRO_REQ_FILECOPY 2005
#define KRO_REQ_DATACOPY 2006
#define KRO_REQ_NATIVEPATH 3001
#define KRO_REQ_FSYNC 4001
#define KRO_REQ_STATVFS 4002
#define KRO_REQ_FSTATVFS 4003

/* ---- response types (KRO_Response.type) ------------------------------- */
#define KRO_RESP_STATUS 101
#define KRO_RESP_HANDLE 102
#define KRO_RESP_DATA 103
#define KRO_RESP_NAMES 104
#define KRO_RESP_ATTRS 105
#define KRO_RESP_NAME 1101
#define KRO_RESP_CHECKFILEREPLY 2101
#define KRO_RESP_SPACEAVAILREPLY 2102
#define KRO_RESP_STATVFSREPLY 4101

/* ---- status codes (KRO_Status.statusCode), a selection ------------------ */
#define KRO_STATUS_OK 0
#define KRO_STATUS_EOF 1
#define KRO_STATUS_NO_SUCH_FILE 2
#define KRO_STATUS_PERMISSION_DENIED 3
#define KRO_STATUS_FAILURE 4
#define KRO_STATUS_OP_UNSUPPORTED 8
#define KRO_STATUS_INVALID_HANDLE 9
#define KRO_STATUS_NO_SUCH_PATH 10
#define KRO_STATUS_FILE_ALREADY_EXISTS 11
#define KRO_STATUS_DIR_NOT_EMPTY 18
#define KRO_STATUS_NOT_A_DIRECTORY 19
#define KRO_STATUS_FILE_IS_A_DIRECTORY 24

/* ---- file types (KRO_Attrs.type) --------------------------------------- */
#define KRO_TYPE_REGULAR 1
#define KRO_TYPE_DIRECTORY 2
#define KRO_TYPE_SYMLINK 3

/* ---- valid-attribute bits (KRO_Attrs.validAttrFlags) -------------------- */
#define KRO_ATTR_SIZE 0x00000001u
#define KRO_ATTR_PERMISSIONS 0x00000004u
#define KRO_ATTR_ACCESSTIME 0x00000008u
#define KRO_ATTR_CREATETIME 0x00000010u
#define KRO_ATTR_MODIFYTIME 0x00000020u
#define KRO_ATTR_ACL 0x00000040u
#define KRO_ATTR_OWNERGROUP 0x00000080u
#define KRO_ATTR_SUBSECOND_TIMES 0x00000100u
#define KRO_ATTR_BITS 0x00000200u
#define KRO_ATTR_ALLOCATION_SIZE 0x00000400u
#define KRO_ATTR_TEXT_HINT 0x00000800u
#define KRO_ATTR_MIME_TYPE 0x00001000u
#define KRO_ATTR_LINK_COUNT 0x00002000u
#define KRO_ATTR_CTIME 0x00008000u

/* ---- open flags (KRO_Open.flags): the disposition in the low three bits */
#define KRO_OPEN_DISPOSITION_MASK 0x00000007u
#define KRO_OPEN_CREATE_NEW 0x00000000u
#define KRO_OPEN_CREATE_TRUNCATE 0x00000001u
#define KRO_OPEN_OPEN_EXISTING 0x00000002u
#define KRO_OPEN_OPEN_OR_CREATE 0x00000003u
#define KRO_OPEN_TRUNCATE_EXISTING 0x00000004u
#define KRO_OPEN_APPEND_DATA 0x00000008u

/* ---- desired access (KRO_Open.desiredAccess), a selection -------------- */
#define KRO_ACCESS_READ 0x00000001u
#define KRO_ACCESS_WRITE 0x00000002u
#define KRO_ACCESS_APPEND 0x00000004u

/* ---- rename flags (KRO_Rename.flags) ------------------------------------ */
#define KRO_RENAME_OVERWRITE 0x00000001u

/* ---- log item types (KRO_LogItem.type) --------------------------------- */
#define KRO_LOG_GROUP 0
#define KRO_LOG_END_GROUP 1
#define KRO_LOG_FLAG 2
#define KRO_LOG_NUMBER 3
#define KRO_LOG_UTC_TIME 4
#define KRO_LOG_TRUTH 5
#define KRO_LOG_TEXT 6

/* ---- records of the interface ------------------------------------------ */

/* One setting; the settings of HandleKroInit are the mount's node with one
 * level of children. */
typedef struct KRO_Init {
  const KRO_WCHAR* name;  /* null when the setting has no name */
  const KRO_WCHAR* value; /* null when it has no value; "" when empty */
  uint32_t childCount;
  const struct KRO_Init* children; /* null when childCount is 0 */
} KRO_Init;

typedef struct KRO_Ace {
  uint32_t type;
  uint32_t flags;
  uint32_t mask;
  const KRO_WCHAR* who;
} KRO_Ace;

typedef struct KRO_Attrs {
  uint32_t validAttrFlags;
  uint32_t type;
  uint64_t size;
  uint64_t allocSize;
  const KRO_WCHAR* owner; /* read only with KRO_ATTR_OWNERGROUP */
  const KRO_WCHAR* group;
  uint32_t permissions;
  uint64_t accessTime;
  uint32_t accessTimeNs;
  uint64_t createTime;
  uint32_t createTimeNs;
  uint64_t modifyTime;
  uint32_t modifyTimeNs;
  uint64_t cTime;
  uint32_t cTimeNs;
  uint32_t aclFlags; /* these three only with KRO_ATTR_ACL */
  uint32_t aceCount;
  const KRO_Ace* aces;
  uint32_t attrBits;
  uint32_t attrBitsValid;
  uint8_t textHint;
  const KRO_WCHAR* mimeType; /* only with KRO_ATTR_MIME_TYPE */
  uint32_t linkCount;
} KRO_Attrs;

/* The envelope of HandleKroRequest; record points to the type's record. */
typedef struct KRO_Request {
  uint32_t type;
  const void* record;
  uint8_t internal;
} KRO_Request;

typedef struct KRO_Open {
  const KRO_WCHAR* fileName;
  uint32_t desiredAccess;
  uint32_t flags;
  KRO_Attrs attrs;
} KRO_Open;
typedef struct KRO_Close { uint64_t handle; } KRO_Close;
typedef struct KRO_Read {
  uint64_t handle;
  uint64_t offset;
  uint32_t length;
} KRO_Read;
typedef struct KRO_Write {
  uint64_t handle;
  uint64_t offset;
  uint32_t dataLength;
  const uint8_t* data;
} KRO_Write;
typedef struct KRO_FStat {
  uint64_t handle;
  uint32_t flags;
} KRO_FStat;
typedef struct KRO_SetStat {
  const KRO_WCHAR* path;
  KRO_Attrs attrs;
  uint8_t reqPathType;
} KRO_SetStat;
typedef struct KRO_FSetStat {
  uint64_t handle;
  KRO_Attrs attrs;
} KRO_FSetStat;
typedef struct KRO_OpenDir { const KRO_WCHAR* path; } KRO_OpenDir;
typedef struct KRO_ReadDir { uint64_t handle; } KRO_ReadDir;
typedef struct KRO_Remove { const KRO_WCHAR* fileName; } KRO_Remove;
typedef struct KRO_MkDir {
  const KRO_WCHAR* path;
  KRO_Attrs attrs;
} KRO_MkDir;
typedef struct KRO_RmDir { const KRO_WCHAR* path; } KRO_RmDir;
typedef struct KRO_RealPath {
  const KRO_WCHAR* originalPath;
  uint8_t controlByte; /* 1 no check, 2 stat if it exists, 3 stat always */
} KRO_RealPath;
typedef struct KRO_Stat {
  const KRO_WCHAR* path;
  uint32_t flags;
  uint8_t followSymlink;
} KRO_Stat;
typedef struct KRO_Rename {
  const KRO_WCHAR* oldPath;
  const KRO_WCHAR* newPath;
  uint32_t flags;
  uint8_t reqPathType;
} KRO_Rename;
typedef struct KRO_ReadLink { const KRO_WCHAR* path; } KRO_ReadLink;
typedef struct KRO_Link {
  const KRO_WCHAR* newLinkPath;
  const KRO_WCHAR* existingPath;
  uint8_t symlink;
  uint8_t reqPathType;
} KRO_Link;
typedef struct KRO_Block {
  uint64_t handle;
  uint64_t offset;
  uint64_t length;
  uint32_t flags;
} KRO_Block;
typedef struct KRO_Unblock {
  uint64_t handle;
  uint64_t offset;
  uint64_t length;
} KRO_Unblock;
typedef struct KRO_TextSeek {
  uint64_t handle;
  uint64_t lineNumber;
} KRO_TextSeek;
typedef struct KRO_CheckFileHandle {
  uint64_t handle;
  const KRO_WCHAR* hashAlgList;
  uint64_t startOffset;
  uint64_t length;
  uint32_t blockSize;
} KRO_CheckFileHandle;
typedef struct KRO_CheckFileName {
  const KRO_WCHAR* fileName;
  const KRO_WCHAR* hashAlgList;
  uint64_t startOffset;
  uint64_t length;
  uint32_t blockSize;
} KRO_CheckFileName;
typedef struct KRO_SpaceAvail { const KRO_WCHAR* path; } KRO_SpaceAvail;
typedef struct KRO_FileCopy {
  const KRO_WCHAR* srcFileName;
  const KRO_WCHAR* dstFileName;
  uint8_t overwrite;
} KRO_FileCopy;
typedef struct KRO_DataCopy {
  uint64_t readHandle;
  uint64_t readOffset;
  uint64_t readLength;
  uint64_t writeHandle;
  uint64_t writeOffset;
} KRO_DataCopy;
typedef struct KRO_NativePath {
  uint8_t byHandle;
  uint64_t handle;        /* when byHandle is 1 */
  const KRO_WCHAR* path;  /* when byHandle is 0; else null */
} KRO_NativePath;
typedef struct KRO_FSync { uint64_t handle; } KRO_FSync;
typedef struct KRO_Statvfs { const KRO_WCHAR* path; } KRO_Statvfs;
typedef struct KRO_FStatvfs { uint64_t handle; } KRO_FStatvfs;

/* ---- responses ---------------------------------------------------------- */
typedef struct KRO_Response {
  uint32_t type;
  const void* record;
} KRO_Response;

typedef struct KRO_Status {
  uint32_t statusCode;
  const KRO_WCHAR* errorMessage; /* null: the standard text of the code */
  const KRO_WCHAR* languageTag;  /* null: "en" when there is a message */
} KRO_Status;
typedef struct KRO_Handle {
  uint64_t handle;
  uint8_t createdNewFile;
} KRO_Handle;
typedef struct KRO_Data {
  uint32_t length;
  const uint8_t* data;
  uint8_t endOfFile;
} KRO_Data;
typedef struct KRO_Name {
  const KRO_WCHAR* fileName;
  KRO_Attrs attrs;
} KRO_Name;
typedef struct KRO_Names {
  uint32_t count;
  const KRO_Name* entries;
  uint8_t endOfList;
} KRO_Names;
/* Module version 4 and later. */
typedef struct KRO_CheckFileReply {
  uint64_t bytesHashed;
  const KRO_WCHAR* hashAlgUsed;
  uint32_t hashDataLength;
  const uint8_t* hashData;
} KRO_CheckFileReply;
/* Module versions below 4. */
typedef struct KRO_CheckFileReplyV3 {
  const KRO_WCHAR* hashAlgUsed;
  uint32_t hashDataLength;
  const uint8_t* hashData;
} KRO_CheckFileReplyV3;
typedef struct KRO_SpaceAvailReply {
  uint64_t bytesOnDevice;
  uint64_t unusedBytesOnDevice;
  uint64_t bytesAvailableToUser;
  uint64_t unusedBytesAvailableToUser;
  uint32_t bytesPerAllocationUnit;
} KRO_SpaceAvailReply;
typedef struct KRO_StatvfsReply {
  uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
} KRO_StatvfsReply;

/* ---- log records ---------------------------------------------------------
 * code below 1000 is added to the operation's own code (0 success, 200
 * failure); desc null or empty takes the code's standard text. */
typedef struct KRO_LogItem {
  uint8_t type;  /* KRO_LOG_... */
  uint8_t flags; /* 0x40: leave a text out when it is empty */
  const KRO_WCHAR* name;
  union {
    int64_t number;         /* KRO_LOG_NUMBER */
    uint64_t utcTime;       /* KRO_LOG_UTC_TIME */
    uint8_t truth;          /* KRO_LOG_TRUTH */
    const KRO_WCHAR* text;  /* KRO_LOG_TEXT */
  } value;
} KRO_LogItem;

typedef struct KRO_Log {
  uint32_t code;
  const KRO_WCHAR* desc;
  uint32_t itemCount;
  const KRO_LogItem* items;
} KRO_Log;

/* ---- the context: the module's way back into the process -----------------
 * Every callback takes the context it was called through and returns 1 on
 * success, 0 when it could not do what was asked. */
typedef struct KRO_Context KRO_Context;
struct KRO_Context {
  KRO_BOOL (*SendResponse)(KRO_Context* context, const KRO_Response* response);
  KRO_BOOL (*SendLog)(KRO_Context* context, const KRO_Log* log);
  KRO_BOOL (*SendLogByHandle)(KRO_Context* context, uint64_t handle, const KRO_Log* log);
  /* Main context only: a waitable object (a file descriptor here) and a
   * timer for the next Wait; Wait returns 0 when the mount must stop. */
  KRO_BOOL (*AddWaitObject)(KRO_Context* context, void* object);
  KRO_BOOL (*AddTimer)(KRO_Context* context, uint32_t milliseconds);
  KRO_BOOL (*Wait)(KRO_Context* context);
  /* Ends the mount with the message (after the running export returns). */
  KRO_BOOL (*SetException)(KRO_Context* context, const KRO_WCHAR* message);
  KRO_BOOL (*AcquireAsyncContext)(KRO_Context* context, KRO_Context** asyncContext);
  KRO_BOOL (*ReleaseAsyncContext)(KRO_Context* context);
};

/* The exports' types, for modules that want to check their definitions. */
typedef int32_t (*KRO_GetVersionFn)(void);
typedef KRO_BOOL (*KRO_InitFn)(uint32_t mountIndex, const KRO_Init* settings, KRO_Context* context);
typedef void (*KRO_RequestFn)(uint32_t mountIndex, const KRO_Request* request, KRO_Context* context);
typedef void (*KRO_DestroyFn)(uint32_t mountIndex, KRO_Context* context);

#ifdef __cplusplus
}  /* extern "C" */
#define KRO_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KRO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The layouts are part of the contract. */
KRO_STATIC_ASSERT(sizeof(void*) == 8, "plug-in modules are 64-bit");
KRO_STATIC_ASSERT(sizeof(KRO_Init) == 32, "KRO_Init");
KRO_STATIC_ASSERT(sizeof(KRO_Context) == 72, "KRO_Context");
KRO_STATIC_ASSERT(sizeof(KRO_Ace) == 24, "KRO_Ace");
KRO_STATIC_ASSERT(sizeof(KRO_Attrs) == 160, "KRO_Attrs");
KRO_STATIC_ASSERT(offsetof(KRO_Attrs, aces) == 120, "KRO_Attrs.aces");
KRO_STATIC_ASSERT(offsetof(KRO_Attrs, textHint) == 136, "KRO_Attrs.textHint");
KRO_STATIC_ASSERT(offsetof(KRO_Attrs, mimeType) == 144, "KRO_Attrs.mimeType");
KRO_STATIC_ASSERT(sizeof(KRO_Request) == 24, "KRO_Request");
KRO_STATIC_ASSERT(sizeof(KRO_Name) == 168, "KRO_Name");
KRO_STATIC_ASSERT(sizeof(KRO_Log) == 32, "KRO_Log");
KRO_STATIC_ASSERT(sizeof(KRO_LogItem) == 24, "KRO_LogItem");
KRO_STATIC_ASSERT(offsetof(KRO_LogItem, value) == 16, "KRO_LogItem.value");
KRO_STATIC_ASSERT(sizeof(KRO_SetStat) == 176, "KRO_SetStat");
KRO_STATIC_ASSERT(offsetof(KRO_SetStat, reqPathType) == 168, "KRO_SetStat.reqPathType");
KRO_STATIC_ASSERT(sizeof(KRO_Open) == 176, "KRO_Open");
KRO_STATIC_ASSERT(sizeof(KRO_Read) == 24, "KRO_Read");
KRO_STATIC_ASSERT(offsetof(KRO_Write, data) == 24, "KRO_Write.data");
KRO_STATIC_ASSERT(offsetof(KRO_Rename, reqPathType) == 20, "KRO_Rename.reqPathType");
KRO_STATIC_ASSERT(offsetof(KRO_Link, reqPathType) == 17, "KRO_Link.reqPathType");
KRO_STATIC_ASSERT(offsetof(KRO_CheckFileName, blockSize) == 32, "KRO_CheckFileName.blockSize");
KRO_STATIC_ASSERT(offsetof(KRO_NativePath, path) == 16, "KRO_NativePath.path");
KRO_STATIC_ASSERT(offsetof(KRO_DataCopy, writeOffset) == 32, "KRO_DataCopy.writeOffset");
KRO_STATIC_ASSERT(sizeof(KRO_Response) == 16, "KRO_Response");
KRO_STATIC_ASSERT(offsetof(KRO_Status, languageTag) == 16, "KRO_Status.languageTag");
KRO_STATIC_ASSERT(offsetof(KRO_Data, endOfFile) == 16, "KRO_Data.endOfFile");
KRO_STATIC_ASSERT(offsetof(KRO_Names, endOfList) == 16, "KRO_Names.endOfList");
KRO_STATIC_ASSERT(offsetof(KRO_CheckFileReply, hashData) == 24, "KRO_CheckFileReply.hashData");
KRO_STATIC_ASSERT(offsetof(KRO_CheckFileReplyV3, hashData) == 16, "KRO_CheckFileReplyV3.hashData");
KRO_STATIC_ASSERT(offsetof(KRO_SpaceAvailReply, bytesPerAllocationUnit) == 32, "KRO_SpaceAvailReply");
KRO_STATIC_ASSERT(sizeof(KRO_StatvfsReply) == 88, "KRO_StatvfsReply");

#endif /* KRO_PLUGIN_H */
