/*
 * Sends debug text and fatal reports to syslog, and formats strings in the manner of wsprintf. The
 * formatter parses a conversion's flags, width and precision, turns the argument into characters,
 * then pads and writes them through a bounded writer. Fatal reports also go to a sink held in an
 * atomic pointer, which may be swapped while another thread reports.
 */
#include "platform/Output.h"

#include <atomic>
#include <syslog.h>

namespace {
constexpr char kSyslogIdent[] = "KroServer64";
constexpr int kWsprintfMax = 1024;

std::atomic<FatalReportSink> g_fatalSink{nullptr};

// openlog may keep the pointer to the ident rather than a copy, so kSyslogIdent needs static
// storage. The text goes through "%s" so that a percent sign in it is not taken as a conversion.
void ToSyslog(int priority, LPCSTR text) {
  openlog(kSyslogIdent, LOG_PID | LOG_NDELAY, LOG_USER);
  syslog(priority, "%s", text);
}

// Appends into a bounded buffer; characters beyond the bound are dropped.
struct BoundedOut {
  char* p;
  int n;
  int cap;  // room for characters, without the terminator
  void Put(char c) {
    if (n < cap) p[n++] = c;
  }
  void Repeat(char c, int count) {
    for (int i = 0; i < count; ++i) Put(c);
  }
};

// Digits of v in the base, most significant first, into tmp (no terminator).
int Digits(unsigned long long v, unsigned base, bool upper, char* tmp) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char rev[24];
  int k = 0;
  // Runs at least once, so that 0 gives "0" and not an empty string.
  do {
    rev[k++] = digits[v % base];
    v /= base;
  } while (v);
  for (int i = 0; i < k; ++i) tmp[i] = rev[k - 1 - i];
  return k;
}
}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text) ToSyslog(LOG_USER | LOG_DEBUG, text);
}

int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
  // One place is held back for the terminator: at most 1023 characters and the NUL are written, so
  // a buffer of 1024 holds any result.
  BoundedOut out{buffer, 0, kWsprintfMax - 1};
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    const char* start = f++;
    bool left = false, zero = false;
    for (;; ++f) {
      if (*f == '-') left = true;
      else if (*f == '0') zero = true;
      else break;
    }
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    int precision = -1;
    if (*f == '.') {
      precision = 0;
      ++f;
      while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
    }
    // The prefix changes nothing: %ld still reads an int and %lu an unsigned.
    if (*f == 'l') ++f;

    char num[24];
    const char* body = num;
    int len = 0;
    bool negative = false;
    switch (*f) {
      case '%':
        out.Put('%');
        continue;
      case 'c':
        num[0] = static_cast<char>(va_arg(args, int));
        len = 1;
        break;
      case 'd':
      case 'i': {
        const int v = va_arg(args, int);
        negative = v < 0;
        // Widened before it is negated, so that the lowest int, -2147483648, gives 2147483648
        // without overflow.
        const unsigned long long mag =
            negative ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(v))
                     : static_cast<unsigned long long>(v);
        len = Digits(mag, 10, false, num);
        break;
      }
      case 'u':
        len = Digits(va_arg(args, unsigned), 10, false, num);
        break;
      case 'x':
      case 'X':
        len = Digits(va_arg(args, unsigned), 16, *f == 'X', num);
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        body = s ? s : "(null)";
        while (body[len] && (precision < 0 || len < precision)) ++len;
        break;
      }
      default:
        // Not a conversion this formatter knows: copy it as it stands.
        for (const char* c = start; c <= f && *c; ++c) out.Put(*c);
        // At the end of the format, step back so that the loop's ++f lands on the terminator
        // rather than past it.
        if (!*f) --f;
        continue;
    }
    const bool numeric = *f != 's' && *f != 'c';
    const int minDigits = numeric && precision > len ? precision : len;
    const int total = minDigits + (negative ? 1 : 0);
    const int pad = width > total ? width - total : 0;
    // Blanks go before the sign, zeros between sign and digits: -42 gives "  -42" for %5d and
    // "-0042" for %05d. Left alignment overrides the zero flag.
    if (!left && !(zero && numeric)) out.Repeat(' ', pad);
    if (negative) out.Put('-');
    if (!left && zero && numeric) out.Repeat('0', pad);
    out.Repeat('0', minDigits - len);
    for (int i = 0; i < len; ++i) out.Put(body[i]);
    if (left) out.Repeat(' ', pad);
  }
  buffer[out.n] = '\0';
  return out.n;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfA(buffer, format, args);
  va_end(args);
  return n;
}

FatalReportSink SetFatalReportSink(FatalReportSink sink) {
  return g_fatalSink.exchange(sink, std::memory_order_acq_rel);
}

void WriteFatalReport(LPCSTR text) {
  if (!text) return;
  // Logged first, so that the report reaches syslog even if the sink does not return.
  ToSyslog(LOG_USER | LOG_CRIT, text);
  if (FatalReportSink sink = g_fatalSink.load(std::memory_order_acquire)) sink(text);
}
