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

// Owner and group names up to this long are written into the column
// buffer with the other columns; the buffer holds a whole line's columns
// with two such names.
constexpr uint64_t kShortName = 16;

// The fixed-width columns are written into a small buffer and appended to
// the line in a few pieces: one append per character would cost more than
// the formatting itself.
class Columns {
 public:
  void Put(char16_t c) { m_buf[m_n++] = c; }
  void Fill(unsigned count, char16_t c) {
    while (count--) m_buf[m_n++] = c;
  }
  void Text(const char16_t* text, unsigned count) {
    for (unsigned i = 0; i < count; ++i) m_buf[m_n++] = text[i];
  }
  // Writes text right-aligned in `width` columns (at most kShortName long).
  void Right(SeqPtr<WCHAR> text, unsigned width) {
    if (text.size() < width) Fill(width - static_cast<unsigned>(text.size()), u' ');
    Text(text.data(), static_cast<unsigned>(text.size()));
  }
  // Writes v in decimal right-aligned in `width` columns, filled with `fill`.
  void Number(uint64_t v, unsigned width, char16_t fill = u' ') {
    char16_t digits[20];
    unsigned n = 0;
    do {
      digits[n++] = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    } while (v);
    if (n < width) Fill(width - n, fill);
    while (n) m_buf[m_n++] = digits[--n];
  }
  void Triplet(uint32_t perm, uint32_t r, uint32_t w, uint32_t x, uint32_t special, char16_t on, char16_t off) {
    Put(perm & r ? u'r' : u'-');
    Put(perm & w ? u'w' : u'-');
    if (perm & special)
      Put(perm & x ? on : off);
    else
      Put(perm & x ? u'x' : u'-');
  }
  // Appends what was written and starts again; each piece between two
  // flushes is far shorter than the buffer.
  void Flush(ncwstring& out) {
    out.append(m_buf, m_n);
    m_n = 0;
  }

 private:
  char16_t m_buf[96];
  unsigned m_n = 0;
};

// The calendar time of one second, local or universal. Files listed
// together often share their modification second: the last conversion of
// each kind is kept per thread and used again for the same second while
// the time zone in force (as tzset last read it) is the same.
bool CalendarOf(time_t t, bool local, struct tm* out) {
  struct Last {
    bool valid = false;
    time_t t = 0;
    long zoneOffset = 0;
    int daylight = 0;
    const char* names[2] = {};
    struct tm cal = {};
  };
  thread_local Last last[2];
  Last& l = last[local ? 1 : 0];
  const bool sameZone =
      !local || (l.zoneOffset == timezone && l.daylight == daylight && l.names[0] == tzname[0] && l.names[1] == tzname[1]);
  if (!l.valid || l.t != t || !sameZone) {
    l.valid = false;
    if (!(local ? localtime_r(&t, &l.cal) : gmtime_r(&t, &l.cal))) return false;
    l.t = t;
    l.zoneOffset = timezone;
    l.daylight = daylight;
    l.names[0] = tzname[0];
    l.names[1] = tzname[1];
    l.valid = true;
  }
  *out = l.cal;
  return true;
}

void PutRight(ncwstring& out, SeqPtr<WCHAR> text, unsigned width) {
  if (text.size() < width) out.append(width - text.size(), u' ');
  out.append(text.data(), text.size());
}

// The date column and, when asked, the zone column.
void PutDate(Columns& out, const QtSftpAttrs& a, uint32_t options, uint64_t now) {
  const bool zone = (options & kSftpLongNameLocalTime) && (options & kSftpLongNameZoneOffset);
  if (!(options & kSftpLongNameAlwaysDate) && !a.Has(kSftpAttrModifyTime)) {
    out.Fill(12, u' ');
    return;
  }
  const int64_t t = a.Has(kSftpAttrModifyTime) ? static_cast<int64_t>(a.m_modifyTime) : 0;
  struct tm cal;
  const time_t tt = static_cast<time_t>(t);
  if (t < 0 || t >= kLastDatedSecond ||
      !CalendarOf(tt, (options & kSftpLongNameLocalTime) != 0, &cal)) {
    out.Fill(12, u' ');
    return;
  }
  const uint64_t ft = (static_cast<uint64_t>(t) + kFileTimeUnixEpoch / kUnitsPerSecond) * kUnitsPerSecond;
  const bool recent = ft <= now + kOneDay && ft + kHalfYear >= now;
  out.Text(kMonths[cal.tm_mon], 3);
  out.Put(u' ');
  out.Number(static_cast<uint64_t>(cal.tm_mday), 2);
  out.Put(u' ');
  if (recent) {
    out.Number(static_cast<uint64_t>(cal.tm_hour), 2, u'0');
    out.Put(u':');
    out.Number(static_cast<uint64_t>(cal.tm_min), 2, u'0');
  } else {
    out.Number(static_cast<uint64_t>(cal.tm_year + 1900), 5);
  }
  if (!zone) return;
  if (!recent) {
    out.Fill(6, u' ');
    return;
  }
  struct tm local;
  if (!CalendarOf(tt, true, &local)) return;
  char buf[7];
  const size_t n = strftime(buf, sizeof buf, " %z", &local);
  if (!n) {
    out.Fill(6, u' ');
    return;
  }
  for (size_t i = 0; i < n; ++i) out.Put(static_cast<char16_t>(static_cast<unsigned char>(buf[i])));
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
  Columns col;
  col.Put(a.m_type == kSftpTypeDirectory ? u'd' : a.m_type == kSftpTypeSymlink ? u'l' : u'-');
  const uint32_t perm = a.Has(kSftpAttrPermissions) ? a.m_permissions
                        : a.m_type == kSftpTypeDirectory ? SftpDefaultDirPermissions()
                                                         : SftpDefaultFilePermissions();
  col.Triplet(perm, 0x100, 0x80, 0x40, 0x800, u's', u'S');
  col.Triplet(perm, 0x20, 0x10, 0x08, 0x400, u's', u'S');
  col.Triplet(perm, 0x04, 0x02, 0x01, 0x200, u't', u'T');
  col.Put(u' ');
  col.Number(a.Has(kSftpAttrLinkCount) ? a.m_linkCount : 1, 3);
  col.Put(u' ');
  if (a.Has(kSftpAttrOwnerGroup)) {
    const SeqPtr<WCHAR> owner = a.m_owner.GetRef().AsSeq();
    const SeqPtr<WCHAR> group = a.m_group.GetRef().AsSeq();
    if (owner.size() <= kShortName && group.size() <= kShortName) {
      col.Right(owner, 8);
      col.Put(u' ');
      col.Right(group, 8);
      col.Flush(out);
    } else {
      // Longer names go to the line directly.
      col.Flush(out);
      PutRight(out, owner, 8);
      out.push_back(u' ');
      PutRight(out, group, 8);
    }
  } else if (a.Has(kSftpAttrUidGid)) {
    col.Number(a.m_uid, 8);
    col.Put(u' ');
    col.Number(a.m_gid, 8);
    col.Flush(out);
  } else {
    col.Text(u"no-user  no-group", 17);
    col.Flush(out);
  }
  col.Put(u' ');
  if (a.Has(kSftpAttrSize))
    col.Number(a.m_size, 8);
  else if (options & kSftpLongNameZeroSize)
    col.Text(u"       0", 8);
  else
    col.Fill(8, u' ');
  col.Put(u' ');
  PutDate(col, a, options, now);
  col.Put(u' ');
  col.Flush(out);
  out.append(fileName.AsSeq().data(), fileName.AsSeq().size());
  return out.AsSeq();
}
