// Title templates of the terminal window: %name% references replaced by
// values, with the modifiers of the command shell's variable expansion.
//
//   %name%               the variable's value (names in any letter case)
//   %=UPPER:name%        the value in upper case (=LOWER: lower case)
//   %name:str1=str2%     every str1 replaced by str2, letter case ignored;
//                        *str1 replaces everything up to the end of the
//                        first str1
//   %name:~start,len%    a substring; negative numbers count from the end
//
// Two variables are built in and come before the map: date (YYYY-MM-DD)
// and time (HH:MM:SS.hh) of the local clock. A value may refer to other
// variables of the map; these are expanded in rounds, each name in one
// round only, so a variable never expands itself and expansion always
// ends. Unknown references stay as written; "%%" is not an escape.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/LocalTime.h"

// Keyed by the lower-case name.
using TitleVariableMap = std::map<std::u16string, std::u16string>;
// Where date and time come from.
using TitleClock = void (*)(LPSYSTEMTIME);

// Enters a variable; an existing one keeps its value.
void SetTitleVariable(TitleVariableMap& map, std::u16string_view name, std::u16string_view value);

std::u16string ExpandTitleTemplate(const TitleVariableMap& map, std::u16string_view text,
                                   TitleClock clock = &GetLocalTime);

// One reference (the text between the two "%"); false for an unknown name.
bool ExpandTitleVariable(const TitleVariableMap& map, std::u16string_view reference, std::u16string& value,
                         TitleClock clock = &GetLocalTime);

// "str1=str2", at least one character before the first "=".
bool ParseSubstitution(std::u16string_view modifier, std::u16string& str1, std::u16string& str2);
// "~start" or "~start,length", signed decimal up to 1,000,000,000; "-0"
// is refused.
bool ParseSubstring(std::u16string_view modifier, int64_t& start, bool& hasLength, int64_t& length);
void SubstituteText(std::u16string& value, std::u16string_view str1, std::u16string_view str2);
void Substring(std::u16string& value, int64_t start, bool hasLength, int64_t length);
