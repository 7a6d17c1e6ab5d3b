// Registry key wrappers of Pemlib: open, create, read, write, list and
// delete keys and values, each an object that records (N = 0) or throws
// (N = 1, RegException) its first failure.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/Ensure.h"
#include "base/PemlibBase.h"
#include "base/datavect.h"
#include "base/ncvector.h"
#include "platform/Registry.h"

namespace Pemlib {

// One entry of a listing: kind 1 = subkey (type 0), 2 = value.
struct RegItem {
  basic_ncstring<WCHAR> m_name;
  uint32_t m_kind = 0;
  uint32_t m_type = 0;
};

// The root key named by a full path's first component (ASCII
// case-insensitive); null for an unknown name.
HKEY RootKeyFromName(SeqPtr<WCHAR> name);

// %NAME% references replaced by the environment's values; unknown names
// stay as they are.
basic_ncstring<WCHAR> ExpandEnvironmentText(SeqPtr<WCHAR> text);

// A registry status must not be negative.
inline DWORD RegStatus(LSTATUS st) {
  // Failures are stored as unsigned codes, so the sign is checked before the cast would hide it.
  KRO_ENSURE_TEXT(st >= 0, "value >= 0", "NumCast");
  return static_cast<DWORD>(st);
}

// One registry key and the operations on it. A constructor only notes where the key is; Open or
// Create fills m_key, which the query, write, delete and list methods then use. Each of these
// returns at once after an earlier failure, so with N = 0 a caller can run a chain of calls and
// ask Failed() at the end.
template <int N>
class CReg : public CWinApiBase<N> {
 public:
  // With no subkey, Open reopens the parent itself.
  explicit CReg(HKEY parent) : m_parent(parent) {}
  CReg(HKEY parent, SeqPtr<WCHAR> subKey) : m_parent(parent), m_subKey(subKey) {}
  // From a full path: the root key's name, a backslash and the subkey.
  explicit CReg(SeqPtr<WCHAR> fullPath) {
    // "HKLM\Software\X" stops at i = 4 and gives the root HKLM and the subkey "Software\X";
    // without a backslash the whole text is the root name and the subkey stays empty.
    uint64_t i = 0;
    while (i < fullPath.size() && fullPath[i] != '\\') ++i;
    // An unknown root name leaves m_parent null, and no failure is recorded at this point.
    m_parent = RootKeyFromName(SeqPtr<WCHAR>(fullPath.data(), i));
    if (i < fullPath.size()) m_subKey = SeqPtr<WCHAR>(fullPath.data() + i + 1, fullPath.size() - i - 1);
  }
  // A copy would close the same key a second time.
  CReg(const CReg&) = delete;
  ~CReg() override {
    if (m_held) {
      RegCloseKey(m_key);
      m_held = false;
    }
  }

  // Passes the open key to the caller, who then has to close it; the destructor no longer will.
  HKEY Detach() {
    HKEY k = m_key;
    m_key = nullptr;
    m_held = false;
    return k;
  }

  void Open(int view, REGSAM access, DWORD options, HANDLE transaction) {
    if (this->Failed() || !CheckName(m_subKey.AsSeq())) return;
    if (m_useView) access |= ViewFlag(view);
    // An empty subkey is passed as null, which names the parent key itself.
    const WCHAR* sub = m_subKey.empty() ? nullptr : m_subKey.c_str();
    LSTATUS st;
    const char16_t* op;
    if (HasTransaction(transaction)) {
      st = RegOpenKeyTransactedW(m_parent, sub, options, access, &m_key, transaction, nullptr);
      op = u"RegOpenKeyTransactedW()";
    } else {
      st = RegOpenKeyExW(m_parent, sub, options, access, &m_key);
      op = u"RegOpenKeyExW()";
    }
    Done(st, op, true);
  }

  void Create(int view, REGSAM access, const SECURITY_ATTRIBUTES* sa, DWORD options, HANDLE transaction) {
    if (this->Failed() || !CheckName(m_subKey.AsSeq())) return;
    if (m_useView) access |= ViewFlag(view);
    DWORD disp = 0;
    LSTATUS st;
    const char16_t* op;
    if (HasTransaction(transaction)) {
      st = RegCreateKeyTransactedW(m_parent, m_subKey.c_str(), 0, nullptr, options, access, sa, &m_key, &disp,
                                   transaction, nullptr);
      op = u"RegCreateKeyTransactedW()";
    } else {
      st = RegCreateKeyExW(m_parent, m_subKey.c_str(), 0, nullptr, options, access, sa, &m_key, &disp);
      op = u"RegCreateKeyExW()";
    }
    // Tells whether the key is new (1) or existed already (2).
    if (st == 0) m_info = disp;
    Done(st, op, true);
  }

  // Reads a value of one of two accepted types (-1 accepts any); the type
  // lands in m_info.
  void QueryBytes(SeqPtr<WCHAR> name, datavect<unsigned char>& out, DWORD type1, DWORD type2) {
    if (this->Failed() || !CheckName(name)) return;
    basic_ncstring<WCHAR> n(name);
    DWORD type = 0, size = 0;
    // The first call has no buffer and fetches only the type and size; the second one reads the
    // data.
    LSTATUS st = RegQueryValueExW(m_key, n.c_str(), nullptr, &type, nullptr, &size);
    if (st) return Fail<RegException>(*this, RegStatus(st), u"RegQueryValueExW()");
    m_info = type;
    // Checked before out is resized, so a value of the wrong type leaves out as it was. A -1 in
    // either place turns the check off.
    if (type1 != DWORD(-1) && type2 != DWORD(-1) && type != type1 && type != type2)
      return Fail<RegException>(*this, ERROR_INVALID_DATATYPE, u"RegQueryValueExW()");
    out.resize(size);
    // size goes in as the buffer's capacity and comes back as the bytes stored, to which out is
    // then cut.
    st = RegQueryValueExW(m_key, n.c_str(), nullptr, &type, out.data(), &size);
    if (st) return Fail<RegException>(*this, RegStatus(st), u"RegQueryKeyEx()");
    m_info = type;
    out.resize(size);
  }

  void QueryString(SeqPtr<WCHAR> name, basic_ncstring<WCHAR>& out, bool expand) {
    datavect<unsigned char> raw;
    // Clears the raw bytes on every way out, a thrown exception included.
    struct Wipe {
      datavect<unsigned char>& v;
      ~Wipe() { v.clear(); }
    } wipe{raw};
    QueryBytes(name, raw, REG_SZ, REG_EXPAND_SZ);
    if (this->Failed()) return;
    // Rounds down to whole two-byte characters: 7 bytes count as 6.
    uint64_t s = raw.size() & ~uint64_t(1);
    // Fewer than two bytes hold no character and give an empty string; returning here also keeps s
    // - 2 below from wrapping around.
    if (raw.size() <= 1) {
      out.clear();
      return;
    }
    uint16_t last;
    std::memcpy(&last, raw.data() + s - 2, 2);
    // The last whole character must be the terminator; stored text without one is refused. This
    // also bounds the search for the first null.
    if (last != 0) return Fail<RegException>(*this, ERROR_INVALID_DATA, u"RegQueryValueExW()");
    const WCHAR* text = reinterpret_cast<const WCHAR*>(raw.data());
    // The text ends at the first null, so "A", null, "B", null gives "A".
    uint64_t len = 0;
    while (len < s / 2 && text[len]) ++len;
    // m_info holds the type QueryBytes found; a REG_SZ value keeps its "%" signs even when expand
    // is set.
    if (m_info == REG_EXPAND_SZ && expand) {
      out = ExpandEnvironmentText(SeqPtr<WCHAR>(text, len));
    } else {
      out.assign(text, len);
    }
  }

  void QueryDword(SeqPtr<WCHAR> name, uint32_t& out) {
    datavect<unsigned char> raw;
    QueryBytes(name, raw, REG_DWORD, REG_DWORD_BIG_ENDIAN);
    if (this->Failed()) return;
    // A longer value is accepted, and its first four bytes are used.
    if (raw.size() < 4) {
      raw.clear();
      return Fail<RegException>(*this, ERROR_INVALID_DATA, u"RegQueryValueExW()");
    }
    const unsigned char* b = raw.data();
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // The bytes 00 00 00 05 were assembled as 0x05000000; swapping gives 5.
    if (m_info == REG_DWORD_BIG_ENDIAN) v = __builtin_bswap32(v);
    out = v;
    raw.clear();
  }

  // size counts bytes, not characters, and the key must have been opened with the right to set
  // values.
  void WriteValue(SeqPtr<WCHAR> name, DWORD type, const void* data, DWORD size) {
    if (this->Failed() || !CheckName(name)) return;
    basic_ncstring<WCHAR> n(name);
    LSTATUS st = RegSetValueExW(m_key, n.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    Done(st, u"RegSetValueExW()");
  }

  void DeleteValue(SeqPtr<WCHAR> name) {
    if (this->Failed() || !CheckName(name)) return;
    basic_ncstring<WCHAR> n(name);
    Done(RegDeleteValueW(m_key, n.c_str()), u"RegDeleteValueW()");
  }

  // Appends the subkeys (values: false) of the open key to the list.
  void List(ncvector<RegItem>& list, bool values) {
    if (this->Failed()) return;
    DWORD count = 0, longest = 0;
    // Both branches fill the same two variables, with the number of entries and the longest name
    // of the kind being listed.
    LSTATUS st = values ? RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                           &longest, nullptr, nullptr, nullptr)
                        : RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
    if (st) return Fail<RegException>(*this, RegStatus(st), u"RegQueryInfoKeyW()");
    // The longest name is reported without its terminator, hence the spare room: 20 gives 270, 300
    // gives 310.
    DWORD bufLen = longest < 260 ? 270 : longest + 10;
    m_lastNameBuffer = bufLen;
    basic_ncstring<WCHAR> buf;
    buf.resize(bufLen + 1);
    // The count is only a hint for the reservation; the loop runs until the system reports no more
    // items.
    list.ptrs_.reserve(list.size() + count);
    for (DWORD i = 0;; ++i) {
      // Reset on each turn, because the call replaces the capacity with the length of the name it
      // stored.
      DWORD len = bufLen, type = 0;
      st = values ? RegEnumValueW(m_key, i, buf.buffer(), &len, nullptr, &type, nullptr, nullptr)
                  : RegEnumKeyExW(m_key, i, buf.buffer(), &len, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      if (st) return Fail<RegException>(*this, RegStatus(st), values ? u"RegEnumValueW()" : u"RegEnumKeyExW()");
      RegItem item;
      item.m_name.assign(buf.c_str(), len);
      item.m_kind = values ? 2 : 1;
      item.m_type = values ? type : 0;
      // Stops when the list could not take the item. No failure is recorded in this object, so the
      // caller has to ask the list.
      if (list.alloc_fail() || list.push_back(item)) break;
    }
  }

  HKEY m_parent = nullptr;
  basic_ncstring<WCHAR> m_subKey;
  // While true, Open and Create add the flag for the requested registry view to the access rights.
  bool m_useView = true;
  // True only while this object has to close m_key.
  bool m_held = false;
  HKEY m_key = nullptr;
  // Depends on the last operation: the disposition after a create, the value's type after a query.
  uint32_t m_info = 0;
  DWORD m_lastNameBuffer = 0;  // the name buffer of the last listing, in characters

 protected:
  // Null and INVALID_HANDLE_VALUE both mean that no transaction is used.
  static bool HasTransaction(HANDLE t) { return t != nullptr && t != INVALID_HANDLE_VALUE; }
  // View 2 selects the 32-bit registry, 1 the 64-bit one; other values leave the choice to the
  // system.
  static REGSAM ViewFlag(int view) { return view == 2 ? KEY_WOW64_32KEY : view == 1 ? KEY_WOW64_64KEY : 0; }
  // A key path or value name with U+0000 in it would reach the system cut
  // short at that character and so name another key or value: refused.
  bool CheckName(SeqPtr<WCHAR> name) {
    for (uint64_t i = 0; i < name.size(); ++i)
      if (name[i] == 0) {
        Fail<RegException>(*this, ERROR_INVALID_PARAMETER, u"Parameter check");
        return false;
      }
    return true;
  }

  // Stores the status; a successful open or create holds the key.
  void Done(LSTATUS st, SeqPtr<WCHAR> op, bool opensKey = false) {
    // A zero status stores nothing; for any other, N decides whether Fail throws or only records.
    DWORD code = RegStatus(st);
    if (code == 0) {
      if (opensKey) m_held = true;
      return;
    }
    Fail<RegException>(*this, code, op);
  }
};

// Adds only the inherited constructors, so creating one does not yet open a key.
template <int N>
class CRegOpen : public CReg<N> {
 public:
  using CReg<N>::CReg;
};

template <int N>
class CRegCreate : public CReg<N> {
 public:
  using CReg<N>::CReg;
};

// Each constructor does the whole job, open and then read. With N = 0 a failed open makes the
// query return at once, leaving out unchanged, and the object reports the open's error.
template <int N>
class CRegRead : public CRegOpen<N> {
 public:
  // Parent key, value name, bytes, type (-1 = any).
  CRegRead(HKEY parent, SeqPtr<WCHAR> name, datavect<unsigned char>& out, DWORD type) : CRegOpen<N>(parent) {
    this->Open(0, KEY_QUERY_VALUE, 0, nullptr);
    // The one type fills both accepted places, so -1 accepts any type.
    this->QueryBytes(name, out, type, type);
  }
  CRegRead(int view, SeqPtr<WCHAR> fullPath, SeqPtr<WCHAR> name, datavect<unsigned char>& out, DWORD type)
      : CRegOpen<N>(fullPath) {
    this->Open(view, KEY_QUERY_VALUE, 0, nullptr);
    this->QueryBytes(name, out, type, type);
  }
  CRegRead(int view, SeqPtr<WCHAR> fullPath, SeqPtr<WCHAR> name, basic_ncstring<WCHAR>& out, bool expand)
      : CRegOpen<N>(fullPath) {
    this->Open(view, KEY_QUERY_VALUE, 0, nullptr);
    this->QueryString(name, out, expand);
  }
  CRegRead(int view, HKEY parent, SeqPtr<WCHAR> subKey, SeqPtr<WCHAR> name, basic_ncstring<WCHAR>& out,
           bool expand)
      : CRegOpen<N>(parent, subKey) {
    this->Open(view, KEY_QUERY_VALUE, 0, nullptr);
    this->QueryString(name, out, expand);
  }
  CRegRead(int view, SeqPtr<WCHAR> fullPath, SeqPtr<WCHAR> name, uint32_t& out) : CRegOpen<N>(fullPath) {
    this->Open(view, KEY_QUERY_VALUE, 0, nullptr);
    this->QueryDword(name, out);
  }
};

// Writes one value during construction. The forms taking a parent key write into that existing
// key, while the full-path form creates the key when it is missing.
template <int N>
class CRegWrite : public CRegCreate<N> {
 public:
  CRegWrite(HKEY parent, SeqPtr<WCHAR> name, uint32_t value) : CRegCreate<N>(parent) {
    WriteOpen();
    // Lowest byte first, as REG_DWORD is stored: 0x12345678 becomes 78 56 34 12, the order
    // QueryDword reads.
    unsigned char b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    this->WriteValue(name, REG_DWORD, b, 4);
  }
  CRegWrite(HKEY parent, SeqPtr<WCHAR> name, const datavect<unsigned char>& data, DWORD type)
      : CRegCreate<N>(parent) {
    WriteOpen();
    if (this->Failed()) return;
    // The registry call takes a 32-bit size, so larger data is refused before the cast could cut
    // its length.
    if (data.size() > 0xFFFFFFFFull) {
      Fail<RegException>(*this, ERROR_INVALID_PARAMETER, u"Parameter check");
      return;
    }
    this->WriteValue(name, type, data.data(), static_cast<DWORD>(data.size()));
  }
  CRegWrite(int view, SeqPtr<WCHAR> fullPath, SeqPtr<WCHAR> name, uint32_t value, const SECURITY_ATTRIBUTES* sa)
      : CRegCreate<N>(fullPath) {
    this->Create(view, KEY_SET_VALUE, sa, REG_OPTION_NON_VOLATILE, nullptr);
    unsigned char b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    this->WriteValue(name, REG_DWORD, b, 4);
  }

 private:
  // Opens the parent itself for KEY_SET_VALUE (no view flag, options 0).
  void WriteOpen() {
    if (this->Failed()) return;
    LSTATUS st = RegOpenKeyExW(this->m_parent, nullptr, 0, KEY_SET_VALUE, &this->m_key);
    // The same value Create leaves for a key that already existed.
    if (st == 0) this->m_info = 2;
    this->Done(st, u"RegOpenKeyExW()", true);
  }
};

template <int N>
class CRegDeleteValue;

template <>
class CRegDeleteValue<1> : public CRegOpen<1> {
 public:
  // A value that does not exist makes the delete call fail, so it is thrown as RegException too.
  CRegDeleteValue(HKEY parent, SeqPtr<WCHAR> name) : CRegOpen<1>(parent) {
    Open(0, KEY_SET_VALUE, 0, nullptr);
    if (Succeeded()) DeleteValue(name);
  }
};

template <int N>
class CRegList;

template <>
class CRegList<1> : public CRegOpen<1> {
 public:
  // Flags: bit 0 subkeys, bit 1 values.
  CRegList(HKEY parent, ncvector<RegItem>& list, uint32_t flags) : CRegOpen<1>(parent) {
    // 9 combines the rights to query values (1) and enumerate subkeys (8), so it also serves when
    // both bits are set; values alone need just 1.
    REGSAM access = (flags & 1) ? 9 : (flags & 2) ? 1 : 0;
    Open(0, access, 0, nullptr);
    // The list is emptied only after this point, so a failed open leaves the caller's items in
    // place.
    if (Failed()) return;
    while (list.size()) list.erase(list.size() - 1, 1);
    // With both bits set, the subkeys come before the values in the list.
    if (flags & 1) List(list, false);
    if (flags & 2) List(list, true);
  }
};

}  // namespace Pemlib
