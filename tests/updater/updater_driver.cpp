// Runs updater operations in a process of their own, the way the agent would, for tests that need
// their own environment (TMPDIR, SSL_CERT_FILE, APPDATA) or must see the process end.
//
//   updater_driver install <url> [<temporary folder for the hand-over>]
//       download_update, prints "downloaded <path>", then hand_over_to_installer on that path (with
//       TMPDIR set to the folder given, where one is). On success prints "ok" and ends with exit
//       code 0 at once, as the agent does; on failure prints "refused: <error>" and returns 3 (it
//       kept running after the refusal). A failed download prints "download error: <error>" and
//       returns 4.
//   updater_driver install-twice <url>
//       The same, with two hand-overs of the download started at once on two threads; prints one
//       line per hand-over ("ok" or "refused: <error>", sorted), then ends as above.
//   updater_driver handover <path>
//       hand_over_to_installer on a path that no download of this process made; ends as above.
//   updater_driver download <url> <folder>
//       download_update_into; prints "ok <path>" or "error <text>", then "grew_kb <n>": how much
//       the peak resident memory grew during the download.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_exit.hpp"
#include "updater/update_commands.hpp"

namespace {

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string outcome_line(const corvel::Status& handed) {
  return handed ? "ok" : "refused: " + handed.error();
}

int end_as_the_agent(const std::vector<std::string>& lines) {
  bool any_ok = false;
  for (const auto& line : lines) {
    std::printf("%s\n", line.c_str());
    any_ok = any_ok || line == "ok";
  }
  if (any_ok) corvel::platform::exit_process(0);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if ((argc == 3 && mode == "install-twice") || ((argc == 3 || argc == 4) && mode == "install")) {
    auto downloaded = corvel::download_update(argv[2]);
    if (!downloaded) {
      std::printf("download error: %s\n", downloaded.error().c_str());
      return 4;
    }
    std::printf("downloaded %s\n", downloaded->c_str());
    if (argc == 4) ::setenv("TMPDIR", argv[3], 1);
    if (mode == "install") return end_as_the_agent({outcome_line(corvel::hand_over_to_installer(*downloaded))});
    std::vector<std::string> lines(2);
    std::latch start(2);
    {
      std::vector<std::jthread> threads;
      for (auto& line : lines) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          line = outcome_line(corvel::hand_over_to_installer(*downloaded));
        });
      }
    }
    std::sort(lines.begin(), lines.end());
    return end_as_the_agent(lines);
  }
  if (argc == 3 && mode == "handover") return end_as_the_agent({outcome_line(corvel::hand_over_to_installer(argv[2]))});
  if (argc == 4 && mode == "download") {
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
  std::fprintf(stderr,
               "usage: updater_driver install <url> [<tmp>] | install-twice <url> | handover <path> | download <url> "
               "<folder>\n");
  return 2;
}
