// The generated operations of the request contents (framework/QuantumCodec.h).
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroChangePassword.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClientVersion.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroPosixPerm.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"

#include "framework/QuantumCodec.h"

// Expands the codec definitions of the 33 classes that can travel as the m_content of a request
// envelope. On decoding, kro::RequestContent compares the type name with the list in
// KroContentTypes and only then creates the object, so a new request class needs an entry in that
// list as well as a line here. The classes range from QtKroClientVersion, which has no fields, to
// ones that nest a whole attribute record, such as QtKroSetStat's counterpart QtKroFSetStat.
// QtKroChangePassword differs in its dump alone: an eight-character password prints as <8
// characters>, an empty one as <0 characters> and a missing one as null.
KRO_QUANTUM_DEFINE(QtKroOpen)
KRO_QUANTUM_DEFINE(QtKroClose)
KRO_QUANTUM_DEFINE(QtKroRead)
KRO_QUANTUM_DEFINE(QtKroWrite)
KRO_QUANTUM_DEFINE(QtKroFStat)
KRO_QUANTUM_DEFINE(QtKroSetStat)
KRO_QUANTUM_DEFINE(QtKroFSetStat)
KRO_QUANTUM_DEFINE(QtKroOpenDir)
KRO_QUANTUM_DEFINE(QtKroReadDir)
KRO_QUANTUM_DEFINE(QtKroRemove)
KRO_QUANTUM_DEFINE(QtKroMkDir)
KRO_QUANTUM_DEFINE(QtKroRmDir)
KRO_QUANTUM_DEFINE(QtKroRealPath)
KRO_QUANTUM_DEFINE(QtKroStat)
KRO_QUANTUM_DEFINE(QtKroRename)
KRO_QUANTUM_DEFINE(QtKroReadLink)
KRO_QUANTUM_DEFINE(QtKroLink)
KRO_QUANTUM_DEFINE(QtKroBlock)
KRO_QUANTUM_DEFINE(QtKroUnblock)
KRO_QUANTUM_DEFINE(QtKroTextSeek)
KRO_QUANTUM_DEFINE(QtKroCheckFileHandle)
KRO_QUANTUM_DEFINE(QtKroCheckFileName)
KRO_QUANTUM_DEFINE(QtKroSpaceAvail)
KRO_QUANTUM_DEFINE(QtKroHomeDir)
KRO_QUANTUM_DEFINE(QtKroFileCopy)
KRO_QUANTUM_DEFINE(QtKroDataCopy)
KRO_QUANTUM_DEFINE(QtKroNativePath)
KRO_QUANTUM_DEFINE(QtKroFSync)
KRO_QUANTUM_DEFINE(QtKroStatvfs)
KRO_QUANTUM_DEFINE(QtKroFStatvfs)
KRO_QUANTUM_DEFINE(QtKroPosixPerm)
KRO_QUANTUM_DEFINE(QtKroClientVersion)
KRO_QUANTUM_DEFINE(QtKroChangePassword)
