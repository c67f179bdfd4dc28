#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ovry/rtl/Format.h"

namespace ovry {

// A named, translatable message text. Entries are compile-time constants; their text is looked up
// at the moment it is used, so a translation installed at run time takes effect everywhere.
struct TResourceString {
  std::string_view Id;    // "RSNotConnected"
  std::string_view Text;  // the built-in text
};

// The text in force for AEntry: its translation when one is installed, else its built-in text.
std::string LoadResString(const TResourceString& AEntry);

// LoadResString filled with arguments (see Format). A translation whose specifiers do not fit the
// arguments falls back to the built-in text, so a bad translation never hides the real error.
std::string LoadResFormat(const TResourceString& AEntry, std::initializer_list<TFormatArg> AArgs);

// Replaces the whole translation table (identifier to text). Safe while other threads read texts:
// readers see either the old table or the new one, never a mix. An empty map restores every
// built-in text.
void SetResourceStrings(std::map<std::string, std::string, std::less<>> ATranslations);

}  // namespace ovry
