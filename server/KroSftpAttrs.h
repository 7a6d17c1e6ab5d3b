// Attribute conversion between the SFTP attribute record (QtSftpAttrs, what
// a client sends and receives) and the file system's (QtKroAttrs). Both
// follow the SFTP version 6 model, so most fields are copied; what only one
// side has is dropped, the client's vendor extension pairs become the file
// system's extension attributes, and bits the other side must not see are
// cleared.
//
// The domain of this server's own extension names is sftp/SftpVendorDomain.h.
#pragma once

#include "base/basic_ncstring.h"
#include "fsproto/QtKroAttrs.h"
#include "sftp/SftpVendorDomain.h"
#include "sftp/messages/QtSftpAttrs.h"

// The valid-attribute bits and attribute bit that never reach the file
// system from a client.
inline constexpr uint32_t kSftpAttrsDroppedFlags = kSftpAttrUidGid | kSftpAttrExtended;
inline constexpr uint32_t kSftpAttrBitTranslationError = 0x800;
// The ACE bit (flags: inherited; mask: system-security right) that the file
// system knows and SFTP does not.
inline constexpr uint32_t kKroAceOnlyBit = 0x01000000;

// File system to SFTP. A file type above 255 fails an ensure check (the
// file system only produces 1 to 9). Below version 4, where a client knows
// owners by number, an owner and group whose names are this system's
// accounts (or plain numbers) also go as their ids.
RefPtr<QtSftpAttrs> KroAttrsToSftpAttrs(const QtKroAttrs& attrs, uint32_t version = 6);

// SFTP to file system. Never fails on client data. Numeric owner and group
// ids (below version 4) go as the names of those ids (the id in decimal
// where it has no name).
RefPtr<QtKroAttrs> SftpAttrsToKroAttrs(const QtSftpAttrs& attrs);

// Whether a client's record asked for something that the conversion left
// nothing of: valid flags were set, and no valid flag and no extension
// attribute remains (an unknown extension alone).
bool SftpAttrsAllDropped(const QtSftpAttrs& sent, const QtKroAttrs& converted);
