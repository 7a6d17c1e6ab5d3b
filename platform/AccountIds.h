// User and group ids and their names, as `ls -l` shows them: the name the
// account database gives an id, or the id in decimal when it gives none.
// Answers are kept per thread (a few recent ones), as listings ask for the
// same few owners over and over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

std::u16string UserNameOfId(uint32_t uid);
std::u16string GroupNameOfId(uint32_t gid);

// The id of such a name: the account database's, else that of a name made
// of decimal digits alone (up to 2^32-2); false for any other name.
bool UserIdOfName(std::u16string_view name, uint32_t* uid);
bool GroupIdOfName(std::u16string_view name, uint32_t* gid);

}  // namespace plat
