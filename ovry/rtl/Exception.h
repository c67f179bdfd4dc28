#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/Object.h"

namespace ovry {

// The root of the platform's exception family: a message and, optionally, the exception that was
// being handled when this one was raised (its inner exception). Everything the library raises
// derives from it; what threads and servers catch is the wider std::exception family.
class Exception : public std::exception, public TObject {
public:
  explicit Exception(std::string AMessage = {});

  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }

  // The exception that was being handled when this one was raised; null when none.
  std::exception_ptr InnerException() const { return FInnerException; }
  void SetInnerException(std::exception_ptr AInner) { FInnerException = std::move(AInner); }

private:
  std::string FMessage;
  std::exception_ptr FInnerException;
};

// Class reference over the exception family: creates or raises any descendant from a message.
using ExceptionClass = TClassRef<Exception, const std::string&>;

// An assertion in the library's own code failed (the library never aborts the process for it).
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

// Text could not be converted or formatted (a bad number, a format template that does not match
// its arguments).
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// An index outside a list, string list or collection.
class EListError : public Exception {
public:
  using Exception::Exception;
};

// A stream could not be read, written, opened or created.
class EStreamError : public Exception {
public:
  using Exception::Exception;
};

// A file stream could not open or create its file.
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// A thread could not be created, started or waited for.
class EThread : public Exception {
public:
  using Exception::Exception;
};

// Raises EAssertionFailed with AMessage when ACondition is false. A fixed text takes the first
// form, which makes no string unless the check fails (checks on every receive and send).
void Assert(bool ACondition, const char* AMessage = "Assertion failed");
void Assert(bool ACondition, const std::string& AMessage);
// The same with a message that is put together (AMakeMessage() gives it) only when the check
// fails: for checks on every connection, command or character.
template <class TMakeMessage>
  requires std::is_invocable_r_v<std::string, TMakeMessage&>
void Assert(bool ACondition, TMakeMessage&& AMakeMessage) {
  if (!ACondition) {
    throw EAssertionFailed(AMakeMessage());
  }
}

// The message of any exception: Exception::Message(), std::exception::what(), or a fixed text for
// anything else. Never throws.
std::string ExceptionMessage(const std::exception_ptr& AException) noexcept;

}  // namespace ovry
