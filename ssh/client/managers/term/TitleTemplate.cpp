/*
 * Builds a window title by scanning a template for text between two percent signs and putting a
 * value in its place. The scan hands each reference to the variable expander, which strips a
 * letter case prefix and a trailing modifier, takes the value from the clock or the map, expands
 * references nested in a map value, then applies letter case and modifier in that order. A failed
 * lookup makes the scan write the reference back. Nothing is kept between calls, but the map's
 * keys must be lower case, because names are lowered before the lookup.
 */
#include "ssh/client/managers/term/TitleTemplate.h"

#include <set>

#include "platform/CharCase.h"

namespace {

// CharLowerW converts in place, so the result is as long as the input. SubstituteText depends on
// this: it uses positions found in a lowered copy to edit the original.
std::u16string Lower(std::u16string_view text) {
  std::u16string s(text);
  CharLowerW(s.data());
  return s;
}

bool StartsWithAsciiNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    WCHAR a = text[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<WCHAR>(a + 0x20);
    if (b >= u'A' && b <= u'Z') b = static_cast<WCHAR>(b + 0x20);
    if (a != b) return false;
  }
  return true;
}

// The width is a minimum: 7 with two digits gives 07, while 123 keeps all three.
void AppendDigits(std::u16string& out, unsigned value, int digits) {
  std::u16string d;
  for (int i = 0; i < digits || value; ++i) {
    d.insert(d.begin(), static_cast<WCHAR>(u'0' + value % 10));
    value /= 10;
  }
  out += d;
}

// A signed decimal of at most 1,000,000,000 at pos; pos moves past it.
bool ParseNumber(std::u16string_view text, size_t& pos, int64_t& value) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) negative = text[pos++] == u'-';
  const size_t first = pos;
  int64_t v = 0;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    v = v * 10 + (text[pos++] - u'0');
    // Testing after each digit keeps v at or below 10,000,000,009, so int64_t cannot overflow
    // however long the digit string is.
    if (v > 1000000000) return false;
  }
  if (pos == first || (negative && v == 0)) return false;
  value = negative ? -v : v;
  return true;
}

// Nested references in a value, by rounds (see the header).
void ExpandNested(const TitleVariableMap& map, const std::u16string& name, std::u16string& value) {
  // Starting with the variable's own name stops cycles: with a = %b% and b = %a%, expanding a
  // gives %a% after the first round, and the second round skips it.
  std::set<std::u16string> visited{name};
  for (;;) {
    std::set<std::u16string> round;
    size_t i = 0;
    for (;;) {
      const size_t open = value.find(u'%', i);
      if (open == std::u16string::npos) break;
      const size_t close = value.find(u'%', open + 1);
      if (close == std::u16string::npos) break;
      if (close == open + 1) {
        i = close;
        continue;
      }
      const std::u16string inner = Lower(std::u16string_view(value).substr(open + 1, close - open - 1));
      // The whole text between the signs is the key and only the map is asked, so modifiers and
      // the built-in date and time have no effect inside a value.
      const auto it = map.find(inner);
      if (it == map.end()) {
        i = close;
      } else if (visited.count(inner)) {
        i = close + 1;
      } else {
        value.replace(open, close - open + 1, it->second);
        round.insert(inner);
        // Inserted text is not scanned until the next round. The name joins visited after the
        // scan, so a second %b% in the same round is still replaced.
        i = open + it->second.size();
      }
    }
    if (round.empty()) return;
    visited.insert(round.begin(), round.end());
  }
}

}  // namespace

void SetTitleVariable(TitleVariableMap& map, std::u16string_view name, std::u16string_view value) {
  map.emplace(Lower(name), std::u16string(value));
}

bool ParseSubstitution(std::u16string_view modifier, std::u16string& str1, std::u16string& str2) {
  const size_t eq = modifier.find(u'=');
  if (eq == std::u16string_view::npos || eq == 0) return false;
  str1 = modifier.substr(0, eq);
  str2 = modifier.substr(eq + 1);
  return true;
}

bool ParseSubstring(std::u16string_view modifier, int64_t& start, bool& hasLength, int64_t& length) {
  if (modifier.size() < 2 || modifier[0] != u'~') return false;
  size_t pos = 1;
  if (!ParseNumber(modifier, pos, start)) return false;
  hasLength = false;
  if (pos == modifier.size()) return true;
  if (modifier[pos] != u',') return false;
  ++pos;
  if (!ParseNumber(modifier, pos, length) || pos != modifier.size()) return false;
  hasLength = true;
  return true;
}

void SubstituteText(std::u16string& value, std::u16string_view str1, std::u16string_view str2) {
  const std::u16string key = Lower(str1);
  std::u16string copy = Lower(value);
  if (!key.empty() && key[0] == u'*') {
    const std::u16string rest = key.substr(1);
    if (rest.empty()) return;
    const size_t at = copy.find(rest);
    if (at == std::u16string::npos) return;
    value.replace(0, at + rest.size(), str2);
    return;
  }
  if (key.empty()) return;
  for (size_t pos = 0;;) {
    const size_t at = copy.find(key, pos);
    if (at == std::u16string::npos) return;
    value.replace(at, key.size(), str2);
    // The copy gets the same edit to keep its positions in step with value. Moving past str2 ends
    // the loop even if str2 contains str1: aAb with a=aa becomes aaaab.
    copy.replace(at, key.size(), str2);
    pos = at + str2.size();
  }
}

void Substring(std::u16string& value, int64_t start, bool hasLength, int64_t length) {
  const int64_t l = static_cast<int64_t>(value.size());
  // Both ends are clamped, so no range can fail. For hello, ~1,-1 gives offset 1, left 4 and count
  // 3, hence ell; ~-9 starts at 0 and ~9 yields an empty value.
  const int64_t offset = start >= 0 ? std::min(start, l) : l - std::min(-start, l);
  const int64_t left = l - offset;
  int64_t count = left;
  if (hasLength) count = length >= 0 ? std::min(length, left) : left - std::min(-length, left);
  value = value.substr(static_cast<size_t>(offset), static_cast<size_t>(count));
}

bool ExpandTitleVariable(const TitleVariableMap& map, std::u16string_view reference, std::u16string& value,
                         TitleClock clock) {
  enum { kKeep, kUpper, kLower } letterCase = kKeep;
  std::u16string_view rest = reference;
  if (rest.size() > 7) {
    if (StartsWithAsciiNoCase(rest, u"=UPPER:")) {
      letterCase = kUpper;
      rest.remove_prefix(7);
    } else if (StartsWithAsciiNoCase(rest, u"=LOWER:")) {
      letterCase = kLower;
      rest.remove_prefix(7);
    }
  }

  enum { kNone, kSubstitute, kSubstring } modifier = kNone;
  std::u16string str1, str2;
  int64_t start = 0, length = 0;
  bool hasLength = false;
  std::u16string_view name = rest;
  const size_t colon = rest.find(u':');
  if (colon != std::u16string_view::npos && colon != 0 && colon + 1 < rest.size()) {
    const std::u16string_view m = rest.substr(colon + 1);
    // Substitution is tried first, so ~1=2 replaces the text ~1 and is no substring.
    if (ParseSubstitution(m, str1, str2)) modifier = kSubstitute;
    else if (ParseSubstring(m, start, hasLength, length)) modifier = kSubstring;
    // If neither form parses, the colon stays in the name: %a:b% looks up a variable called a:b.
    if (modifier != kNone) name = rest.substr(0, colon);
  }
  const std::u16string key = Lower(name);

  if (key == u"date" || key == u"time") {
    SYSTEMTIME now{};
    clock(&now);
    value.clear();
    if (key == u"date") {
      AppendDigits(value, now.wYear, 4);
      value += u'-';
      AppendDigits(value, now.wMonth, 2);
      value += u'-';
      AppendDigits(value, now.wDay, 2);
    } else {
      AppendDigits(value, now.wHour, 2);
      value += u':';
      AppendDigits(value, now.wMinute, 2);
      value += u':';
      AppendDigits(value, now.wSecond, 2);
      value += u'.';
      AppendDigits(value, now.wMilliseconds / 10u, 2);
    }
  } else {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    ExpandNested(map, key, value);
  }

  // Letter case comes before the modifier, so str2 keeps its own case: axb with =UPPER: and x=y
  // gives AyB.
  if (letterCase == kUpper) CharUpperW(value.data());
  if (letterCase == kLower) CharLowerW(value.data());
  if (modifier == kSubstitute) SubstituteText(value, str1, str2);
  if (modifier == kSubstring) Substring(value, start, hasLength, length);
  return true;
}

std::u16string ExpandTitleTemplate(const TitleVariableMap& map, std::u16string_view text, TitleClock clock) {
  std::u16string out;
  size_t i = 0;
  for (;;) {
    const size_t open = text.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    out.append(text.substr(i, open - i));
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      i = open;
      break;
    }
    // The second sign is looked at again as a possible opening one: 100%% stays 100%%, and %%b%
    // gives a percent sign and the value of b.
    if (close == open + 1) {
      out += u'%';
      i = close;
      continue;
    }
    const std::u16string_view reference = text.substr(open + 1, close - open - 1);
    std::u16string value;
    if (ExpandTitleVariable(map, reference, value, clock)) {
      out += value;
      i = close + 1;
    } else {
      out += u'%';
      out.append(reference);
      // The closing sign is not consumed, since it may open the next reference: with x unknown,
      // %x%b% still expands %b%.
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}
