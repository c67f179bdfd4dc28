// Where the tool tests find the ovry program itself, for the tests that run it as a process.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ovry::tool {

// The ovry program next to this test program in the build tree (tools/ovry/ovry); empty when it
// is not built.
inline std::string OvryProgram() {
  char path[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return {};
  }
  const std::filesystem::path program =
      std::filesystem::path(std::string(path, static_cast<size_t>(length))).parent_path().parent_path() / "tools" /
      "ovry" / "ovry";
  return std::filesystem::exists(program) ? program.string() : std::string();
}

}  // namespace ovry::tool
