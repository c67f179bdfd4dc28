// Runs a fuzz target over the files it is given (files, or folders of files, in name order), as a
// plain program: how the seed corpora, and the inputs that once found a fault, run in the normal
// test run without libFuzzer. Exits 0 when every input went through; a fault crashes it (and the
// sanitizers of the build report it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize);

namespace {

// False when APath does not exist.
bool Collect(const std::filesystem::path& APath, std::vector<std::filesystem::path>& VFiles) {
  if (!std::filesystem::exists(APath)) {
    return false;
  }
  if (std::filesystem::is_directory(APath)) {
    for (const auto& entry : std::filesystem::directory_iterator(APath)) {
      if (entry.is_regular_file()) {
        VFiles.push_back(entry.path());
      }
    }
  } else {
    VFiles.push_back(APath);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!Collect(argv[i], files)) {
      std::fprintf(stderr, "%s does not exist (the seeds of fuzz/<Name>Fuzz.cpp belong in fuzz/corpus/<Name>/)\n", argv[i]);
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs given\n");
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", file.filename().c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
