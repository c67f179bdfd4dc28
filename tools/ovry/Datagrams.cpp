/*
 * Formats received datagrams, prints whole lines and sorts options from positional arguments.
 */
#include "Datagrams.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>

#include "Escape.h"
#include "Serve.h"

namespace ovry::tool {

std::string DatagramLine(const std::string& AIP, TOvIPVersion AIPVersion, uint16_t APort, const TOvBytes& AData) {
  std::string line = ListeningAddress(AIP, AIPVersion, APort) + " " + std::to_string(AData.size()) + ": ";
  return line + Escaped(AData.data(), AData.size());
}

void PrintLine(const std::string& ALine) {
  // One lock for all callers, so a line, its break and the flush are not mixed with another
  // thread's.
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
    // Taking the value moves i on, so the loop does not see it again. An option that never asks
    // consumes nothing: with "--loop G", G stays positional, while "--ttl 4 G" leaves only G if
    // the callback takes the 4.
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
