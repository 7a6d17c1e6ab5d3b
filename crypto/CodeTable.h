// Constant tables that give result codes a name and a description, and the
// table of the event handler's file-system results (AfsResult).
#pragma once

#include "base/SeqPtr.h"

#include <cstdint>

struct CodeTableEntry {
  uint64_t code;
  const char* name;
  uint64_t nameLength;
  const char* description;
  uint64_t descriptionLength;
};

// Tables end with an entry whose name length is 0; codes are unique.
bool IsCodeInTable(const CodeTableEntry* table, uint64_t code);
// The name or description of the code, or "(?)" when the table lacks it.
SeqPtr<char> GetCodeName(const CodeTableEntry* table, uint64_t code);
SeqPtr<char> GetCodeDescription(const CodeTableEntry* table, uint64_t code);

extern const CodeTableEntry g_afsResultTable[];
