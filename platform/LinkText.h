// What a symbolic link's text may be to stay beneath a root, judged by its
// shape, the one rule every mount uses (a local folder, the platform layer
// that makes links beneath a root, a remote server's folder).
//
// The system resolves each name of a text in turn, and any name may be a
// link, now or later (a client can turn a name into a link after the text
// was made): "s/../../x" climbs from wherever "s" leads, not from "s" as
// written. So a text stays beneath only in this shape: ".." as its leading
// steps, no more of them than the folder holding the link lies below the
// root (counted as the folder resolves, not as its path is written), then
// names without any "..". "." and empty names (a doubled "/") stay where
// they are and may stand anywhere. A name below that is a link leads where
// its own text says, and that text is held to the same rule.
#pragma once

#include <cstdint>
#include <string_view>

namespace plat {

template <class CharT>
bool LinkTextStaysBeneath(std::basic_string_view<CharT> text, int64_t depth) {
  bool descended = false;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != CharT('/')) continue;
    const std::basic_string_view<CharT> name = text.substr(start, i - start);
    start = i + 1;
    if (name.empty() || (name.size() == 1 && name[0] == CharT('.'))) continue;
    if (name.size() == 2 && name[0] == CharT('.') && name[1] == CharT('.')) {
      if (descended || --depth < 0) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

// Whether an absolute text stays beneath the root at rootPath (the root's
// absolute path): the root's names first, as they stand, then the rest of
// the text by the rule above from the root itself (depth 0).
inline bool AbsoluteLinkTextStaysBeneath(std::string_view text, std::string_view rootPath) {
  if (text.empty() || text[0] != '/') return false;
  size_t at = 0;
  auto nextName = [](std::string_view path, size_t& i) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t begin = i;
    while (i < path.size() && path[i] != '/') ++i;
    return path.substr(begin, i - begin);
  };
  for (size_t r = 0;;) {
    const std::string_view want = nextName(rootPath, r);
    if (want.empty()) break;
    if (nextName(text, at) != want) return false;
  }
  return LinkTextStaysBeneath(text.substr(at), 0);
}

}  // namespace plat
