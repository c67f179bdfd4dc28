#include "ovry/rtl/ResourceString.h"

#include <memory>
#include <mutex>

#include "ovry/rtl/Exception.h"

namespace ovry {

namespace {

using TTable = std::map<std::string, std::string, std::less<>>;

// The table in force is an immutable snapshot; replacing it swaps the pointer under a short lock
// and readers keep whichever snapshot they picked up.
struct TTranslations {
  std::mutex Lock;
  std::shared_ptr<const TTable> Table;
};

TTranslations& Translations() {
  static TTranslations translations;
  return translations;
}

std::shared_ptr<const TTable> CurrentTable() {
  auto& translations = Translations();
  std::lock_guard guard(translations.Lock);
  return translations.Table;
}

}  // namespace

std::string LoadResString(const TResourceString& AEntry) {
  if (const auto table = CurrentTable()) {
    if (const auto it = table->find(AEntry.Id); it != table->end()) {
      return it->second;
    }
  }
  return std::string(AEntry.Text);
}

std::string LoadResFormat(const TResourceString& AEntry, std::initializer_list<TFormatArg> AArgs) {
  const std::string text = LoadResString(AEntry);
  try {
    return Format(text, AArgs);
  } catch (const EConvertError&) {
    if (text == AEntry.Text) {
      throw;
    }
    return Format(AEntry.Text, AArgs);
  }
}

void SetResourceStrings(TTable ATranslations) {
  auto table = ATranslations.empty() ? nullptr : std::make_shared<const TTable>(std::move(ATranslations));
  auto& translations = Translations();
  std::lock_guard guard(translations.Lock);
  translations.Table = std::move(table);
}

}  // namespace ovry
