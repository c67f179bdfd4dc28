#pragma once

#include <functional>
#include <string>
#include <typeinfo>

namespace ovry {

// The polymorphic root of every class that the library passes around as "an object" (a Sender,
// the Data of a thread or list item). It carries no state.
class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  // The unqualified name of the object's dynamic class ("TOvTCPClient").
  std::string ClassName() const;
};

// The plain event: "something happened to ASender".
using TNotifyEvent = std::function<void(TObject* ASender)>;

// The unqualified, demangled name of a C++ type_info ("ovry::TOvBuffer" gives "TOvBuffer").
std::string UnqualifiedTypeName(const std::type_info& AType);

}  // namespace ovry
