#include "Datagrams.h"

#include <cstdio>
#include <iostream>
#include <iterator>

#include "Serve.h"

namespace ovry::tool {

std::string DatagramLine(const std::string& AIP, TOvIPVersion AIPVersion, uint16_t APort, const TOvBytes& AData) {
  std::string line = ListeningAddress(AIP, AIPVersion, APort) + " " + std::to_string(AData.size()) + ": ";
  for (const uint8_t byte : AData) {
    switch (byte) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      case '\\': line += "\\\\"; break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          line += static_cast<char>(byte);
        } else {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          line += escaped;
        }
    }
  }
  return line;
}

void PrintLine(const std::string& ALine) {
  static std::mutex lock;
  const std::lock_guard guard(lock);
  std::fwrite(ALine.data(), 1, ALine.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

TArgs SplitOptions(const TArgs& AArgs, const std::function<bool(const std::string&, const TOptionValue&)>& AOption) {
  TArgs positional;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    const TOptionValue value = [&]() -> const std::string& {
      if (i + 1 >= AArgs.size()) {
        throw TUsageError{arg + " needs a value"};
      }
      return AArgs[++i];
    };
    if (!AOption(arg, value)) {
      throw TUsageError{"unknown option '" + arg + "'"};
    }
  }
  return positional;
}

std::string ReadStandardInput() {
  std::cin >> std::noskipws;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace ovry::tool
