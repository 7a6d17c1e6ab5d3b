// Fuzzes the reader of the service log records that the process sends the
// SSH server (and that kro-host turns into lines): the input is one record's
// bytes.
//
// Checks: AddLogs and ReadEach agree on whether the bytes are a record and
// on every item; a failed AddLogs leaves the record as it was; a record
// that was read, encoded, read again and encoded again gives the same bytes
// and the same items.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/WException.h"
#include "framework/ServiceLog.h"
#include "fuzz/FuzzCheck.h"

namespace {

// One item as text: flags, type, name, and the value its type has.
std::string Describe(uint8_t flags, uint8_t type, SeqPtr<WCHAR> name, uint64_t value, SeqPtr<WCHAR> text,
                     SeqPtr<unsigned char> bytes) {
  std::string s = std::to_string(flags) + "/" + std::to_string(type) + "/";
  for (WCHAR c : name) s += std::to_string(c) + ",";
  s += "=";
  if (type == ServiceLog::StrType) {
    for (WCHAR c : text) s += std::to_string(c) + ",";
  } else if (type == ServiceLog::BinType) {
    s.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (type != ServiceLog::GrpType && type != ServiceLog::EndType) {
    s += std::to_string(value);
  }
  return s;
}

std::vector<std::string> Items(const ServiceLog& log, uint64_t from) {
  std::vector<std::string> out;
  for (uint64_t i = from; i < log.Count(); ++i) {
    const ServiceLog::Item& it = log.At(i);
    const bool str = it.type == ServiceLog::StrType;
    const bool bin = it.type == ServiceLog::BinType;
    out.push_back(Describe(it.flags & ~ServiceLog::OwnsName, it.type,
                           it.type == ServiceLog::EndType ? SeqPtr<WCHAR>() : it.Name(), it.value,
                           str ? it.Text() : SeqPtr<WCHAR>(), bin ? it.Bytes() : SeqPtr<unsigned char>()));
  }
  return out;
}

class Collect : public ServiceLog::ItemSink {
 public:
  void Take(const ServiceLog::ItemView& v) override {
    items.push_back(Describe(v.flags & ~ServiceLog::OwnsName, v.type,
                             v.type == ServiceLog::EndType ? SeqPtr<WCHAR>() : v.name, v.value, v.text, v.bytes));
  }
  std::vector<std::string> items;
};

// The record's items after AddLogs, or false when it threw.
bool Read(ServiceLog& log, SeqPtr<unsigned char> bytes) {
  const uint64_t before = log.Count();
  try {
    log.AddLogs(bytes);
    return true;
  } catch (const WException&) {
    KRO_FUZZ_CHECK(log.Count() == before);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SeqPtr<unsigned char> bytes(data, size);
  // A record that already holds an item: the decoded items come after it.
  ServiceLog log;
  log.AddNum(u"before", 7, 0);
  const bool added = Read(log, bytes);
  Collect each;
  const bool read = ServiceLog::ReadEach(bytes, each);
  KRO_FUZZ_CHECK(added == read);
  if (!added) return 0;
  const std::vector<std::string> items = Items(log, 1);
  KRO_FUZZ_CHECK(items == each.items);

  ServiceLog alone;
  KRO_FUZZ_CHECK(Read(alone, bytes));
  datavect<unsigned char> once;
  alone.Encode(once);
  ServiceLog again;
  KRO_FUZZ_CHECK(Read(again, SeqPtr<unsigned char>(once.data(), once.size())));
  KRO_FUZZ_CHECK(Items(again, 0) == items);
  datavect<unsigned char> twice;
  again.Encode(twice);
  KRO_FUZZ_CHECK(once.size() == twice.size() && std::equal(once.data(), once.data() + once.size(), twice.data()));
  return 0;
}
