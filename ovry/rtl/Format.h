#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace ovry {

// One argument of Format: an integer, an unsigned integer, a floating-point value or a string.
class TFormatArg {
public:
  template <std::signed_integral T>
  TFormatArg(T AValue) : FValue(static_cast<int64_t>(AValue)) {}  // NOLINT: implicit by design
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  TFormatArg(T AValue) : FValue(static_cast<uint64_t>(AValue)) {}  // NOLINT
  TFormatArg(double AValue) : FValue(AValue) {}                      // NOLINT
  TFormatArg(std::string_view AValue) : FValue(std::string(AValue)) {}  // NOLINT
  TFormatArg(const std::string& AValue) : FValue(AValue) {}          // NOLINT
  TFormatArg(const char* AValue) : FValue(std::string(AValue ? AValue : "")) {}  // NOLINT

  const std::variant<int64_t, uint64_t, double, std::string>& Value() const { return FValue; }

private:
  std::variant<int64_t, uint64_t, double, std::string> FValue;
};

// Fills a template with arguments, checking every specifier against its argument.
// Specifiers: %s (string), %d (integer), %u (unsigned), %x / %X (integer in hex), %f (number,
// default 2 decimals), %% (a percent sign); each may carry an argument index "%1:s", a '-' (left
// justify), a width and a ".precision". Arguments are taken in order unless an index is given.
// Throws EConvertError when a specifier is malformed, names a missing argument or does not fit its
// argument's type, and when an argument is left unused. The template is only ever a trusted text
// (the message table): text from a peer goes in as an argument, never as the template.
std::string Format(std::string_view ATemplate, std::initializer_list<TFormatArg> AArgs);

}  // namespace ovry
