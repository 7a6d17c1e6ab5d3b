#include "sftp/codec/SftpLongName.h"

#include <ctime>

#include "platform/Time.h"
#include "sftp/codec/SftpAttrsCodec.h"

namespace {

// Times at or beyond this many seconds after 1970 get no date.
constexpr int64_t kLastDatedSecond = 1833029933770;
constexpr uint64_t kOneDay = 864000000000ull;
constexpr uint64_t kHalfYear = 157784760000000ull;
constexpr uint64_t kUnitsPerSecond = 10000000;

const char16_t kMonths[12][4] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                 u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// Writes v in decimal right-aligned in `width` columns, filled with `fill`.
void PutNumber(ncwstring& out, uint64_t v, unsigned width, char16_t fill = u' ') {
  char16_t digits[20];
  unsigned n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v);
  if (n < width) out.append(width - n, fill);
  while (n) out.push_back(digits[--n]);
}

void PutRight(ncwstring& out, SeqPtr<WCHAR> text, unsigned width) {
  if (text.size() < width) out.append(width - text.size(), u' ');
  out.append(text.data(), text.size());
}

void PutTriplet(ncwstring& out, uint32_t perm, uint32_t r, uint32_t w, uint32_t x, uint32_t special,
                char16_t on, char16_t off) {
  out.push_back(perm & r ? u'r' : u'-');
  out.push_back(perm & w ? u'w' : u'-');
  if (perm & special)
    out.push_back(perm & x ? on : off);
  else
    out.push_back(perm & x ? u'x' : u'-');
}

// The date column and, when asked, the zone column.
void PutDate(ncwstring& out, const QtSftpAttrs& a, uint32_t options, uint64_t now) {
  const bool zone = (options & kSftpLongNameLocalTime) && (options & kSftpLongNameZoneOffset);
  if (!(options & kSftpLongNameAlwaysDate) && !a.Has(kSftpAttrModifyTime)) {
    out.append(12, u' ');
    return;
  }
  const int64_t t = a.Has(kSftpAttrModifyTime) ? static_cast<int64_t>(a.m_modifyTime) : 0;
  struct tm cal;
  const time_t tt = static_cast<time_t>(t);
  if (t < 0 || t >= kLastDatedSecond ||
      !((options & kSftpLongNameLocalTime) ? localtime_r(&tt, &cal) : gmtime_r(&tt, &cal))) {
    out.append(12, u' ');
    return;
  }
  const uint64_t ft = (static_cast<uint64_t>(t) + kFileTimeUnixEpoch / kUnitsPerSecond) * kUnitsPerSecond;
  const bool recent = ft <= now + kOneDay && ft + kHalfYear >= now;
  out.append(kMonths[cal.tm_mon], 3);
  out.push_back(u' ');
  PutNumber(out, static_cast<uint64_t>(cal.tm_mday), 2);
  out.push_back(u' ');
  if (recent) {
    PutNumber(out, static_cast<uint64_t>(cal.tm_hour), 2, u'0');
    out.push_back(u':');
    PutNumber(out, static_cast<uint64_t>(cal.tm_min), 2, u'0');
  } else {
    PutNumber(out, static_cast<uint64_t>(cal.tm_year + 1900), 5);
  }
  if (!zone) return;
  if (!recent) {
    out.append(6, u' ');
    return;
  }
  struct tm local;
  if (!localtime_r(&tt, &local)) return;
  char buf[7];
  const size_t n = strftime(buf, sizeof buf, " %z", &local);
  if (!n) {
    out.append(6, u' ');
    return;
  }
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[i])));
}

}  // namespace

SeqPtr<WCHAR> FormatSftpLongName(const QtStr& fileName, const QtSftpAttrs& attrs, ncwstring& out,
                                 uint32_t options) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return FormatSftpLongNameAt(fileName, attrs, out, options, FileTimeToU64(ft));
}

SeqPtr<WCHAR> FormatSftpLongNameAt(const QtStr& fileName, const QtSftpAttrs& a, ncwstring& out,
                                   uint32_t options, uint64_t now) {
  out.clear();
  out.reserve(64 + fileName.size());
  out.push_back(a.m_type == kSftpTypeDirectory ? u'd' : a.m_type == kSftpTypeSymlink ? u'l' : u'-');
  const uint32_t perm = a.Has(kSftpAttrPermissions) ? a.m_permissions
                        : a.m_type == kSftpTypeDirectory ? SftpDefaultDirPermissions()
                                                         : SftpDefaultFilePermissions();
  PutTriplet(out, perm, 0x100, 0x80, 0x40, 0x800, u's', u'S');
  PutTriplet(out, perm, 0x20, 0x10, 0x08, 0x400, u's', u'S');
  PutTriplet(out, perm, 0x04, 0x02, 0x01, 0x200, u't', u'T');
  out.push_back(u' ');
  PutNumber(out, a.Has(kSftpAttrLinkCount) ? a.m_linkCount : 1, 3);
  out.push_back(u' ');
  if (a.Has(kSftpAttrOwnerGroup)) {
    PutRight(out, a.m_owner.GetRef().AsSeq(), 8);
    out.push_back(u' ');
    PutRight(out, a.m_group.GetRef().AsSeq(), 8);
  } else if (a.Has(kSftpAttrUidGid)) {
    PutNumber(out, a.m_uid, 8);
    out.push_back(u' ');
    PutNumber(out, a.m_gid, 8);
  } else {
    out.append(u"no-user  no-group", 17);
  }
  out.push_back(u' ');
  if (a.Has(kSftpAttrSize))
    PutNumber(out, a.m_size, 8);
  else if (options & kSftpLongNameZeroSize)
    out.append(u"       0", 8);
  else
    out.append(8, u' ');
  out.push_back(u' ');
  PutDate(out, a, options, now);
  out.push_back(u' ');
  out.append(fileName.AsSeq().data(), fileName.AsSeq().size());
  return out.AsSeq();
}
