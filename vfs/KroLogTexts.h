// The fixed texts of the file-system operation log: the description of
// each event code and the short label of each request's operation.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

namespace KroLogTexts {

// Descriptions of whole codes.
inline constexpr const WCHAR* kTransferFileDone = u"File transfer ended.";
// Each of these texts belongs to one code as a whole, whereas a row of kByBase serves a range of
// codes and picks its text by band.
inline constexpr const WCHAR* kListDirDone = u"Directory listing ended.";
inline constexpr const WCHAR* kSshConnectionFailure = u"SSH connection details.";
// Differs from the failure text above only in its second sentence, which tells the reader that the
// connection may not be lost for good.
inline constexpr const WCHAR* kSshConnectionProgress = u"SSH connection details. May attempt to reconnect.";
inline constexpr const WCHAR* kSshConnectionParams = u"SSH connection parameters.";

// Descriptions by operation base: success (band 0-199), failure (200-599),
// in progress (600-999).
struct BaseTexts {
  // A code is this base plus an offset below 1000, and the offset picks the text. With base 22000,
  // code 22000 reads "File read.", 22250 (offset 250) reads "File could not be read." and 22600
  // reads "Reading file in progress."
  uint32_t base;
  const WCHAR* success;
  const WCHAR* failure;
  const WCHAR* progress;
};

// Bases are unique, ascending multiples of 1000, but they jump from 12000 to 20000, so a row's
// position cannot be worked out from its base; compare the base field. Every row fills all three
// texts, so whichever band a code falls in, there is a text to show. A new row should keep both
// properties.
inline constexpr BaseTexts kByBase[] = {
    {11000, u"Module initialized.", u"Module could not be initialized.", u"Initializing module in progress."},
    {12000, u"Module destroyed.", u"Module could not be destroyed.", u"Destroying module in progress."},
    {20000, u"File opened.", u"File could not be opened.", u"Opening file in progress."},
    {21000, u"File closed.", u"File could not be closed.", u"Closing file in progress."},
    {22000, u"File read.", u"File could not be read.", u"Reading file in progress."},
    {23000, u"File written.", u"File could not be written.", u"Writing file in progress."},
    {24000, u"File status retrieved.", u"File status could not be retrieved.", u"Retriving file status in progress."},
    {25000, u"File status set.", u"File status could not be set.", u"Setting file status in progress"},
    {26000, u"Directory opened.", u"Directory could not be opened.", u"Opening directory in progress."},
    {27000, u"Directory read.", u"Directory could not be read.", u"Reading directory in progress."},
    {28000, u"File removed.", u"File could not be removed.", u"Removing file in progress."},
    {29000, u"Directory created.", u"Directory could not be created.", u"Creating directory in progress."},
    {30000, u"Directory removed.", u"Directory could not be removed.", u"Removing directory in progress."},
    {31000, u"Real path queried.", u"Real path could not be queried.", u"Querying real path in progress."},
    {32000, u"Path renamed.", u"Path could not be renamed.", u"Renaming path in progress."},
    {33000, u"Symbolic link resolved.", u"Symbolic link could not be resolved.",
     u"Resolving symbolic link in progress."},
    {34000, u"Link created.", u"Link could not be created.", u"Creating link in progress."},
    {35000, u"File blocked.", u"File could not be blocked.", u"Blocking file in progress."},
    {36000, u"File unblocked.", u"File could not be unblocked.", u"Unblocking file in progress."},
    {37000, u"Text file seek completed.", u"Text file seek could not complete.", u"Text file seek in progress."},
    {38000, u"File hashed.", u"File could not be hashed.", u"File hashing in progress."},
    {39000, u"Available space queried.", u"Available space could not be queried.",
     u"Querying available space in progress."},
    {40000, u"Home directory queried.", u"Home directory could not be queried.",
     u"Querying home directory in progress."},
    {41000, u"File copied.", u"File could not be copied.", u"Copying file in progress."},
    {42000, u"Data copied.", u"Data could not be copied.", u"Copying data in progress."},
    {43000, u"Native path queried.", u"Native path could not be queried.", u"Querying native path in progress."},
    {44000, u"File flushed.", u"File could not be flushed.", u"Flushing file in progress."},
    {45000, u"File system queried.", u"File system could not be queried.", u"Querying file system in progress."},
};

// Stands outside kByBase as the row for a base that has no entry there. It has the same shape, so
// the band picks among its texts in the same way. Its base of 0 equals no base in the table.
inline constexpr BaseTexts kOtherBase = {0, u"Unrecognized operation completed.",
                                         u"Unrecognized operation could not be completed.",
                                         u"Unrecognized operation in progress."};

// Short labels of a request's operation, by request type.
struct OperationText {
  // A request type, numbered independently of the bases above: opening a file is type 3 here and
  // base 20000 there.
  uint32_t type;
  const WCHAR* text;
};

// Each type occurs once, but the rows are not in numeric order: 17 stands between 8 and 9 beside
// the type that shares its label, so a binary search by type would go wrong. Labels are not unique
// either: 8 and 17, 9 and 10, 2001 and 2002, and 4002 and 4003 read alike, so a label cannot be
// turned back into a type.
inline constexpr OperationText kOperations[] = {
    {3, u"Opening file"},
    {4, u"Closing file"},
    {5, u"Reading file"},
    {6, u"Writing file"},
    {8, u"Retrieving file status"},
    {17, u"Retrieving file status"},
    {9, u"Setting file status"},
    {10, u"Setting file status"},
    {11, u"Opening directory"},
    {12, u"Reading directory"},
    {13, u"Removing file"},
    {14, u"Creating directory"},
    {15, u"Removing directory"},
    {16, u"Querying real path"},
    {18, u"Renaming path"},
    {19, u"Resolving symbolic link"},
    {21, u"Creating link"},
    {22, u"Blocking file"},
    {23, u"Unblocking file"},
    {1001, u"Seeking text file"},
    {2001, u"Hashing file"},
    {2002, u"Hashing file"},
    {2003, u"Querying available space"},
    {2005, u"Copying file"},
    {2006, u"Copying data"},
    {3001, u"Querying native path"},
    {4001, u"Flushing file"},
    {4002, u"Querying file system"},
    {4003, u"Querying file system"},
    {9001, u"Retrieving default POSIX permissions"},
    {9002, u"Retrieving client version"},
    {9003, u"Changing password"},
};

// The label for a type without a row, such as 7, 20 or 2004, which fall in gaps of the table. It
// plays the part for kOperations that kOtherBase plays for kByBase.
inline constexpr const WCHAR* kOtherOperation = u"Unrecognized operation";

// Values of the plain items of request descriptions.
inline constexpr const WCHAR* kByHandle = u"ByHandle";
// Like its neighbours, a single word without blanks or a full stop, unlike the sentences and
// labels above.
inline constexpr const WCHAR* kWithStat = u"WithStat";
inline constexpr const WCHAR* kNoFollow = u"NoFollow";
// The label "Creating link" is the same for both kinds of link; this value and the next are what
// can tell them apart.
inline constexpr const WCHAR* kSymbolic = u"Symbolic";
inline constexpr const WCHAR* kHard = u"Hard";

}  // namespace KroLogTexts
