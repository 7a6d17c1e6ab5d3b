// Texts of the result groups and of the transfer-end and listing-end
// records of the operation log.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

namespace KroResultTexts {

// Error codes of the event handler's file system; each message equals the
// name.
struct AfsCode {
  uint32_t code;
  const WCHAR* name;
};

inline constexpr AfsCode kAfsCodes[] = {
    {0, u"OK"},
    {100100, u"OutOfSpace"},
    {100200, u"BlockIndexInvalid"},
    {100300, u"StorageInErrorState"},
    {200100, u"UnexpectedBlockKind"},
    {200200, u"UnsupportedFsVersion"},
    {200300, u"InvalidObjId"},
    {200400, u"DirNotFound"},
    {200500, u"ObjNotFound"},
    {200600, u"ObjNotDir"},
    {200700, u"ObjNotFile"},
    {200800, u"NameTooLong"},
    {200900, u"MetaDataTooLong"},
    {201000, u"MetaDataCannotChangeLen"},
    {201100, u"NameInvalid"},
    {201200, u"NameNotInDir"},
    {201300, u"NameExists"},
    {201400, u"InvalidPathSyntax"},
    {201500, u"MoveDestInvalid"},
    {201600, u"DirNotEmpty"},
    {201700, u"FileNotEmpty"},
    {201800, u"InvalidOffset"},
};

inline constexpr const WCHAR* kTypeKro = u"Kro";
inline constexpr const WCHAR* kTypeSftp = u"Sftp";
inline constexpr const WCHAR* kTypeAfs = u"Afs";
inline constexpr const WCHAR* kOpUnsuccessful = u"OpUnsuccessful";

inline constexpr const WCHAR* kEof = u"Eof";
inline constexpr const WCHAR* kEqual = u"Equal";
inline constexpr const WCHAR* kClient = u"Client";
inline constexpr const WCHAR* kCleanup = u"Cleanup";

}  // namespace KroResultTexts
