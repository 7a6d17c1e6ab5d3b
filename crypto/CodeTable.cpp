/*
 * Looks up result codes by a linear scan of a constant table. Both getters and the membership test
 * go through Find, so they agree on where a table ends and on what counts as missing.
 */
#include "crypto/CodeTable.h"

namespace {

// The scan stops at the first entry with name length 0, so a table without one would be read past
// its end.
const CodeTableEntry* Find(const CodeTableEntry* table, uint64_t code) {
  for (const CodeTableEntry* e = table; e->nameLength; ++e)
    if (e->code == code) return e;
  return nullptr;
}

}  // namespace

// The name must be a string literal, since sizeof counts its characters: "OK" gives 3 - 1 = 2. It
// serves as the description too.
#define KRO_CODE(code, name) {code, name, sizeof(name) - 1, name, sizeof(name) - 1}

// New entries go before the last one, whose own code is never matched.
const CodeTableEntry g_afsResultTable[] = {
    KRO_CODE(0, "OK"),
    KRO_CODE(100100, "OutOfSpace"),
    KRO_CODE(100200, "BlockIndexInvalid"),
    KRO_CODE(100300, "StorageInErrorState"),
    KRO_CODE(200100, "UnexpectedBlockKind"),
    KRO_CODE(200200, "UnsupportedFsVersion"),
    KRO_CODE(200300, "InvalidObjId"),
    KRO_CODE(200400, "DirNotFound"),
    KRO_CODE(200500, "ObjNotFound"),
    KRO_CODE(200600, "ObjNotDir"),
    KRO_CODE(200700, "ObjNotFile"),
    KRO_CODE(200800, "NameTooLong"),
    KRO_CODE(200900, "MetaDataTooLong"),
    KRO_CODE(201000, "MetaDataCannotChangeLen"),
    KRO_CODE(201100, "NameInvalid"),
    KRO_CODE(201200, "NameNotInDir"),
    KRO_CODE(201300, "NameExists"),
    KRO_CODE(201400, "InvalidPathSyntax"),
    KRO_CODE(201500, "MoveDestInvalid"),
    KRO_CODE(201600, "DirNotEmpty"),
    KRO_CODE(201700, "FileNotEmpty"),
    KRO_CODE(201800, "InvalidOffset"),
    {0x7FFFFFFF, nullptr, 0, nullptr, 0},
};

#undef KRO_CODE

bool IsCodeInTable(const CodeTableEntry* table, uint64_t code) { return Find(table, code) != nullptr; }

SeqPtr<char> GetCodeName(const CodeTableEntry* table, uint64_t code) {
  const CodeTableEntry* e = Find(table, code);
  return e ? SeqPtr<char>(e->name, e->nameLength) : SeqPtr<char>("(?)");
}

SeqPtr<char> GetCodeDescription(const CodeTableEntry* table, uint64_t code) {
  const CodeTableEntry* e = Find(table, code);
  return e ? SeqPtr<char>(e->description, e->descriptionLength) : SeqPtr<char>("(?)");
}
