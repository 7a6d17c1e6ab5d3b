// Error codes as text.
#include "base/ErrorText.h"

#include "base/Guards.h"
#include "base/TextConv.h"
#include "platform/ErrorMessages.h"
#include "platform/NtStatus.h"

namespace {

// A Win32 error wrapped as an HRESULT: bits 16 to 31 are 0x8007.
bool IsWrappedWin32(uint64_t code) { return ((code >> 16) & 0xFFFF) == 0x8007; }

// The code fits 32 bits, unsigned or sign-extended.
bool Fits32(uint64_t code) { return code <= 0xFFFFFFFFull || code >= 0xFFFFFFFF80000000ull; }

// One code with its fixed English text. Both tables share this type, so COM results and Win32
// codes go through the same search.
struct TextRow {
  // 64 bits wide, because a failing COM result is stored sign-extended: 0x80004005 is held as
  // 0xFFFFFFFF80004005.
  uint64_t code;
  const WCHAR* text;
};

// COM results, the codes sign-extended as stored.
constexpr TextRow kComTexts[] = {
    {0, u"Success."},
    {1, u"Partial success."},
    {0xFFFFFFFF80004001ull, u"Not implemented."},
    {0xFFFFFFFF80004002ull, u"No such interface supported."},
    {0xFFFFFFFF80004003ull, u"Pointer that is not valid."},
    {0xFFFFFFFF80004004ull, u"Operation aborted."},
    {0xFFFFFFFF80004005ull, u"Unspecified failure."},
    {0xFFFFFFFF8000FFFFull, u"Unexpected error."},
    {0xFFFFFFFF800401E5ull, u"The object identified by this moniker could not be found."},
};

// Win32, Windows Sockets and WinINet codes.
constexpr TextRow kWin32Texts[] = {
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough storage is available to process this command."},
    {14, u"Not enough storage is available to complete this operation."},
    {86, u"The specified network password is not correct."},
    {2221, u"The user name could not be found."},
    {2226, u"This operation is only allowed on the primary domain controller of the domain."},
    {2245, u"The password does not meet the password policy requirements. Check the minimum password "
           u"length, password complexity and password history requirements."},
    {2351, u"This computer name is invalid."},
    {10004, u"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, u"The file handle supplied is not valid."},
    {10013, u"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, u"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, u"An invalid argument was supplied."},
    {10024, u"Too many open sockets."},
    {10035, u"A non-blocking socket operation could not be completed immediately."},
    {10036, u"A blocking operation is currently executing."},
    {10037, u"An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10048, u"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, u"The requested address is not valid in its context."},
    {10050, u"A socket operation encountered a dead network."},
    {10052, u"The connection has been broken due to keep-alive activity detecting a failure while the "
            u"operation was in progress."},
    {10053, u"An established connection was aborted by the software in your host machine."},
    {10054, u"An existing connection was forcibly closed by the remote host."},
    {10057, u"A request to send or receive data was disallowed because the socket is not connected and "
            u"(when sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, u"A request to send or receive data was disallowed because the socket had already been shut "
            u"down in that direction with a previous shutdown call."},
    {10060, u"A connection attempt failed because the connected party did not properly respond after a "
            u"period of time, or established connection failed because connected host has failed to respond."},
    {10061, u"No connection could be made because the target machine actively refused it."},
    {11001, u"No such host is known."},
    {12001, u"No more handles could be generated at this time."},
    {12002, u"The request has timed out."},
    {12003, u"An extended error was returned from the server."},
    {12004, u"An internal error has occurred."},
    {12005, u"The URL is invalid."},
    {12006, u"The URL scheme could not be recognized, or is not supported."},
    {12007, u"The server name could not be resolved."},
    {12008, u"The requested protocol could not be located."},
    {12009, u"A request to InternetQueryOption or InternetSetOption specified an invalid option value."},
    {12010, u"The length of an option supplied to InternetQueryOption or InternetSetOption is incorrect "
            u"for the type of option specified."},
    {12011, u"The request option cannot be set, only queried."},
    {12012, u"The Win32 Internet function support is being shut down or unloaded."},
    {12013, u"The request to connect and log on to an FTP server could not be completed because the "
            u"supplied user name is incorrect."},
    {12014, u"The request to connect and log on to an FTP server could not be completed because the "
            u"supplied password is incorrect."},
    {12015, u"The request to connect to and log on to an FTP server failed."},
    {12016, u"The requested operation is invalid."},
    {12017, u"The operation was canceled, usually because the handle on which the request was operating "
            u"was closed before the operation completed."},
    {12018, u"The type of handle supplied is incorrect for this operation."},
    {12019, u"The requested operation cannot be carried out because the handle supplied is not in the "
            u"correct state."},
    {12020, u"The request cannot be made via a proxy."},
    {12021, u"A required registry value could not be located."},
    {12022, u"A required registry value was located but is an incorrect type or has an invalid value."},
    {12023, u"Direct network access cannot be made at this time."},
    {12024, u"An asynchronous request could not be made because a zero context value was supplied."},
    {12025, u"An asynchronous request could not be made because a callback function has not been set."},
    {12026, u"The required operation could not be completed because one or more requests are pending."},
    {12027, u"The format of the request is invalid."},
    {12028, u"The requested item could not be located."},
    {12029, u"The attempt to connect to the server failed."},
    {12030, u"The connection with the server has been terminated."},
    {12031, u"The connection with the server has been reset."},
    {12032, u"The function needs to redo the request."},
    {12033, u"The request to the proxy was invalid."},
    {12034, u"A user interface or other blocking operation has been requested."},
    {12036, u"The request failed because the handle already exists."},
    {12037, u"SSL certificate date that was received from the server is bad. The certificate is expired."},
    {12038, u"SSL certificate common name (host name field) is incorrect."},
    {12039, u"The application is moving from a non-SSL to an SSL connection because of a redirect."},
    {12040, u"The application is moving from an SSL to an non-SSL connection because of a redirect."},
    {12041, u"The content is not entirely secure. Some of the content being viewed may have come from "
            u"unsecured servers."},
    {12042, u"The application is posting and attempting to change multiple lines of text on a server "
            u"that is not secure."},
    {12043, u"The application is posting data to a server that is not secure."},
    {12044, u"The server is requesting client authentication."},
    {12045, u"The function is unfamiliar with the Certificate Authority that generated the server's "
            u"certificate."},
    {12046, u"Client authorization is not set up on this computer."},
    {12047, u"The application could not start an asynchronous thread."},
    {12048, u"The function could not handle the redirection, because the scheme changed (for example, "
            u"HTTP to FTP)."},
    {12049, u"Another thread has a password dialog box in progress."},
    {12050, u"The dialog box should be retried."},
    {12052, u"The data being submitted to an SSL connection is being redirected to a non-SSL connection."},
    {12053, u"The request requires a CD-ROM to be inserted in the CD-ROM drive to locate the resource "
            u"requested."},
    {12054, u"The requested resource requires Fortezza authentication."},
    {12055, u"The SSL certificate contains errors."},
    {12056, u"The SSL certificate was not revoked."},
    {12057, u"Revocation of the SSL certificate failed."},
    {12150, u"The requested header could not be located."},
    {12151, u"The server did not return any headers."},
    {12152, u"The server response could not be parsed."},
    {12153, u"The supplied header is invalid."},
    {12154, u"The request made to HttpQueryInfo is invalid."},
    {12155, u"The header could not be added because it already exists."},
    {12156, u"The redirection failed because either the scheme changed (for example, HTTP to FTP) or all "
            u"attempts made to redirect failed (default is five attempts)."},
    {12157, u"The application experienced an internal error loading the SSL libraries."},
    {12158, u"The function was unable to cache the file."},
    {12159, u"The required protocol stack is not loaded and the application cannot start WinSock."},
    {12160, u"The HTTP request was not redirected."},
    {12161, u"The HTTP cookie requires confirmation."},
    {12162, u"The HTTP cookie was declined by the server."},
    {12163, u"The Internet connection has been lost."},
    {12164, u"The designated proxy server cannot be reached."},
    {12165, u"The designated proxy server cannot be reached."},
    {12166, u"There was an error in the automatic proxy configuration script."},
    {12167, u"The automatic proxy configuration script could not be downloaded."},
    {12168, u"The redirection requires user confirmation."},
    {12169, u"SSL certificate is invalid."},
    {12170, u"SSL certificate was revoked."},
    {12171, u"The function failed due to a security check."},
    {12172, u"Initialization of the WinINet API has not occurred."},
    {12175, u"WinINet failed to perform content decoding on the response."},
};

// Plain search from the first row, so the rows need no order and the first match wins. N comes
// from the array, so a new row needs no count to be updated.
template <size_t N>
const WCHAR* Lookup(const TextRow (&table)[N], uint64_t code) {
  // All 64 bits are compared. A failing COM result therefore has to arrive sign-extended, as its
  // row is; the bare 32-bit form 0x80004005 matches no row of kComTexts.
  for (const TextRow& r : table)
    if (r.code == code) return r.text;
  // Null means that the table has no text, which is different from a text that is empty.
  return nullptr;
}

}  // namespace

// Appends to out without clearing it, so callers can build a longer text around the label. With
// kind 2, code 5 and withPeriod set, the result is "Windows error 5."; without withPeriod the full
// stop is left off so that a message can follow.
void FormatErrorCodeLabel(uint32_t kind, uint64_t code, bool withPeriod, basic_ncstring<WCHAR>& out) {
  // Kinds other than 2 and 15 are labelled as COM errors; the kind is not checked here, so a
  // caller with another error class gets that wording too.
  out.append(kind == 2 ? u"Windows error" : (kind == 15 ? u"Windows status" : u"COM error"));
  out.append(u" ");
  // Has room for the longest case, 16 hexadecimal digits and a terminator.
  WCHAR digits[70];
  // Small codes are shown in decimal, up to five digits: 12002 stays "12002", while 100000 already
  // goes to the hexadecimal branch.
  if (code <= 99999) {
    NumToWideText(code, digits, 10, 0, false);
    out.append(digits, basic_ncstring<WCHAR>::npos);
  } else {
    uint64_t shown = code;
    // Stays 16 only for a code that is neither a 32-bit value nor a sign-extended one, such as
    // 0x100000000; cutting it to 8 digits would show a different code.
    unsigned width = 16;
    if (code <= 0xFFFFFFFFull) {
      width = 8;
    } else if (code >= 0xFFFFFFFF80000000ull) {
      // Drops the sign extension, so 0xFFFFFFFF80004005 is shown as 0x80004005, the same label
      // that the unextended form gets from the branch above.
      shown = code & 0xFFFFFFFFull;
      width = 8;
    }
    out.append(u"0x");
    NumToWideText(shown, digits, 16, width, false);
    out.append(digits, basic_ncstring<WCHAR>::npos);
  }
  if (withPeriod) out.append(u".");
}

// Asks the system for the message of a code and puts it in out without its trailing line breaks.
// The code is first reduced to a 32-bit message number: a wrapped Win32 error is unwrapped, and an
// NT status is translated to its Win32 error. Returns false when there is no such number, no
// message or no memory; out may then hold a partial text, so callers have to discard it.
bool GetSystemErrorMessage(uint32_t kind, uint64_t code, basic_ncstring<WCHAR>& out) {
  // Declared before block and so destroyed after it, which places the restoring of the last error
  // behind everything this function does, including the release of the message buffer.
  RestoreLastError keep;
  // Applies to whatever kind came in. For 0x80070005 bits 16 to 31 are 0x8007, so it becomes kind
  // 2 with code 5; the sign-extended form gives the same, as the test ignores the upper 32 bits.
  if (IsWrappedWin32(code)) {
    kind = 2;
    code &= 0xFFFF;
  }
  DWORD messageId;
  if (kind == 2 && Fits32(code)) {
    // The cast removes a sign extension; Fits32 has made sure that no other upper bits are lost.
    messageId = static_cast<DWORD>(code);
  } else if (kind == 15 && (code <= 0x7FFFFFFFull || code >= 0xFFFFFFFF80000000ull)) {
    // A status with its top bit set is accepted only in sign-extended form: 0xFFFFFFFFC0000022 is
    // cut to 0xC0000022, which translates to Win32 error 5. The result is a Win32 number, so the
    // message is looked up in the same way as for kind 2.
    ULONG dos = RtlNtStatusToDosError(static_cast<NTSTATUS>(static_cast<uint32_t>(code)));
    // This value is how the translation says that it knows no matching Win32 error. Going on would
    // show the message for the failed translation instead of one for the status.
    if (dos == ERROR_MR_MID_NOT_FOUND) return false;
    messageId = dos;
  } else {
    // A COM result that wraps no Win32 error ends here, as does any code too wide for a message
    // number; the caller then turns to the built-in tables.
    return false;
  }
  LocalMemPtr block;
  // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through the
  // buffer argument, hence the cast and the size of 0. IGNORE_INSERTS leaves marks such as %1 in
  // the text, which is needed because no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, messageId, 0x0800, reinterpret_cast<LPWSTR>(block.Receive()), 0,
                           nullptr);
  if (n == 0 || !block.Get()) return false;
  out.assign(block.As<WCHAR>(), n);
  // System messages usually end in a line break, which would split the sentence built around them:
  // "Access is denied.\r\n" becomes "Access is denied." The size is tested on each round, so a
  // message made of line breaks alone ends up empty without reading before its start.
  while (!out.af_ && out.size()) {
    WCHAR last = out.c_str()[out.size() - 1];
    if (last != u'\n' && last != u'\r') break;
    out.erase(out.size() - 1, 1);
  }
  // A copy that ran out of memory counts as no message, even though the system had one.
  return !out.af_;
}

// Looks the code up in the built-in tables; only kinds 2 and 16 have one, so an NT status finds
// nothing here. Returns false with out untouched when no row matches, and false as well when
// copying the text fails.
bool ComErrorMessageTable(uint32_t kind, uint64_t code, basic_ncstring<WCHAR>& out) {
  const WCHAR* text = nullptr;
  // The order of the branches matters. Unwrapped COM results are taken here, so the last branch
  // sees only wrapped ones and may keep just the low 16 bits: 0x80072EE2 gives 0x2EE2, which is
  // 12002, "The request has timed out." Kind 2 is compared whole, without unwrapping.
  if (kind == 16 && !IsWrappedWin32(code))
    text = Lookup(kComTexts, code);
  else if (kind == 2)
    text = Lookup(kWin32Texts, code);
  else if (kind == 16)
    text = Lookup(kWin32Texts, code & 0xFFFF);
  if (!text) return false;
  out.assign(text);
  return !out.af_;
}

namespace {
// The message (system first, then the built-in table); empty when none.
basic_ncstring<WCHAR> FindMessage(uint32_t kind, uint64_t code) {
  // The system's text wins; the tables are asked only when that lookup returns false. A system
  // message that was nothing but line breaks counts as found, so the result is then empty without
  // the tables being tried.
  basic_ncstring<WCHAR> m;
  if (!GetSystemErrorMessage(kind, code, m)) {
    // Clears what the failed attempt may have left in m before the second one uses the same
    // string.
    m.reset();
    if (!ComErrorMessageTable(kind, code, m)) m.reset();
  }
  return m;
}
}  // namespace

// Joins label and message: kind 16 with 0x80070005 gives "COM error 0x80070005: Access is denied."
// when the system supplies that text. The label keeps the kind and code as passed, although the
// message was found under the unwrapped Win32 code 5.
basic_ncstring<WCHAR> FormatErrorText(uint32_t kind, uint64_t code) {
  basic_ncstring<WCHAR> m = FindMessage(kind, code);
  basic_ncstring<WCHAR> r;
  // A message that is empty or failed to allocate is treated as absent, so the text never ends in
  // a bare colon.
  if (!m.af_ && m.size()) {
    FormatErrorCodeLabel(kind, code, false, r);
    r.append(u": ");
    r.append(m);
  } else {
    // With no message to follow, the label is the whole sentence and takes its own full stop.
    FormatErrorCodeLabel(kind, code, true, r);
  }
  return r;
}

// Gives the message alone, without kind or number, for callers that show those elsewhere or not at
// all. Only when there is no message does the label stand in, such as "Windows error 99999.", so
// that the code is not lost.
basic_ncstring<WCHAR> GetErrorMessage(uint32_t kind, uint64_t code) {
  basic_ncstring<WCHAR> m = FindMessage(kind, code);
  if (!m.af_ && m.size()) return m;
  basic_ncstring<WCHAR> r;
  FormatErrorCodeLabel(kind, code, true, r);
  return r;
}

// Puts the failed operation in front of the full error text. Operation "LoadLibraryEx()" with kind
// 2 and code 2 gives "LoadLibraryEx() failed: Windows error 2: " and then the message for code 2.
basic_ncstring<WCHAR> FormatOperationFailed(uint32_t kind, SeqPtr<WCHAR> operation, uint64_t code) {
  basic_ncstring<WCHAR> text = FormatErrorText(kind, code);
  // Without an operation there is nothing to say has failed, so the error text is returned as it
  // is rather than starting with " failed: ".
  if (operation.empty()) return text;
  basic_ncstring<WCHAR> r(operation);
  r.append(u" failed: ");
  r.append(text);
  return r;
}
