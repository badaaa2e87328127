// A large installer goes to the file as it arrives: the downloading process does not grow by the
// size of the body. Measured in a driver process of its own (its peak resident memory before and
// after the download), not by time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "loopback_http_server.hpp"
#include "test_environment.hpp"

namespace {

namespace fs = std::filesystem;
using corvel::testing::filler_byte;
using corvel::testing::http_response_head;
using corvel::testing::HttpReply;
using corvel::testing::LoopbackHttpServer;
using corvel::testing::run_child;
using corvel::testing::TempDir;

TEST(DownloadMemory, ALargeBodyIsStreamedToTheFile) {
  constexpr std::uint64_t kBody = std::uint64_t{256} << 20;
  constexpr long kAllowedGrowthKb = 64 << 10;  // a quarter of the body; streaming needs far less
  TempDir work;
  LoopbackHttpServer server(
      [](const std::string&) { return HttpReply{.bytes = http_response_head(200, kBody), .filler = kBody}; });
  auto outcome = run_child({CORVEL_UPDATER_DRIVER, "download", server.url("/big.exe"), work.path().string()},
                           {{"APPDATA", (work.path() / "appdata").string()}, {"no_proxy", "*"}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  ASSERT_EQ(outcome.output.rfind("ok ", 0), 0u) << outcome.output;
  const fs::path saved = outcome.output.substr(3, outcome.output.find('\n') - 3);
  const long grew_kb = std::stol(outcome.output.substr(outcome.output.find("grew_kb ") + 8));
  RecordProperty("peak_rss_growth_kb", std::to_string(grew_kb));
  EXPECT_LT(grew_kb, kAllowedGrowthKb) << "the body was held in memory";

  ASSERT_EQ(fs::file_size(saved), kBody);
  std::ifstream in(saved, std::ios::binary);
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{65535}, kBody / 3, kBody - 1}) {
    in.seekg(static_cast<std::streamoff>(offset));
    EXPECT_EQ(in.get(), static_cast<unsigned char>(filler_byte(offset))) << offset;
  }
}

}  // namespace
