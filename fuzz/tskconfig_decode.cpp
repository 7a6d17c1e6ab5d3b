// Fuzzes the reader of client profile files: the input is one whole file
// (at most 4 MiB, the largest profile the file layer reads).
//
// Checks: a file that reads is written as the newest version, that output
// reads again, to the same record, and writes the same bytes apart from
// the secrets' own random salts (compared as records); nothing reaches an
// ensure check or escapes as another exception.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/TskConfigSupport.h"

namespace {

// The user's and the machine's sealing keys in a folder of the run's own.
void KeyFolders() {
  static const bool done = [] {
    char dir[] = "/tmp/kro-fuzz-profile-XXXXXX";
    const char* made = mkdtemp(dir);
    KRO_FUZZ_CHECK(made);
    static const std::string folder(made);
    std::atexit([] { std::filesystem::remove_all(folder); });
    setenv("KRO_USER_KEY_DIR", (folder + "/user").c_str(), 1);
    setenv("KRO_MACHINE_KEY_DIR", (folder + "/machine").c_str(), 1);
    // The fuzzer runs without the cryptography module: the SSH block's
    // defaults come from the client's literal lists.
    TskProfile::SetAlgCatalogue(TskProfile::AlgCatalogue::Literals());
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 1024 * 1024) return 0;
  KeyFolders();
  TskConfig first;
  if (!tskconfigtest::DecodeFile(first, SeqPtr<unsigned char>(data, size))) return 0;
  datavect<unsigned char> written;
  try {
    written = tskconfigtest::EncodeFile(first);
  } catch (const EncodeErr& e) {
    // Only a secret that cannot be sealed here may stop the writer.
    const std::string why = [&] {
      std::string s;
      for (WCHAR c : e.GetDescription()) s += c < 128 ? static_cast<char>(c) : '?';
      return s;
    }();
    KRO_FUZZ_CHECK(why.find("CryptProtectData") != std::string::npos);
    return 0;
  }
  // The writer fills in a missing profile and proxy settings with defaults
  // and keeps them: the record to compare is the one after writing.
  const std::string record = tskconfigtest::RecordText(first);
  TskConfig second;
  std::string why;
  KRO_FUZZ_CHECK(tskconfigtest::DecodeFile(second, SeqPtr<unsigned char>(written.data(), written.size()), &why));
  const std::string again = tskconfigtest::RecordText(second);
  if (again != record) {
    // The first line that differs, for whoever reads the finding.
    size_t at = 0;
    while (at < again.size() && at < record.size() && again[at] == record[at]) ++at;
    const size_t line = record.rfind('\n', at) == std::string::npos ? 0 : record.rfind('\n', at) + 1;
    std::fprintf(stderr, "written: %.200s\nreread:  %.200s\n", record.c_str() + line, again.c_str() + line);
  }
  KRO_FUZZ_CHECK(again == record);
  return 0;
}
