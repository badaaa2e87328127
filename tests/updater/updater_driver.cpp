// Runs one updater operation in a process of its own, the way the agent would, for tests that
// need their own environment (TMPDIR, SSL_CERT_FILE, APPDATA) or must see the process end.
//
//   updater_driver handover <path>
//       hand_over_to_installer; on success ends with exit code 0 at once, as the agent does; on
//       failure prints "refused: <error>" and returns 3 (it kept running after the refusal).
//   updater_driver download <url> <folder>
//       download_update_into; prints "ok <path>" or "error <text>", then "grew_kb <n>": how much
//       the peak resident memory grew during the download.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process_exit.hpp"
#include "updater/update_commands.hpp"

namespace {

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "handover") == 0) {
    auto handed = corvel::hand_over_to_installer(argv[2]);
    if (handed) corvel::platform::exit_process(0);
    std::printf("refused: %s\n", handed.error().c_str());
    return 3;
  }
  if (argc == 4 && std::strcmp(argv[1], "download") == 0) {
    long before = peak_rss_kb();
    auto saved = corvel::download_update_into(argv[2], argv[3]);
    long after = peak_rss_kb();
    if (saved) {
      std::printf("ok %s\n", saved->c_str());
    } else {
      std::printf("error %s\n", saved.error().c_str());
    }
    std::printf("grew_kb %ld\n", after - before);
    return 0;
  }
  std::fprintf(stderr, "usage: updater_driver handover <path> | download <url> <folder>\n");
  return 2;
}
