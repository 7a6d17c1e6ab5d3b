/*
 * Translates between user or group ids and names through the system's account database,
 * remembering recent answers. Each public function passes its own Recent and a lookup function to
 * NameOfId or IdOfName, which search the remembered entries first and otherwise ask and keep the
 * answer. The lookups share Look, a template over the record type, so users and groups follow the
 * same path. An entry doesn't age: a changed account shows only after its slot has been reused.
 */
#include "platform/AccountIds.h"

#include <grp.h>
#include <pwd.h>

#include <array>
#include <vector>

#include "platform/AccountText.h"
#include "platform/ModuleText.h"

namespace {

// Room for one account record of the database.
constexpr size_t kRecordBytes = 16384;

std::u16string Decimal(uint32_t id) {
  const std::string s = std::to_string(id);
  return std::u16string(s.begin(), s.end());
}

// The name and the id of a record of either database.
const char* FirstField(const passwd& r) { return r.pw_name; }
// The overloads let the templates below read either record type without knowing its member names.
const char* FirstField(const group& r) { return r.gr_name; }
uint32_t IdField(const passwd& r) { return r.pw_uid; }
uint32_t IdField(const group& r) { return r.gr_gid; }

// Ten digits at most keep v below 10^10, far from overflowing 64 bits. "4294967294" is accepted,
// "4294967295" is not, and leading zeros are allowed, so "007" gives 7.
bool ParseDecimal(std::u16string_view name, uint32_t* id) {
  if (name.empty() || name.size() > 10) return false;
  uint64_t v = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  // All ones is "no id" to chown and the like.
  if (v >= 0xFFFFFFFFull) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// The account database's record of one id or name (getpwuid_r and the
// like) into a record of type R; field picks what is asked of it.
template <class R, class Key, class Field>
bool Look(int (*get)(Key, R*, char*, size_t, R**), Key key, Field field) {
  std::vector<char> buf(kRecordBytes);
  R record{};
  R* res = nullptr;
  // A missing record is reported as return value 0 with res null, so both have to be tested.
  if (get(key, &record, buf.data(), buf.size(), &res) != 0 || !res) return false;
  // The strings of the record point into buf, which is gone when Look returns; field must copy
  // what it wants to keep.
  field(record);
  return true;
}

template <class R>
std::u16string NameOf(int (*get)(uint32_t, R*, char*, size_t, R**), uint32_t id) {
  std::u16string name;
  if (Look(get, id, [&](const R& r) { name = plat::SystemNameToUtf16(FirstField(r)); })) return name;
  return Decimal(id);
}

template <class R>
bool IdOf(int (*get)(const char*, R*, char*, size_t, R**), std::u16string_view name, uint32_t* id) {
  const std::string utf8 = plat::Utf16ToUtf8(name);
  // A NUL inside would make c_str() end early and find a different account. The database goes
  // first, so an account actually named "1000" wins over the id 1000.
  if (utf8.find('\0') == std::string::npos && Look(get, utf8.c_str(), [&](const R& r) { *id = IdField(r); }))
    return true;
  return ParseDecimal(name, id);
}

std::u16string LookUpUser(uint32_t uid) { return NameOf<passwd>(getpwuid_r, uid); }
std::u16string LookUpGroup(uint32_t gid) { return NameOf<group>(getgrgid_r, gid); }
bool LookUpUserId(std::u16string_view name, uint32_t* uid) { return IdOf<passwd>(getpwnam_r, name, uid); }
bool LookUpGroupId(std::u16string_view name, uint32_t* gid) { return IdOf<group>(getgrnam_r, name, gid); }

// The last few answers of one kind of question, replaced in turn.
struct Recent {
  struct Entry {
    bool used = false;
    uint32_t id = 0;
    bool found = false;
    std::u16string name;
  };
  std::array<Entry, 16> entries;
  size_t next = 0;

  // Hands out the slots in a circle, so the 17th new answer overwrites the first. The old id,
  // found and name are still in the slot, and the caller has to set them.
  Entry& Add() {
    Entry& e = entries[next];
    next = (next + 1) % entries.size();
    e.used = true;
    return e;
  }
};

std::u16string NameOfId(Recent& recent, uint32_t id, std::u16string (*lookUp)(uint32_t)) {
  for (const auto& e : recent.entries)
    if (e.used && e.id == id) return e.name;
  Recent::Entry& e = recent.Add();
  e.id = id;
  e.name = lookUp(id);
  e.found = true;
  return e.name;
}

bool IdOfName(Recent& recent, std::u16string_view name, uint32_t* id,
              bool (*lookUp)(std::u16string_view, uint32_t*)) {
  for (const auto& e : recent.entries)
    if (e.used && e.name == name) {
      // Failures are remembered as well, so an unknown name isn't asked for again while its entry
      // lasts; *id is then left untouched.
      if (e.found) *id = e.id;
      return e.found;
    }
  Recent::Entry& e = recent.Add();
  e.name.assign(name);
  e.found = lookUp(name, &e.id);
  if (e.found) *id = e.id;
  return e.found;
}

// One set per thread needs no lock. The four are separate because the same number or name can mean
// both a user and a group.
thread_local Recent t_users, t_groups, t_userIds, t_groupIds;

}  // namespace

namespace plat {

std::u16string UserNameOfId(uint32_t uid) { return NameOfId(t_users, uid, LookUpUser); }
std::u16string GroupNameOfId(uint32_t gid) { return NameOfId(t_groups, gid, LookUpGroup); }
bool UserIdOfName(std::u16string_view name, uint32_t* uid) { return IdOfName(t_userIds, name, uid, LookUpUserId); }
bool GroupIdOfName(std::u16string_view name, uint32_t* gid) {
  return IdOfName(t_groupIds, name, gid, LookUpGroupId);
}

}  // namespace plat
