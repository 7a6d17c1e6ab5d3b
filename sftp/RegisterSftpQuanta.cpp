/*
 * Gives the registry the whole SFTP family as one type list, with the record parts before the
 * packets. The order of the list matters, and a new message class has to be entered here too.
 */
#include "sftp/RegisterSftpQuanta.h"

#include "framework/QuantumRegistry.h"
#include "sftp/messages/SftpMessages.h"

void RegisterSftpQuanta(QuantumRegistry& r) {
  RegisterQuantumClasses<QtSftpAce, QtSftpAcl, QtSftpExtensionPair, QtSftpAttrs, QtSftpName, QtSftpPacket, QtSftpInit, QtSftpVersion, QtSftpOpen, QtSftpClose, QtSftpRead, QtSftpWrite, QtSftpLStat, QtSftpFStat, QtSftpSetStat, QtSftpFSetStat, QtSftpOpenDir, QtSftpReadDir, QtSftpRemove, QtSftpMkDir, QtSftpRmDir, QtSftpRealPath, QtSftpStat, QtSftpRename, QtSftpReadLink, QtSftpSymlink, QtSftpLink, QtSftpBlock, QtSftpUnblock, QtSftpStatus, QtSftpHandle, QtSftpData, QtSftpNames, QtSftpExtended, QtSftpExtendedReply>(r);
}
