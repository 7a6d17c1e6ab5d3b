/*
 * Turns a Win32, Windows Sockets or security status code into a UTF-16 text. FormatMessageW checks
 * its flags and buffer, asks SystemMessageText for the text and copies it into the caller's buffer
 * or a new LocalAlloc block. SystemMessageText looks first among the texts that SystemWords builds
 * from the C library's descriptions, then halves its way through the constant table kMessages. The
 * built texts are the one piece of state made at run time; they are filled on first use and not
 * changed afterwards.
 */
#include "platform/ErrorMessages.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/LocalMem.h"

namespace {
// One code and its text. The rows point at string literals, so a text found in the table stays
// valid for the whole run and nobody frees it.
struct MessageRow {
  // Compared as an unsigned number, which is why the statuses from 0x80090300 on stand last, after
  // 10093 and 0x00090312 (590610).
  DWORD id;
  // Zero-terminated, with no stored length. A text may hold a line break in the middle (1005) or
  // an insert mark such as %1 (193); both reach the caller unchanged.
  const WCHAR* text;
};

// The one table of English Win32 message texts, sorted by code.
constexpr MessageRow kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {7, u"The storage control blocks were destroyed.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {9, u"The storage control block address is invalid.\r\n"},
    {10, u"The environment is incorrect.\r\n"},
    {11, u"An attempt was made to load a program with an incorrect format.\r\n"},
    {12, u"The access code is invalid.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {16, u"The directory cannot be removed.\r\n"},
    {17, u"The system cannot move the file to a different disk drive.\r\n"},
    {18, u"There are no more files.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {20, u"The system cannot find the device specified.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {22, u"The device does not recognize the command.\r\n"},
    {23, u"Data error (cyclic redundancy check).\r\n"},
    {24, u"The program issued a command but the command length is incorrect.\r\n"},
    {25, u"The drive cannot locate a specific area or track on the disk.\r\n"},
    {26, u"The specified disk or diskette cannot be accessed.\r\n"},
    {27, u"The drive cannot find the sector requested.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {33, u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {36, u"Too many files opened for sharing.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {51, u"Windows cannot find the network path. Verify that the network path is correct and the destination computer is not busy or turned off. If Windows still cannot find the network path, contact your network administrator.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {54, u"The network is busy.\r\n"},
    {55, u"The specified network resource or device is no longer available.\r\n"},
    {58, u"The specified server cannot perform the requested operation.\r\n"},
    {59, u"An unexpected network error occurred.\r\n"},
    {64, u"The specified network name is no longer available.\r\n"},
    {65, u"Network access is denied.\r\n"},
    {67, u"The network name cannot be found.\r\n"},
    {80, u"The file exists.\r\n"},
    {82, u"The directory or file cannot be created.\r\n"},
    {86, u"The specified network password is not correct.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {89, u"The system cannot start another process at this time.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {110, u"The system cannot open the device or file specified.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {114, u"The target internal file identifier is incorrect.\r\n"},
    {117, u"The IOCTL call made by the application program is not correct.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {121, u"The semaphore timeout period has expired.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {124, u"The system call level is not correct.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {128, u"There are no child processes to wait for.\r\n"},
    {131, u"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {132, u"The file pointer cannot be set on the specified device or file.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {158, u"The segment is already unlocked.\r\n"},
    {160, u"One or more arguments are not correct.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {164, u"No more threads can be created in the system.\r\n"},
    {167, u"Unable to lock a region of a file.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {186, u"The flag passed is not correct.\r\n"},
    {187, u"The specified system semaphore name was not found.\r\n"},
    {193, u"%1 is not a valid Win32 application.\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {208, u"The global filename characters, * or ?, are entered incorrectly or too many global filename characters are specified.\r\n"},
    {212, u"The segment is locked and cannot be reallocated.\r\n"},
    {230, u"The pipe state is invalid.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {233, u"No process is on the other end of the pipe.\r\n"},
    {234, u"More data is available.\r\n"},
    {240, u"The session was canceled.\r\n"},
    {254, u"The specified extended attribute name was invalid.\r\n"},
    {255, u"The extended attributes are inconsistent.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {266, u"The copy functions cannot be used.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {275, u"The extended attributes did not fit in the buffer.\r\n"},
    {282, u"The mounted file system does not support extended attributes.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {298, u"Too many posts were made to a semaphore.\r\n"},
    {299, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {336, u"An operation is not supported on a directory.\r\n"},
    {487, u"Attempt to access invalid address.\r\n"},
    {534, u"Arithmetic result exceeded 32 bits.\r\n"},
    {535, u"There is a process on other end of the pipe.\r\n"},
    {536, u"Waiting for a process to open the other end of the pipe.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {999, u"Error performing inpage operation.\r\n"},
    {1001, u"Recursion too deep; the stack overflowed.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1005, u"The volume does not contain a recognized file system.\r\nPlease make sure that all required file system drivers are loaded and that the volume is not corrupted.\r\n"},
    {1006, u"The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1015, u"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1053, u"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1062, u"The service has not been started.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1114, u"A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1117, u"The request could not be performed because of an I/O device error.\r\n"},
    {1130, u"Not enough server memory resources are available to process this command.\r\n"},
    {1131, u"A potential deadlock condition has been detected.\r\n"},
    {1142, u"An attempt was made to create more links on a file than the file system supports.\r\n"},
    {1150, u"The specified program requires a newer version of Windows.\r\n"},
    {1155, u"No application is associated with the specified file for this operation.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1170, u"The property set specified does not exist on the object.\r\n"},
    {1200, u"The specified device name is invalid.\r\n"},
    {1203, u"The network path was either typed incorrectly, does not exist, or the network provider is not currently available. Please try retyping the path or contact your network administrator.\r\n"},
    {1219, u"Multiple connections to a server or shared resource by the same user, using more than one user name, are not allowed. Disconnect all previous connections to the server or shared resource and try again.\r\n"},
    {1222, u"The network is not present or not started.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1225, u"The remote computer refused the network connection.\r\n"},
    {1226, u"The network connection was gracefully closed.\r\n"},
    {1229, u"An operation was attempted on a nonexistent network connection.\r\n"},
    {1231, u"The network location cannot be reached. For information about network troubleshooting, see Windows Help.\r\n"},
    {1232, u"The network location cannot be reached. For information about network troubleshooting, see Windows Help.\r\n"},
    {1235, u"The request was aborted.\r\n"},
    {1236, u"The network connection was aborted by the local system.\r\n"},
    {1237, u"The operation could not be completed. A retry should be performed.\r\n"},
    {1244, u"The operation being requested was not performed because the user has not been authenticated.\r\n"},
    {1260, u"This program is blocked by group policy. For more information, contact your system administrator.\r\n"},
    {1300, u"Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1307, u"This security ID may not be assigned as the owner of this object.\r\n"},
    {1308, u"This security ID may not be assigned as the primary group of an object.\r\n"},
    {1312, u"A specified logon session does not exist. It may already have been terminated.\r\n"},
    {1313, u"A specified privilege does not exist.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1317, u"The specified account does not exist.\r\n"},
    {1319, u"The specified group does not exist.\r\n"},
    {1326, u"The user name or password is incorrect.\r\n"},
    {1327, u"Account restrictions are preventing this user from signing in. For example: blank passwords aren't allowed, sign-in times are limited, or a policy restriction has been enforced.\r\n"},
    {1330, u"The password for this account has expired.\r\n"},
    {1331, u"This user can't sign in because this account is currently disabled.\r\n"},
    {1332, u"No mapping between account names and security IDs was done.\r\n"},
    {1336, u"The access control list (ACL) structure is invalid.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1338, u"The security descriptor structure is invalid.\r\n"},
    {1355, u"The specified domain either does not exist or could not be contacted.\r\n"},
    {1359, u"An internal error occurred.\r\n"},
    {1392, u"The file or directory is corrupted and unreadable.\r\n"},
    {1450, u"Insufficient system resources exist to complete the requested service.\r\n"},
    {1455, u"The paging file is too small for this operation to complete.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1804, u"The specified datatype is invalid.\r\n"},
    {1816, u"Not enough quota is available to process this command.\r\n"},
    {1920, u"The file cannot be accessed by the system.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
    {2221, u"The user name could not be found.\r\n"},
    {2226, u"This operation is only allowed on the primary domain controller of the domain.\r\n"},
    {2245, u"The password does not meet the password policy requirements. Check the minimum password length, password complexity and password history requirements.\r\n"},
    {2351, u"This computer name is invalid.\r\n"},
    {4390, u"The file or directory is not a reparse point.\r\n"},
    {5007, u"The cluster resource could not be found.\r\n"},
    {6701, u"The requested operation was made in the context of a transaction that is no longer active.\r\n"},
    {6800, u"The function attempted to use a name that is reserved for use by another transaction.\r\n"},
    {10091, u"WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable.\r\n"},
    {10092, u"The Windows Sockets version requested is not supported.\r\n"},
    {10093, u"Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    // Security package statuses (SEC_E_, SEC_I_).
    {0x00090312, u"The function completed successfully, but must be called again to complete the context\r\n"},
    {0x80090300, u"Not enough memory is available to complete this request\r\n"},
    {0x80090301, u"The handle specified is invalid\r\n"},
    {0x80090302, u"The function requested is not supported\r\n"},
    {0x80090303, u"The specified target is unknown or unreachable\r\n"},
    {0x80090304, u"The Local Security Authority cannot be contacted\r\n"},
    {0x80090305, u"The requested security package does not exist\r\n"},
    {0x80090308, u"The token supplied to the function is invalid\r\n"},
    {0x8009030C, u"The logon attempt failed\r\n"},
    {0x8009030E, u"No credentials are available in the security package\r\n"},
    {0x8009030F, u"The message or signature supplied for verification has been altered\r\n"},
    {0x80090311, u"No authority could be contacted for authentication.\r\n"},
    {0x80090317, u"The context has expired and can no longer be used.\r\n"},
    {0x80090321, u"The buffers supplied to a function was too small.\r\n"},
};

// The Windows Sockets codes that stand for a BSD errno value (each is 10000
// and that value in the Berkeley numbering) and the name-lookup codes that
// stand for a getaddrinfo result: a Linux user reads the system's own words
// for them ("Connection refused", "Name or service not known"), as the
// socket and name-lookup calls of this layer got them, not Windows'.
struct SystemWordsRow {
  // The Windows code a caller asks for. Rows are compared one after another, so this table needs
  // no order.
  DWORD id;
  // The number as this system's headers define it. It has to be read together with lookup: errno
  // and EAI_ values are separate sets of numbers, and the wrong function would describe some other
  // error.
  int err;
  bool lookup;  // a getaddrinfo code (gai_strerror), else an errno value
};
// The pairs are spelled out because the Linux number cannot be had by subtracting 10000: 10061
// would give 61, while ECONNREFUSED is 111 on x86 Linux. None of these codes has a row in
// kMessages, so a code has one text at most. A new row needs no other change, since the texts are
// built from this table.
constexpr SystemWordsRow kSystemWords[] = {
    {10004, EINTR, false},          {10009, EBADF, false},          {10013, EACCES, false},
    {10014, EFAULT, false},         {10022, EINVAL, false},         {10024, EMFILE, false},
    {10035, EWOULDBLOCK, false},    {10036, EINPROGRESS, false},    {10037, EALREADY, false},
    {10038, ENOTSOCK, false},       {10039, EDESTADDRREQ, false},   {10040, EMSGSIZE, false},
    {10041, EPROTOTYPE, false},     {10042, ENOPROTOOPT, false},    {10043, EPROTONOSUPPORT, false},
    {10044, ESOCKTNOSUPPORT, false}, {10045, EOPNOTSUPP, false},    {10046, EPFNOSUPPORT, false},
    {10047, EAFNOSUPPORT, false},   {10048, EADDRINUSE, false},     {10049, EADDRNOTAVAIL, false},
    {10050, ENETDOWN, false},       {10051, ENETUNREACH, false},    {10052, ENETRESET, false},
    {10053, ECONNABORTED, false},   {10054, ECONNRESET, false},     {10055, ENOBUFS, false},
    {10056, EISCONN, false},        {10057, ENOTCONN, false},       {10058, ESHUTDOWN, false},
    {10060, ETIMEDOUT, false},      {10061, ECONNREFUSED, false},   {10064, EHOSTDOWN, false},
    {10065, EHOSTUNREACH, false},   {11001, EAI_NONAME, true},      {11002, EAI_AGAIN, true},
    {11003, EAI_FAIL, true},        {11004, EAI_NODATA, true},
};

// The system's words for the rows above, in the form of the table's texts
// (UTF-16, "\r\n" at the end), made once. strerrordesc_np gives the English
// text whatever the locale; gai_strerror's is English in the C locale the
// process runs in.
const WCHAR* SystemWords(DWORD messageId) {
  // Built by the first call; C++ makes sure that threads arriving together still build it once. As
  // the vector is const, its strings stay where they are, so the c_str() pointers handed out below
  // remain good after the return.
  static const std::vector<std::u16string> texts = [] {
    // One text per row, in row order: texts[i] belongs to kSystemWords[i]. The search below relies
    // on this, so a row may not be skipped here even when it has no description.
    std::vector<std::u16string> made;
    for (const SystemWordsRow& row : kSystemWords) {
      // 10061 goes to strerrordesc_np(ECONNREFUSED), 11001 to gai_strerror(EAI_NONAME).
      // strerrordesc_np is a GNU extension that returns null for a number it does not know.
      const char* text = row.lookup ? gai_strerror(row.err) : strerrordesc_np(row.err);
      std::u16string wide;
      // Each byte becomes one UTF-16 unit, which is right for ASCII; no UTF-8 decoding takes
      // place. The cast keeps a byte above 0x7F from being sign-extended where char is signed:
      // 0xE9 becomes 0x00E9, not 0xFFE9. A null description counts as an empty one.
      for (const char* c = text ? text : ""; *c; ++c) wide.push_back(static_cast<unsigned char>(*c));
      // The C library's descriptions carry no line ending. "Connection refused" has 18 characters
      // and becomes 20. A row without a description still gets these two, so no text is empty.
      wide.append(u"\r\n");
      made.push_back(std::move(wide));
    }
    return made;
  }();
  // A plain walk is enough for a few dozen rows. 10013 is the third row, so i is 2 and texts[2] is
  // returned, "Permission denied" with its line ending.
  for (size_t i = 0; i < sizeof kSystemWords / sizeof kSystemWords[0]; ++i)
    if (kSystemWords[i].id == messageId) return texts[i].c_str();
  // Null says only that the code is not in this table; SystemMessageText then goes on to the other
  // one.
  return nullptr;
}

// Checks at build time that each id is greater than the one before it. Equal ids fail too, so the
// table cannot hold two texts for one code.
constexpr bool IsSorted() {
  // Starts at 1 because each step looks back at row i - 1. Gaps are allowed: after 27 comes 29,
  // and 27 < 29 is all that is asked.
  for (size_t i = 1; i < sizeof kMessages / sizeof kMessages[0]; ++i)
    if (!(kMessages[i - 1].id < kMessages[i].id)) return false;
  return true;
}
// A new message has to go in at its numeric place, as 28 would between 27 and 29. Anywhere else it
// stops the build here, where otherwise the search would miss rows at run time.
static_assert(IsSorted(), "the table is searched by halving: keep it sorted");
}  // namespace

// The result points to storage that lives as long as the program, so a caller may keep it but must
// not free it. No last error is set here: null is the only sign that a code has no text.
const WCHAR* SystemMessageText(DWORD messageId) {
  // Codes such as 5 or 87 get null from this call and are looked up below.
  if (const WCHAR* words = SystemWords(messageId)) return words;
  // The range is half-open: a row for the code, if there is one, has an index from lo up to but
  // not including hi. That is why hi starts one past the last row.
  size_t lo = 0, hi = sizeof kMessages / sizeof kMessages[0];
  // Each turn makes the range smaller, as mid is at least lo and less than hi. Equal bounds mean
  // that no row is left to look at.
  while (lo < hi) {
    // Rounds down: with lo 4 and hi 5, mid is 4, so a range of a single row is still examined.
    size_t mid = (lo + hi) / 2;
    if (kMessages[mid].id == messageId) return kMessages[mid].text;
    // Row mid is known not to match by now and is dropped either way: lo steps past it, while hi
    // may stand on it because hi is exclusive.
    if (kMessages[mid].id < messageId)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Asking for 28 ends here: rows 0 to 27 sit at the indexes of the same number and 29 sits at
  // index 28, so both bounds meet at 28 without a match.
  return nullptr;
}

// Each failure sets its last error and returns 0 before anything is written for the caller. Every
// text has at least its two line-ending characters, so 0 cannot be mistaken for a length; success
// sets no last error of its own. The width bits of flags are not looked at, so the line breaks
// stay in the text.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments) {
  (void)source;
  (void)languageId;
  (void)arguments;
  // The system flag alone is not enough: a call that also names a string or a module is refused
  // even if the table has the code. Since source is not read, answering such a call from the table
  // would ignore what the caller supplied.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  // Both modes write through buffer, either as the character array or as the place for the block's
  // address. The test comes before the lookup, so a null buffer with an unknown code reports the
  // parameter, not the missing text.
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = SystemMessageText(messageId);
  // Code 28 fails here. Code 0 does not: it has a text of its own, so formatting ERROR_SUCCESS
  // works like any other code.
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Counts UTF-16 units up to the terminator, line ending included: 39 for code 0, 19 for code 5.
  size_t len = 0;
  while (text[len]) ++len;
  // In this mode size is a minimum and not a limit, so a small size does not lead to
  // ERROR_INSUFFICIENT_BUFFER.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // Takes the larger of the two, terminator counted. Code 5 with size 0 gives 20 units, or 40
    // bytes; with size 256 it gives 256 units, or 512 bytes.
    size_t units = len + 1 > size ? len + 1 : size;
    // LMEM_FIXED asks for memory that is used directly through the returned pointer. Nothing here
    // clears the block, so the units past the terminator have no defined content.
    WCHAR* block = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, units * sizeof(WCHAR)));
    // The caller's pointer has not been written at this point and keeps its old value, so after a
    // 0 there is no block from this call to free.
    if (!block) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // The text goes in first and the address is handed out after it; from then on the block is the
    // caller's.
    std::memcpy(block, text, (len + 1) * sizeof(WCHAR));
    *reinterpret_cast<WCHAR**>(buffer) = block;
    // The length of the text, not of the block: 19 for code 5 even when 256 units were allocated.
    return static_cast<DWORD>(len);
  }
  // The terminator needs room too: 10061 has 20 characters, so size 20 fails and size 21 succeeds.
  // Nothing is cut to fit; on failure the buffer stays as it was.
  if (len + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The extra unit brings the terminator along, so none has to be written separately.
  std::memcpy(buffer, text, (len + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(len);
}
