// IpToCountry: the country of an IP address from the data file
// "Countries.bin" (next to the executable): a header, a countries section,
// and one section of address blocks per family, loaded at the first lookup
// of that family. TrIpToCountry is the process-wide reader; a record
// NetAddressWithCountry pairs an address with its country text ("US/NA").
//
// A section that fails to load leaves its family's table empty and every
// later lookup of that family fails with the same error: a partly loaded
// table would name wrong countries.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/LazySingleton.h"
#include "base/basic_ncstring.h"
#include "net/NetAddress.h"

class IpToCountry {
 public:
  class Err : public std::exception {
   public:
    Err(const char* msg, uint32_t code) : m_msg(msg), m_code(code) {}
    const char* what() const noexcept override { return m_msg; }
    uint32_t Code() const { return m_code; }

   private:
    const char* m_msg;
    uint32_t m_code;
  };
#define KRO_IPTOCOUNTRY_ERR(Name, Text) \
  struct Name : Err {                   \
    explicit Name(uint32_t code = 0) : Err(Text, code) {} \
  };
  KRO_IPTOCOUNTRY_ERR(AlreadyInitialized, "IpToCountry: Already initialized")
  KRO_IPTOCOUNTRY_ERR(NotInitialized, "IpToCountry: Not initialized")
  KRO_IPTOCOUNTRY_ERR(CreateFileFailed, "IpToCountry: CreateFile failed")
  KRO_IPTOCOUNTRY_ERR(ReadFileFailed, "IpToCountry: ReadFile failed")
  KRO_IPTOCOUNTRY_ERR(SetFilePointerFailed, "IpToCountry: SetFilePointer failed")
  KRO_IPTOCOUNTRY_ERR(PrematureEndOfFile, "IpToCountry: Premature end of file")
  KRO_IPTOCOUNTRY_ERR(InvalidHeaderSignature, "IpToCountry: Invalid header signature")
  KRO_IPTOCOUNTRY_ERR(InvalidNrCountriesBytes, "IpToCountry: Invalid number of countries bytes")
  KRO_IPTOCOUNTRY_ERR(InvalidNrIpSectionBytes, "IpToCountry: Invalid number of IP section bytes")
  KRO_IPTOCOUNTRY_ERR(PrematureEndOfData, "IpToCountry: Premature end of data")
  KRO_IPTOCOUNTRY_ERR(EndOfDataExpected, "IpToCountry: End of data expected")
  KRO_IPTOCOUNTRY_ERR(InvalidNrContinents, "IpToCountry: Invalid number of continents")
  KRO_IPTOCOUNTRY_ERR(InvalidNrCountries, "IpToCountry: Invalid number of countries")
  KRO_IPTOCOUNTRY_ERR(InvalidContinentIndex, "IpToCountry: Invalid continent index")
  KRO_IPTOCOUNTRY_ERR(InvalidCountryIndex, "IpToCountry: Invalid country index")
  KRO_IPTOCOUNTRY_ERR(InvalidNrDictEntries, "IpToCountry: Invalid number of dictionary entries")
  KRO_IPTOCOUNTRY_ERR(InvalidDictionaryIndex, "IpToCountry: Invalid dictionary index")
  KRO_IPTOCOUNTRY_ERR(InvalidNrBlocks, "IpToCountry: Invalid number of IP blocks")
  KRO_IPTOCOUNTRY_ERR(InvalidNrSigBits, "IpToCountry: Invalid number of significant bits")
  KRO_IPTOCOUNTRY_ERR(InvalidIpEncoding, "IpToCountry: Invalid IP address encoding")
  KRO_IPTOCOUNTRY_ERR(InvalidIpBlockOrder, "IpToCountry: Invalid IP block order")
  KRO_IPTOCOUNTRY_ERR(InvalidSubNetEncoding, "IpToCountry: Invalid subnet encoding")
#undef KRO_IPTOCOUNTRY_ERR

  struct Continent {
    char code[2];
    std::string name;
  };
  struct Country {
    const Continent* continent;
    char code[2];
    std::string name;
  };

  IpToCountry() = default;
  ~IpToCountry();
  IpToCountry(const IpToCountry&) = delete;
  IpToCountry& operator=(const IpToCountry&) = delete;

  void Open(SeqPtr<WCHAR> path);
  const Country* LookupIpv4(const uint8_t address[4]);
  const Country* LookupIpv6(const uint8_t address[16]);

  // The parsers over bytes in memory (also what Open uses): a countries
  // section, and an IP section of 4- or 16-byte addresses.
  void ParseCountries(const uint8_t* data, size_t size);
  struct Block {
    uint8_t start[16];
    uint8_t prefix;
    uint8_t country;
  };
  void ParseIpSection(const uint8_t* data, size_t size, unsigned addressBytes, std::vector<Block>& out) const;

 private:
  struct Family {
    std::atomic<uint32_t> once{0};
    std::vector<Block> blocks;
    bool failed = false;
    std::string failure;  // the what() of the load's failure
  };
  const Country* Lookup(Family& f, const uint8_t* address, unsigned addressBytes);
  void Load(Family& f, unsigned addressBytes);
  void ReadExact(void* buffer, uint32_t n);

  HANDLE m_file = nullptr;
  bool m_opened = false;
  bool m_initialized = false;
  uint32_t m_sizes[3] = {};
  std::vector<Continent> m_continents;
  std::vector<Country> m_countries;
  Family m_v4, m_v6;
};

class TrIpToCountry : public LazySingleton<TrIpToCountry> {
 public:
  class InitErr : public std::exception {
   public:
    explicit InitErr(std::string text) : m_text(std::move(text)) {}
    const char* what() const noexcept override { return m_text.c_str(); }

   private:
    std::string m_text;
  };

  TrIpToCountry();
  const IpToCountry::Country* LookupIpv4(const uint8_t address[4]);
  const IpToCountry::Country* LookupIpv6(const uint8_t address[16]);

 private:
  bool m_initFailed = false;
  std::string m_initError;
  IpToCountry m_reader;
};

// The folder part of a Windows path (before its last backslash).
ncwstring GetWinPathFolder(SeqPtr<WCHAR> path);

struct NetAddressWithCountry {
  NetAddress m_address;
  const IpToCountry::Country* m_country = nullptr;
  ncwstring m_countryText;
  ncwstring m_error;

  void LookUpCountry();
  // The address with port, then " (", the country text and ")" when known.
  void ToTextWithPort(ncwstring& out) const;
};
