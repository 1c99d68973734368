// Runs a fuzz target over files, without libFuzzer: every file in the folders
// (or the files) named on the command line is one input. The normal build
// replays each target's committed corpus this way, so the targets and the
// inputs that once broke something keep being checked.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "fuzz_check.h"

namespace {

constexpr std::uintmax_t kMaxInput = 1 << 20;  // libFuzzer's own default limit

int Replay(const std::filesystem::path& file) {
  if (std::filesystem::file_size(file) > kMaxInput) {
    std::cerr << file << ": larger than " << kMaxInput << " bytes\n";
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << file << ": cannot open\n";
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (!entry.is_regular_file()) continue;
        failures += Replay(entry.path());
        ++inputs;
      }
    } else {
      failures += Replay(path);
      ++inputs;
    }
  }
  std::cout << "replayed " << inputs << " inputs\n";
  // A corpus that went missing must not pass as replayed.
  return inputs == 0 || failures != 0 ? 1 : 0;
}
