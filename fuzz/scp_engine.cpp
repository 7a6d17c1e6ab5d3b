// Fuzzes the remote-copy engine over a small file system in memory, as a
// client drives it: the command line, how the client's bytes are cut into
// reads, and the bytes themselves (records, acknowledgements, file data).
//
// Input: one byte choosing the command (below 0x80: one of kCommands; else
// the low seven bits give the length of a command text that follows, read
// as Latin-1), one byte for the cut (0: all at once, else reads of that many
// bytes), one byte of file-system anomalies (bit 0: reads answer no bytes,
// bit 1: reads answer more than asked, bit 2: writes fail), then the
// client's bytes.
//
// Checks: receiving creates or changes nothing but the target the command
// names and what lies beneath it (every changing operation is checked, and
// the rest of the file system is compared with its state before the run),
// sending changes nothing at all, every file-system handle is closed before
// the next opens, and nothing crashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "server/KroScpEngine.h"

namespace {

using W = SeqPtr<WCHAR>;

struct Node {
  bool dir = false;
  std::string data;
  uint64_t size = 0;  // may exceed data.size() after FSetSize
  uint64_t mtime = 0;
  uint64_t atime = 0;
  bool operator==(const Node&) const = default;
};

const char* const kCommands[] = {
    "scp -t /up",           "scp -r -t /up",        "scp -p -t /up",       "scp -r -p -d -t /up",
    "scp -t /up/f",         "scp -t /up/new",       "scp -r -t /up/sub",   "scp -r -t /up/new",
    "scp -d -t /up/f",      "scp -r -p -t /up/sub", "scp -f /src/a",       "scp -r -f /src",
    "scp -p -f /src/a /src/b", "scp -r -p -f /src/*", "scp -f /src/?",     "scp -r -f /up",
};

std::u16string Wide(const char* s, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(s[i]));
  return out;
}

class MemoryScp : public AbstrScpServer {
 public:
  MemoryScp() {
    Dir(u"/");
    Dir(u"/out");
    File(u"/out/keep", "kept");
    Dir(u"/up");
    File(u"/up/f", "old data");
    Dir(u"/up/sub");
    File(u"/up/sub/g", "g");
    Dir(u"/src");
    File(u"/src/a", "alpha");
    File(u"/src/b", std::string(70000, 'b'));
    Dir(u"/src/d");
    File(u"/src/d/c", "");
  }

  // After ParseCommand: the target that receiving may touch.
  void Armed() {
    if (!m_sourceMode) target = std::u16string(m_files.front()->AsSeq().data(), m_files.front()->AsSeq().size());
  }

  std::map<std::u16string, Node> fs;
  // The client's bytes, handed out in reads of `cut` bytes (0: all at once).
  std::string input;
  size_t cut = 0;
  size_t inputAt = 0;
  bool emptyReads = false;
  bool longReads = false;
  bool failWrites = false;

 protected:
  void Dir(const std::u16string& p) { fs[p] = Node{true, "", 0, 1, 2}; }
  void File(const std::u16string& p, const std::string& d) { fs[p] = Node{false, d, d.size(), 3, 4}; }

  static std::u16string Parent(const std::u16string& p) {
    const size_t cut = p.find_last_of(u'/');
    if (cut == std::u16string::npos) return u"";
    return cut == 0 ? u"/" : p.substr(0, cut);
  }
  bool ParentIsDir(const std::u16string& p) {
    auto it = fs.find(Parent(p));
    return it != fs.end() && it->second.dir;
  }

  // A change to p: only while receiving, and only to the target or beneath
  // it by plain entry names.
  void MayChange(const std::u16string& p) const {
    KRO_FUZZ_CHECK(!m_sourceMode);
    KRO_FUZZ_CHECK(!target.empty());
    if (p == target) return;
    std::u16string prefix = target;
    if (prefix.back() != u'/') prefix.push_back(u'/');
    KRO_FUZZ_CHECK(p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0);
    size_t from = prefix.size();
    for (;;) {
      const size_t end = p.find(u'/', from);
      const std::u16string name = p.substr(from, end == std::u16string::npos ? std::u16string::npos : end - from);
      KRO_FUZZ_CHECK(!name.empty() && name != u"." && name != u"..");
      // "\" and runs of dots are characters of a name here; U+0000 ends one.
      KRO_FUZZ_CHECK(name.find(u'\0') == std::u16string::npos);
      if (end == std::u16string::npos) break;
      from = end + 1;
    }
  }

  KroStatResult Stat(W path, uint32_t, bool) override {
    KroStatResult r;
    auto it = fs.find(std::u16string(path.data(), path.size()));
    if (it == fs.end()) {
      r.status = 2;
      return r;
    }
    r.validAttrFlags = 0x29;
    r.type = it->second.dir ? 2 : 1;
    r.size = it->second.size;
    r.modifyTime = it->second.mtime;
    r.accessTime = it->second.atime;
    return r;
  }
  KroStatResult FStat(uint32_t flags, bool internal) override {
    KRO_FUZZ_CHECK(m_open);
    return Stat(W(m_handle.data(), m_handle.size()), flags, internal);
  }
  KroResult SetStat(W path, const KroSetAttrs& attrs, bool) override {
    const std::u16string p(path.data(), path.size());
    KroResult r;
    auto it = fs.find(p);
    if (it == fs.end()) {
      r.status = 2;
      return r;
    }
    MayChange(p);
    if (attrs.haveTimes) {
      it->second.mtime = attrs.modifyTime;
      it->second.atime = attrs.accessTime;
    }
    return r;
  }
  KroResult FSetStat(const KroSetAttrs& attrs, bool internal) override {
    KRO_FUZZ_CHECK(m_open);
    return SetStat(W(m_handle.data(), m_handle.size()), attrs, internal);
  }
  KroResult FSetSize(uint64_t size, bool) override {
    KRO_FUZZ_CHECK(m_open);
    MayChange(m_handle);
    Node& n = fs[m_handle];
    if (size < n.data.size()) n.data.resize(size);
    n.size = size;
    return KroResult();
  }
  KroResult Open(W path, uint32_t access, uint32_t flags, uint32_t, bool) override {
    KRO_FUZZ_CHECK(!m_open);
    const std::u16string p(path.data(), path.size());
    KroResult r;
    auto it = fs.find(p);
    if ((flags & 0xF) == 3 || (access & 0x102)) {
      MayChange(p);
      if (!ParentIsDir(p) || (it != fs.end() && it->second.dir)) {
        r.status = 4;
        return r;
      }
      if (it == fs.end()) fs[p] = Node{};
    } else if (it == fs.end() || it->second.dir) {
      r.status = it == fs.end() ? 2 : 4;
      return r;
    }
    m_open = true;
    m_handle = p;
    return r;
  }
  KroResult OpenDir(W path, bool) override {
    KRO_FUZZ_CHECK(!m_open);
    const std::u16string p(path.data(), path.size());
    KroResult r;
    auto it = fs.find(p);
    if (it == fs.end() || !it->second.dir) {
      r.status = 2;
      return r;
    }
    m_listing = {u".", u".."};
    const std::u16string prefix = p == u"/" ? p : p + u"/";
    for (const auto& [k, v] : fs)
      if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0 &&
          k.find(u'/', prefix.size()) == std::u16string::npos)
        m_listing.push_back(k.substr(prefix.size()));
    m_open = true;
    m_handle = p;
    return r;
  }
  KroResult Close(bool) override {
    KRO_FUZZ_CHECK(m_open);
    m_open = false;
    return KroResult();
  }
  KroResult MkDir(W path, uint32_t, bool) override {
    const std::u16string p(path.data(), path.size());
    MayChange(p);
    KroResult r;
    if (fs.count(p))
      r.status = 11;
    else if (!ParentIsDir(p))
      r.status = 3;
    else
      Dir(p);
    return r;
  }
  KroReadDirResult ReadDir(bool) override {
    KRO_FUZZ_CHECK(m_open);
    KroReadDirResult r;
    if (m_listing.empty()) {
      r.status = 1;
      return r;
    }
    for (const std::u16string& n : m_listing)
      r.names.push_back(RefPtrConst<QtStr>(new QtStr(W(n.data(), n.size()))));
    m_listing.clear();
    return r;
  }
  KroReadResult Read(uint64_t offset, uint32_t length, bool) override {
    KRO_FUZZ_CHECK(m_open);
    const Node& f = fs[m_handle];
    KroReadResult r;
    if (emptyReads) {
      r.data = RefPtrConst<QtBytes>(new QtBytes);
      return r;
    }
    if (offset >= f.data.size()) {
      r.status = 1;
      return r;
    }
    std::string part = f.data.substr(offset, length);
    if (longReads) part += "XXXXXXXX";
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().assign(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    r.data = RefPtrConst<QtBytes>(b.Get());
    return r;
  }
  KroResult Write(uint64_t offset, const RefPtr<QtBytes>& data, bool) override {
    KRO_FUZZ_CHECK(m_open);
    MayChange(m_handle);
    KroResult r;
    if (failWrites) {
      r.status = 14;
      return r;
    }
    Node& f = fs[m_handle];
    const SeqPtr<unsigned char> d = data->GetData();
    // Data arrives in order: a write never starts behind what is there.
    KRO_FUZZ_CHECK(offset <= f.data.size());
    if (f.data.size() < offset + d.size()) f.data.resize(offset + d.size());
    f.data.replace(offset, d.size(), reinterpret_cast<const char*>(d.data()), d.size());
    if (f.size < f.data.size()) f.size = f.data.size();
    return r;
  }
  RefPtr<QtBytes> ReadInput() override {
    if (inputAt >= input.size()) return RefPtr<QtBytes>();
    const size_t n = cut ? std::min(cut, input.size() - inputAt) : input.size() - inputAt;
    RefPtr<QtBytes> b(new QtBytes);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(input.data()) + inputAt;
    b->GetWritable().assign(p, n);
    inputAt += n;
    return b;
  }
  void WriteOutput(const RefPtr<QtBytes>&) override {}
  void SetExitCode(uint32_t, bool) override {}
  uint32_t GetMaxDirDepth() override { return 6; }

 private:
  std::u16string target;
  bool m_open = false;
  std::u16string m_handle;
  std::deque<std::u16string> m_listing;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  MemoryScp scp;
  size_t at = 1;
  std::u16string command;
  if (data[0] < 0x80) {
    const char* c = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
    command = Wide(c, std::char_traits<char>::length(c));
  } else {
    const size_t n = data[0] & 0x7F;
    if (size < 3 + n) return 0;
    command = Wide(reinterpret_cast<const char*>(data + 1), n);
    at += n;
  }
  scp.cut = data[at++];
  const uint8_t anomalies = data[at++];
  scp.emptyReads = anomalies & 1;
  scp.longReads = anomalies & 2;
  scp.failWrites = anomalies & 4;
  scp.input.assign(reinterpret_cast<const char*>(data + at), size - at);

  const std::map<std::u16string, Node> before = scp.fs;
  if (!scp.ParseCommand(W(command.data(), command.size()))) return 0;
  scp.Armed();
  scp.Run();

  // Outside the target nothing changed.
  const SeqPtr<WCHAR> named = scp.m_files.front()->AsSeq();
  const std::u16string t(named.data(), named.size());
  for (const auto& [path, node] : before) {
    if (!scp.m_sourceMode) {
      if (path == t || (path.size() > t.size() && path.compare(0, t.size(), t) == 0 &&
                        (t.back() == u'/' || path[t.size()] == u'/')))
        continue;
    }
    auto it = scp.fs.find(path);
    KRO_FUZZ_CHECK(it != scp.fs.end() && it->second == node);
  }
  return 0;
}
