/*
 * Maps status codes to fixed English sentences through one table. The plain lookup reports a
 * missing code by an empty view, and the default lookup builds on that to substitute a general
 * failure text.
 */
#include "fsproto/KroEnums.h"

namespace {

// The text points to a string literal, so it stays valid for the life of the program.
struct CodeText {
  uint32_t code;
  const WCHAR* text;
};

// The standard English texts of the status codes.
const CodeText kStatusTexts[] = {
    {0, u"The operation completed successfully."},
    {1, u"Reached the end of the file."},
    {2, u"The file does not exist."},
    {3, u"Permission denied."},
    {4, u"The requested operation could not be completed successfully."},
    {5, u"A bad message received."},
    {6, u"There is no connection to the server."},
    {7, u"The connection to the server was lost."},
    {8, u"The requested operation is not supported."},
    {9, u"The handle is invalid."},
    {10, u"The file path does not exist or is invalid."},
    {11, u"The file already exists."},
    {12, u"The media is write protected."},
    {13, u"No media in drive."},
    {14, u"Insufficient free space on the filesystem."},
    {15, u"Not enough quota is available."},
    {16, u"A principal referenced by the request is unknown."},
    {17, u"The file could not be opened because it is locked by another process."},
    {18, u"The directory is not empty."},
    {19, u"The specified file is not a directory."},
    {20, u"The filename is not valid."},
    {21, u"Too many symbolic links encountered."},
    {22, u"The file cannot be deleted."},
    {23, u"The parameter is incorrect."},
    {24, u"The specified file is a directory."},
    {25, u"Another process's mandatory byte-range lock overlaps with this request."},
    {26, u"A request for a byte range lock was refused."},
    {27, u"An operation was attempted on a file for which a delete operation is pending."},
    {28, u"The file is corrupt."},
    {29, u"The principal specified can not be assigned as an owner of a file."},
    {30, u"The principal specified can not be assigned as the primary group of a file."},
    {31, u"The requested operation could not be completed because the specifed byte range lock has not been granted."},
    {100, u"The requested path type does not match."},
};

}  // namespace

// Scans in table order, so a duplicate code would yield its first entry. Codes 32 to 99 have no
// entry and give the empty view.
SeqPtr<WCHAR> KroStatusCodeLookupText(uint32_t code) {
  for (const CodeText& e : kStatusTexts)
    if (e.code == code) return SeqPtr<WCHAR>(e.text);
  return SeqPtr<WCHAR>();
}

SeqPtr<WCHAR> KroStatusCodeDefaultText(uint32_t code) {
  // An empty text is the sign of a missing code, so no table entry may be empty, and the entry for
  // 4 must remain or the fallback would be empty too. Code 2 gives its own text; 50 is not found
  // and gives "The requested operation could not be completed successfully."
  const SeqPtr<WCHAR> t = KroStatusCodeLookupText(code);
  return t.empty() ? KroStatusCodeLookupText(static_cast<uint32_t>(KroStatusCode::OpUnsuccessful)) : t;
}
