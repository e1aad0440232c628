// Runs a fuzz target over files instead of under libFuzzer: each argument is a file, or a
// directory whose files are all fed, one input per file. The test build links every target with
// this, so the targets keep compiling with the code they drive, and the committed seeds run under
// the sanitizers in the test suite, not only in `make fuzz`. A target signals a fault by aborting;
// no input at all is a failure too, so a moved corpus cannot pass by feeding nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool feed(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  // A heap block of exactly the input's size, read into once, so a target that reads one byte too
  // far meets the sanitizer's redzone.
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    std::fprintf(stderr, "cannot size %s\n", file.c_str());
    return false;
  }
  std::vector<uint8_t> input(size);
  if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(size))) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t fed = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (!e.is_regular_file()) continue;
        if (!feed(e.path())) return 1;
        fed++;
      }
    } else {
      if (!feed(arg)) return 1;
      fed++;
    }
  }
  std::printf("%zu inputs run\n", fed);
  return fed > 0 ? 0 : 1;
}
