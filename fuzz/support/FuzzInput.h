// Helpers shared by the fuzz targets: reading choices off the front of an input, and cutting
// the rest into receives of a scripted transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ovry/platform/OvTextEncoding.h"
#include "tests/support/ScriptedIOHandler.h"

namespace ovry::fuzz {

// An input read from the front: choices first, then the payload (Rest). Reads past the end give
// zeros and empty strings, so every input is a valid one.
class TFuzzInput {
public:
  TFuzzInput(const uint8_t* AData, size_t ASize) : FData(reinterpret_cast<const char*>(AData), ASize) {}

  bool Empty() const { return FData.empty(); }
  uint8_t Byte() {
    if (FData.empty()) {
      return 0;
    }
    const auto value = static_cast<uint8_t>(FData.front());
    FData.remove_prefix(1);
    return value;
  }
  bool Bool() { return (Byte() & 1) != 0; }
  // A value in 0..ACount-1 (ACount > 0).
  uint32_t Pick(uint32_t ACount) { return Byte() % ACount; }
  // Up to ALength bytes.
  std::string Take(size_t ALength) {
    const std::string_view part = FData.substr(0, ALength);
    FData.remove_prefix(part.size());
    return std::string(part);
  }
  // The bytes up to the next ASeparator (which is dropped), or all that is left.
  std::string Until(char ASeparator) {
    const size_t end = FData.find(ASeparator);
    const std::string_view part = FData.substr(0, end);
    FData.remove_prefix(end == std::string_view::npos ? FData.size() : end + 1);
    return std::string(part);
  }
  std::string Rest() {
    std::string rest(FData);
    FData = {};
    return rest;
  }

private:
  std::string_view FData;
};

// An encoding chosen by AChoice: 1 ASCII, 2 8-bit, 3 UTF-8, 4 UTF-16LE; any other value gives null,
// the library default.
inline std::shared_ptr<IOvTextEncoding> EncodingOf(uint32_t AChoice) {
  switch (AChoice) {
    case 1: return OvryTextEncoding_ASCII();
    case 2: return OvryTextEncoding_8Bit();
    case 3: return OvryTextEncoding_UTF8();
    case 4: return OvryTextEncoding_UTF16LE();
    default: return nullptr;
  }
}

// Scripts APayload on AHandler as receives whose sizes (1 to 64 bytes) follow from ASeed, so that
// terminators, multi-byte characters and length prefixes fall across receive boundaries; a seed
// of 0 delivers the payload in one step. The script ends with a close, so no read can wait.
inline void ScriptChunks(test::TScriptedIOHandler& AHandler, std::string_view APayload, uint8_t ASeed) {
  uint32_t state = ASeed;
  while (!APayload.empty()) {
    size_t size = APayload.size();
    if (ASeed != 0) {
      state = state * 1103515245u + 12345u;
      size = 1 + (state >> 16) % 64;
    }
    const std::string_view chunk = APayload.substr(0, size);
    AHandler.AddData(chunk);
    APayload.remove_prefix(chunk.size());
  }
  AHandler.AddClose();
}

}  // namespace ovry::fuzz
