/*
 * Finds the country of an address by binary search over address blocks decoded from a compact
 * binary file. Open checks the header and reads the countries at once, while an address section is
 * read by the first lookup of its family, so the file handle stays open until destruction.
 * Countries must be parsed before a section, because blocks refer to them by index and are checked
 * against their number. LookUpCountry sits on top: it goes through the process-wide reader and
 * turns lookup failures into text.
 */
#include "net/IpToCountry.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/PathSyntax.h"
#include "base/TextConv.h"
#include "platform/File.h"
#include "platform/FileEnd.h"
#include "platform/ModuleLoader.h"

namespace {

constexpr uint32_t kMaxCountriesBytes = 131837;
constexpr uint32_t kMaxIpSectionBytes = 4000000;
// Family::once counts arriving threads below this value and means "load finished" from it upwards.
// A thread that adds to it after the load just moves it further above the mark.
constexpr uint32_t kDone = 0x40000000;

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// Reads items of a section; running past its end is PrematureEndOfData.
struct Cursor {
  const uint8_t* p;
  size_t left;
  // Returns a pointer into the section, not a copy, and checks the length before moving, so a
  // failed Take leaves the cursor where it was.
  const uint8_t* Take(size_t n) {
    if (n > left) throw IpToCountry::PrematureEndOfData();
    const uint8_t* r = p;
    p += n;
    left -= n;
    return r;
  }
  uint8_t Byte() { return *Take(1); }
};

}  // namespace

IpToCountry::~IpToCountry() {
  if (m_file && m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

// Reads from the current file position, which is why Open can read the header and the countries
// one after the other. A short read counts as an error.
void IpToCountry::ReadExact(void* buffer, uint32_t n) {
  DWORD got = 0;
  if (!ReadFile(m_file, buffer, n, &got, nullptr)) throw ReadFileFailed(GetLastError());
  if (got != n) throw PrematureEndOfFile();
}

void IpToCountry::Open(SeqPtr<WCHAR> path) {
  if (m_opened) throw AlreadyInitialized();
  // Set before anything can fail, so an Open that threw can't be tried again on the same object.
  m_opened = true;
  const ncwstring name(path);
  m_file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (m_file == INVALID_HANDLE_VALUE || !m_file) {
    m_file = nullptr;
    throw CreateFileFailed(GetLastError());
  }
  uint8_t header[16];
  ReadExact(header, 16);
  if (std::memcmp(header, "GCT1", 4) != 0) throw InvalidHeaderSignature();
  // The three big-endian sizes are those of the countries, IPv4 and IPv6 sections, in file order.
  // They are range-checked before a buffer is allocated from them.
  for (int i = 0; i < 3; ++i) m_sizes[i] = Be32(header + 4 + 4 * i);
  if (m_sizes[0] < 2 || m_sizes[0] > kMaxCountriesBytes) throw InvalidNrCountriesBytes();
  for (int i = 1; i < 3; ++i)
    if (m_sizes[i] < 8 || m_sizes[i] > kMaxIpSectionBytes) throw InvalidNrIpSectionBytes();
  std::vector<uint8_t> countries(m_sizes[0]);
  ReadExact(countries.data(), m_sizes[0]);
  ParseCountries(countries.data(), countries.size());
  // Set last: Lookup refuses to work until the countries have been parsed completely.
  m_initialized = true;
}

// Everything is built in local vectors and moved into the members at the end, so malformed data
// throws without changing the tables. Names are stored as a length byte followed by that many
// characters.
void IpToCountry::ParseCountries(const uint8_t* data, size_t size) {
  Cursor c{data, size};
  const unsigned k = c.Byte();
  if (k == 0) throw InvalidNrContinents();
  std::vector<Continent> continents(k);
  for (Continent& ct : continents) {
    std::memcpy(ct.code, c.Take(2), 2);
    const unsigned n = c.Byte();
    ct.name.assign(reinterpret_cast<const char*>(c.Take(n)), n);
  }
  const unsigned m = c.Byte();
  if (m == 0) throw InvalidNrCountries();
  std::vector<Country> countries(m);
  std::vector<unsigned> continentOf(m);
  for (unsigned i = 0; i < m; ++i) {
    continentOf[i] = c.Byte();
    if (continentOf[i] >= k) throw InvalidContinentIndex();
    std::memcpy(countries[i].code, c.Take(2), 2);
    const unsigned n = c.Byte();
    countries[i].name.assign(reinterpret_cast<const char*>(c.Take(n)), n);
  }
  if (c.left) throw EndOfDataExpected();
  m_continents = std::move(continents);
  m_countries = std::move(countries);
  // The pointers refer to elements of m_continents, so they are set once that vector is in place;
  // resizing it later would leave them dangling.
  for (unsigned i = 0; i < m; ++i) m_countries[i].continent = &m_continents[continentOf[i]];
}

// Appends the decoded blocks to out, which may hold some of them when this throws. A block without
// an explicit start begins where the previous one ended, the first at address 0.
void IpToCountry::ParseIpSection(const uint8_t* data, size_t size, unsigned bytes, std::vector<Block>& out) const {
  Cursor c{data, size};
  const unsigned d = c.Byte();
  // At most 128 entries, since a lead byte below 0x80 is itself the dictionary index.
  if (d == 0 || d > 128) throw InvalidNrDictEntries();
  std::vector<std::pair<uint8_t, uint8_t>> dict(d);
  for (auto& e : dict) {
    e.first = c.Byte();
    e.second = c.Byte();
  }
  const uint32_t n = Be32(c.Take(4));
  // A block takes at least one byte, so a count above the section size can't be true.
  if (n == 0 || n > size) throw InvalidNrBlocks();
  uint8_t expected[16] = {};
  const unsigned maxPrefix = bytes * 8;
  for (uint32_t i = 0; i < n; ++i) {
    Block b{};
    std::memcpy(b.start, expected, bytes);
    const uint8_t first = c.Byte();
    if (first < 0x80) {
      if (first >= d) throw InvalidDictionaryIndex();
      b.prefix = dict[first].first;
      b.country = dict[first].second;
    } else {
      // The low seven bits hold the prefix length less one: 0x97 gives 0x17 + 1 = 24. A following
      // 255 isn't a country but announces an explicit start address.
      b.prefix = static_cast<uint8_t>((first & 0x7F) + 1);
      const uint8_t next = c.Byte();
      if (next != 255) {
        b.country = next;
      } else {
        b.country = c.Byte();
        const uint8_t e = c.Byte();
        const unsigned g = e & 0x1F, p = (e >> 5) & 7;
        if (p + g > bytes) throw InvalidIpEncoding();
        uint8_t start[16] = {};
        std::memcpy(start, expected, p);
        std::memcpy(start + p, c.Take(g), g);
        // An explicit start may only skip forward, leaving a gap without a country; the binary
        // search in Lookup needs ascending starts.
        if (std::memcmp(start, expected, bytes) <= 0) throw InvalidIpBlockOrder();
        std::memcpy(b.start, start, bytes);
      }
    }
    if (b.prefix == 0 || b.prefix > maxPrefix) throw InvalidNrSigBits();
    if (b.country >= m_countries.size()) throw InvalidCountryIndex();
    // Bits past the prefix must be zero, because Lookup compares the start with an address masked
    // in the same way.
    for (unsigned bit = b.prefix; bit < maxPrefix; ++bit)
      if (b.start[bit / 8] & (0x80 >> (bit % 8))) throw InvalidSubNetEncoding();
    out.push_back(b);
    // The next block starts right after this one (wrapping past the top).
    std::memcpy(expected, b.start, bytes);
    for (unsigned bit = b.prefix; bit < maxPrefix; ++bit) expected[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    for (int j = static_cast<int>(bytes) - 1; j >= 0; --j)
      if (++expected[j] != 0) break;
  }
  if (c.left) throw EndOfDataExpected();
}

void IpToCountry::Load(Family& f, unsigned bytes) {
  // The sections follow the 16-byte header in order: with 3000 bytes of countries and 50000 of
  // IPv4 blocks, IPv6 starts at 53016.
  const uint32_t offset = 16 + m_sizes[0] + (bytes == 16 ? m_sizes[1] : 0);
  const uint32_t size = bytes == 4 ? m_sizes[1] : m_sizes[2];
  // The returned value can also be a valid low half of a position, so the last error has to
  // confirm the failure.
  if (SetFilePointer(m_file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != 0)
    throw SetFilePointerFailed(GetLastError());
  std::vector<uint8_t> section(size);
  ReadExact(section.data(), size);
  std::vector<Block> blocks;
  ParseIpSection(section.data(), section.size(), bytes, blocks);
  // Reached only when the whole section has parsed, so a partial table never gets into the family.
  f.blocks = std::move(blocks);
}

const IpToCountry::Country* IpToCountry::Lookup(Family& f, const uint8_t* address, unsigned bytes) {
  if (!m_initialized) throw NotInitialized();
  if (f.once.load(std::memory_order_acquire) < kDone) {
    // The thread that finds 0 does the load; others arriving meanwhile yield until the mark is
    // stored.
    if (f.once.fetch_add(1) == 0) {
      try {
        Load(f, bytes);
      } catch (Err& x) {
        // Nothing of a broken section is kept: lookups fail, none is wrong.
        f.blocks.clear();
        f.failed = true;
        f.failure = x.what();
        // Stored after failed and failure, so a thread that sees the mark with acquire order also
        // sees those fields. The first caller gets the original exception, later ones the same
        // text with code 0.
        f.once.store(kDone, std::memory_order_release);
        throw;
      }
      f.once.store(kDone, std::memory_order_release);
    } else {
      while (f.once.load(std::memory_order_acquire) < kDone) std::this_thread::yield();
    }
  }
  // Err keeps just the pointer, which stays valid because failure isn't changed after the load.
  if (f.failed) throw Err(f.failure.c_str(), 0);
  if (f.blocks.empty()) throw InvalidNrBlocks();
  // Finds the first block starting after the address, so the one before it is the only candidate.
  // An address below the first block has none.
  auto it = std::upper_bound(f.blocks.begin(), f.blocks.end(), address,
                             [bytes](const uint8_t* a, const Block& b) { return std::memcmp(a, b.start, bytes) < 0; });
  if (it == f.blocks.begin()) return nullptr;
  const Block& b = *(it - 1);
  uint8_t masked[16];
  std::memcpy(masked, address, bytes);
  for (unsigned bit = b.prefix; bit < bytes * 8; ++bit) masked[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return std::memcmp(masked, b.start, bytes) == 0 ? &m_countries[b.country] : nullptr;
}

const IpToCountry::Country* IpToCountry::LookupIpv4(const uint8_t address[4]) { return Lookup(m_v4, address, 4); }
const IpToCountry::Country* IpToCountry::LookupIpv6(const uint8_t address[16]) { return Lookup(m_v6, address, 16); }

ncwstring GetWinPathFolder(SeqPtr<WCHAR> path) { return WStrPair::SplitWinPath(path).first; }

// Failures to locate or open the file are recorded instead of thrown, so the reader still exists
// and its lookups report the reason through InitErr.
TrIpToCountry::TrIpToCountry() {
  CheckInstantiation();
  WCHAR module[1024];
  const DWORD n = GetModuleFileNameW(nullptr, module, 1024);
  // A result equal to the buffer size means that the path was cut off.
  if (n == 0 || n >= 1024) {
    m_initFailed = true;
    m_initError = "Initialization failed: Unexpected error in GetModulePath";
    return;
  }
  const ncwstring folder = GetWinPathFolder(SeqPtr<WCHAR>(module, n));
  const ncwstring file = JoinWinPath(folder.AsSeq(), u"Countries.bin");
  try {
    m_reader.Open(file.AsSeq());
  } catch (std::exception& x) {
    m_initFailed = true;
    m_initError = std::string("Initialization failed: ") + x.what();
  }
}

const IpToCountry::Country* TrIpToCountry::LookupIpv4(const uint8_t address[4]) {
  if (m_initFailed) throw InitErr(m_initError);
  return m_reader.LookupIpv4(address);
}

const IpToCountry::Country* TrIpToCountry::LookupIpv6(const uint8_t address[16]) {
  if (m_initFailed) throw InitErr(m_initError);
  return m_reader.LookupIpv6(address);
}

// Old results are cleared first, so a record can be reused. Addresses of other kinds leave
// country, text and error empty; an address in no block does the same.
void NetAddressWithCountry::LookUpCountry() {
  TrIpToCountry* reader = TrIpToCountry::Get();
  m_country = nullptr;
  m_countryText.clear();
  m_error.clear();
  if (m_address.m_kind != NetAddress::kIpv4 && m_address.m_kind != NetAddress::kIpv6) return;
  SOCKADDR_STORAGE ss;
  int length = sizeof ss;
  if (!m_address.GetSockAddr(&ss, &length)) {
    m_error = ncwstring(u"GetSockAddr() returned false");
    return;
  }
  const bool v4 = ss.ss_family == AF_INET;
  try {
    if (v4) {
      SOCKADDR_IN sin;
      // Copied into the typed structure rather than read through a cast pointer, which avoids
      // aliasing trouble.
      std::memcpy(&sin, &ss, sizeof sin);
      m_country = reader->LookupIpv4(sin.sin_addr.S_un.Byte);
    } else if (ss.ss_family == AF_INET6) {
      SOCKADDR_IN6 sin6;
      std::memcpy(&sin6, &ss, sizeof sin6);
      m_country = reader->LookupIpv6(sin6.sin6_addr.u.Byte);
    } else {
      m_error = ncwstring(u"Unexpected IP address type");
      return;
    }
  } catch (std::exception& x) {
    m_error = ncwstring(v4 ? u"IpToCountry IPv4 lookup error: " : u"IpToCountry IPv6 lookup error: ");
    m_error.append(NarrowToWide(SeqPtr<char>(x.what(), std::strlen(x.what())), CP_UTF8));
    m_country = nullptr;
    return;
  }
  if (m_country) {
    // Five characters without a terminator, hence the loop over the array. Going through unsigned
    // char keeps codes above 0x7F from being sign-extended when widened.
    const char t[5] = {m_country->code[0], m_country->code[1], '/', m_country->continent->code[0],
                       m_country->continent->code[1]};
    for (char ch : t) m_countryText.push_back(static_cast<WCHAR>(static_cast<unsigned char>(ch)));
  }
}

// Does no lookup itself: the country appears only if LookUpCountry has filled in the text before.
void NetAddressWithCountry::ToTextWithPort(ncwstring& out) const {
  out = m_address.ToTextWithPort();
  if (!m_countryText.empty()) {
    out.append(u" (");
    out.append(m_countryText);
    out.append(u")");
  }
}
