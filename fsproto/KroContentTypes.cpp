/*
 * Ties each numeric request and response type to the class that carries its content. Two constant
 * tables serve two kinds of query: by number, which yields a row whose isA then tests a live
 * object, and by type name, which tells a decoder whether it may create the object at all. The
 * name query does not look at the number, so both are needed: a class can be admitted by name and
 * still not fit the type beside it. The event-handler detail classes have no number here and are
 * compared directly.
 */
#include "fsproto/KroContentTypes.h"

#include "framework/QuantumDecl.h"

#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroChangePassword.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroClientVersion.h"
#include "fsproto/QtKroClientVersionReply.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroEvAuxError.h"
#include "fsproto/QtKroEvAuxNr.h"
#include "fsproto/QtKroEvAuxStr.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroPosixPerm.h"
#include "fsproto/QtKroPosixPermReply.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWinPathReply.h"
#include "fsproto/QtKroWrite.h"

namespace {

template <class T>
bool IsA(const QuantumS* q) {
  // A null q stays null through the cast and so gives false. An object of a class derived from T
  // passes as well.
  return dynamic_cast<const T*>(q) != nullptr;
}

// The class is named once per row, so its type name and its instance test cannot drift apart. Only
// function addresses are stored; neither function is called until a lookup uses the row.
template <class T>
constexpr KroTypeRow Row(uint32_t type, bool internal = false) {
  return KroTypeRow{type, internal, &T::QtTypeId, &IsA<T>};
}

// Numbers must stay unique, since FindRow stops at the first match. The gaps count too: 7 and 20
// have no row, so a request with either is reported as an unknown type.
const KroTypeRow kRequestTypes[] = {
    Row<QtKroOpen>(3),
    Row<QtKroClose>(4),
    Row<QtKroRead>(5),
    Row<QtKroWrite>(6),
    Row<QtKroFStat>(8),
    Row<QtKroSetStat>(9),
    Row<QtKroFSetStat>(10),
    Row<QtKroOpenDir>(11),
    Row<QtKroReadDir>(12),
    Row<QtKroRemove>(13),
    Row<QtKroMkDir>(14),
    Row<QtKroRmDir>(15),
    Row<QtKroRealPath>(16),
    Row<QtKroStat>(17),
    Row<QtKroRename>(18),
    Row<QtKroReadLink>(19),
    Row<QtKroLink>(21),
    Row<QtKroBlock>(22),
    Row<QtKroUnblock>(23),
    Row<QtKroTextSeek>(1001),
    Row<QtKroCheckFileHandle>(2001),
    Row<QtKroCheckFileName>(2002),
    Row<QtKroSpaceAvail>(2003),
    Row<QtKroHomeDir>(2004),
    Row<QtKroFileCopy>(2005),
    Row<QtKroDataCopy>(2006),
    Row<QtKroNativePath>(3001),
    Row<QtKroFSync>(4001),
    Row<QtKroStatvfs>(4002),
    Row<QtKroFStatvfs>(4003),
    Row<QtKroPosixPerm>(9001, true),
    Row<QtKroClientVersion>(9002, true),
    Row<QtKroChangePassword>(9003, true),
};

const KroTypeRow kResponseTypes[] = {
    Row<QtKroStatus>(101),
    Row<QtKroHandle>(102),
    Row<QtKroData>(103),
    Row<QtKroNames>(104),
    Row<QtKroAttrs>(105),
    Row<QtKroName>(1101),
    Row<QtKroWinPathReply>(1102),
    Row<QtKroCheckFileReply>(2101),
    Row<QtKroSpaceAvailReply>(2102),
    Row<QtKroStatvfsReply>(4101),
    Row<QtKroPosixPermReply>(9101, true),
    Row<QtKroClientVersionReply>(9102, true),
};

// The result points into one of the static tables, so callers may keep it and must not free it.
template <size_t N>
const KroTypeRow* FindRow(const KroTypeRow (&rows)[N], uint32_t type) {
  for (const KroTypeRow& r : rows)
    if (r.type == type) return &r;
  return nullptr;
}

// Ignores the internal mark: the name of QtKroPosixPerm passes here, and the later check by number
// refuses 9001 when the flags do not admit internal types.
template <size_t N>
bool AllowsName(const KroTypeRow (&rows)[N], SeqPtr<char> name) {
  for (const KroTypeRow& r : rows)
    if (wire::SameTypeName(r.typeId(), name)) return true;
  return false;
}

}  // namespace

const KroTypeRow* FindKroRequestType(uint32_t type) { return FindRow(kRequestTypes, type); }
const KroTypeRow* FindKroResponseType(uint32_t type) { return FindRow(kResponseTypes, type); }

bool KroRequestContents::Allows(SeqPtr<char> name) { return AllowsName(kRequestTypes, name); }
// This lets QtKroWinPathReply through because 1102 has a row; the packet path refuses it in
// KroEncoder::CheckResponseType.
bool KroResponseContents::Allows(SeqPtr<char> name) { return AllowsName(kResponseTypes, name); }

bool KroEvAuxContents::Allows(SeqPtr<char> name) {
  return wire::SameTypeName(QtKroEvAuxError::QtTypeId(), name) || wire::SameTypeName(QtKroEvAuxNr::QtTypeId(), name) ||
         wire::SameTypeName(QtKroEvAuxStr::QtTypeId(), name);
}
