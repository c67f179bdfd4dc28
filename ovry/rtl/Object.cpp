#include "ovry/rtl/Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ovry {

std::string UnqualifiedTypeName(const std::type_info& AType) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : AType.name();
  // Drop namespaces but keep template arguments intact: cut at the last "::" before any '<'.
  const auto templateStart = name.find('<');
  const auto cut = name.rfind("::", templateStart == std::string::npos ? std::string::npos : templateStart);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

std::string TObject::ClassName() const { return UnqualifiedTypeName(typeid(*this)); }

}  // namespace ovry
