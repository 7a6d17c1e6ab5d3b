// Fuzzes the reader of kro-host's settings file: the input is the file's
// text.
//
// Checks: a text that reads gives a tree that, written out again one
// setting a line and indented by depth, reads back as the same tree, and
// the tree as the message carries it encodes and decodes to the same
// bytes; a text that does not read says which line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/quanta/QtNameValueTree.h"
#include "fuzz/MessageFuzzSupport.h"
#include "tools/kro-host/HostSettings.h"

namespace {

using kro_host::SettingNode;

bool Same(const SettingNode& a, const SettingNode& b) {
  if (a.name != b.name || a.hasValue != b.hasValue || a.value != b.value || a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!Same(a.children[i], b.children[i])) return false;
  return true;
}

void Write(const SettingNode& node, size_t depth, std::string& out) {
  for (const SettingNode& c : node.children) {
    out.append(depth, ' ');
    out += c.name;
    if (c.hasValue) out += " = " + c.value;
    out += '\n';
    Write(c, depth + 1, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SettingNode root;
  std::string error;
  if (!kro_host::ParseSettingsText(text, root, error)) {
    KRO_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    return 0;
  }
  std::string written;
  Write(root, 0, written);
  SettingNode again;
  KRO_FUZZ_CHECK(kro_host::ParseSettingsText(written, again, error));
  KRO_FUZZ_CHECK(Same(root, again));

  RefPtr<QtNameValueTree> tree = kro_host::ToNameValueTree(root);
  const std::vector<unsigned char> bytes = FuzzEncode(tree.GetRef());
  RefPtr<QtNameValueTree> decoded(new QtNameValueTree);
  StaticDecodeContext in(bytes.data(), bytes.size());
  const CodecResult r = decoded->Decode(in);
  KRO_FUZZ_CHECK(r.ok && r.size == bytes.size());
  FuzzCheckSameMessage(tree.GetRef(), decoded.GetRef());
  return 0;
}
