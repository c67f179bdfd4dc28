#pragma once

#include <string>

namespace ovry::test {

// A fresh directory under the system's temporary directory (mkdtemp), removed with everything in
// it when the object goes away. Tests running in parallel each get their own.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // Path() + "/" + AName.
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }

private:
  std::string FPath;
};

}  // namespace ovry::test
