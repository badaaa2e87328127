// A stand-in installer for the hand-over tests: records where it runs from and in which session,
// into the file that CORVEL_TEST_MARKER names, then ends. The record appears whole (written
// beside the marker, then renamed), so a test that sees the file can read it at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main() {
  const char* marker = std::getenv("CORVEL_TEST_MARKER");
  if (marker == nullptr) return 2;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string part = std::string(marker) + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << "sid=" << ::getsid(0) << "\n";
    out << "exe=" << self.string();  // last: the path may hold any character but NUL
  }
  return std::rename(part.c_str(), marker) == 0 ? 0 : 1;
}
