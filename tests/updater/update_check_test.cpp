#include "updater/update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback_http_server.hpp"
#include "test_environment.hpp"
#include "util/build_info.hpp"

namespace {

using corvel::check_update;
using corvel::check_update_at;
using corvel::compare_versions;
using corvel::parse_version_parts;
using corvel::UpdateInfo;
using corvel::testing::http_response;
using corvel::testing::HttpReply;
using corvel::testing::LoopbackHttpServer;
using corvel::testing::ScopedEnv;
using corvel::testing::TempDir;

const char* ordering_name(std::strong_ordering order) {
  return order == std::strong_ordering::less ? "less" : order == std::strong_ordering::greater ? "greater" : "equal";
}

TEST(VersionParts, ReadsUnsignedDecimalPiecesAndDropsTheRest) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> parts;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"01.002.3", {1, 2, 3}},                        // leading zeros read as numbers
      {"+1.+2.3", {1, 2, 3}},                         // one plus sign allowed
      {"++1.2", {2}},                                 // but only one
      {"+.2", {2}},                                   // a sign alone is no number
      {"1..3", {1, 3}},                               // empty pieces are dropped, not zero
      {".1.", {1}},                                   // dots at either end too
      {"", {}},                                       // nothing at all
      {"1.-2.3", {1, 3}},                             // no minus
      {" 1.2 .3", {3}},                               // no white space anywhere in a piece
      {"v1.2.3", {2, 3}},                             // letters spoil a piece
      {"1.2.3-beta", {1, 2}},                         // even at its end
      {"4294967295.4294967296.7", {4294967295u, 7}},  // 2^32-1 fits, 2^32 does not
      {"99999999999999999999.1", {1}},                // far past 2^64 is dropped, not wrapped
      {"1.2.3.4.5", {1, 2, 3, 4, 5}},                 // more than three are kept
      {"\xd9\xa1.2", {2}},                            // non-ASCII digits are not digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_parts(c.text), c.parts);
  }
}

TEST(VersionCompare, ComparesTheFirstThreeNumericParts) {
  struct Case {
    const char* first;
    const char* second;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"0.1.3", "0.1.2", std::strong_ordering::greater},
      {"0.1.2", "0.1.3", std::strong_ordering::less},
      {"0.1.10", "0.1.9", std::strong_ordering::greater},  // numbers, not text order
      {"1.2", "1.2.0", std::strong_ordering::equal},       // missing parts are 0
      {"1.2.3.4", "1.2.3", std::strong_ordering::equal},   // the fourth part is never looked at
      {"1.2.3.4", "1.2.3.9", std::strong_ordering::equal},
      {"v1.2.3", "1.2.3", std::strong_ordering::greater},   // "v1" dropped: 2.3 against 1.2.3
      {"1.2.3-beta", "1.2.3", std::strong_ordering::less},  // "3-beta" dropped: 1.2 against 1.2.3
      {" 1.2.3", "1.2.3", std::strong_ordering::greater},   // " 1" dropped
      {"1..3", "1.3", std::strong_ordering::equal},
      {"+1.2.3", "1.2.3", std::strong_ordering::equal},
      {"01.002.3", "1.2.3", std::strong_ordering::equal},
      {"4294967296.5", "5", std::strong_ordering::equal},  // too large: dropped, so 5 against 5
      {"", "0.0.0", std::strong_ordering::equal},
      {"abc", "0", std::strong_ordering::equal},
      {"4294967295", "4294967294", std::strong_ordering::greater},  // compared unsigned at the top
      {"2", "1.99.99", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    EXPECT_STREQ(ordering_name(compare_versions(c.first, c.second)), ordering_name(c.expected));
  }
}

// A manifest with a raw NUL used to be read up to the NUL and accepted.
TEST(Manifest, RawNulAnywhereIsNoManifest) {
  using namespace std::string_view_literals;
  const auto good = R"({"version":"9.0.0","download_url":"https://example.invalid/i.exe"})"sv;
  ASSERT_TRUE(corvel::read_manifest(good, "1.0.0").has_value());
  for (auto bad : {R"({"version":"9.0.0"})\0trailing"sv, R"({"version":"9.0\0.0"})"sv, "\0"sv}) {
    SCOPED_TRACE(std::string(bad.size(), '.'));
    EXPECT_FALSE(corvel::read_manifest(bad, "1.0.0").has_value());
  }
}

TEST(BuiltInAddresses, DeriveFromTheServiceHost) {
  const std::string host = corvel::build_info::kServiceHost;
  EXPECT_EQ(corvel::builtin_manifest_url(), "https://" + host + "/corvel/version.json");
  EXPECT_EQ(corvel::builtin_installer_url(), "https://" + host + "/Corvel/Orlavo-latest.exe");
}

TEST(ManifestAddress, UpdateUrlReplacesTheBuiltInOneExactlyAsSet) {
  ScopedEnv env;
  env.unset("UPDATE_URL");
  EXPECT_EQ(corvel::manifest_url(), corvel::builtin_manifest_url());
  env.set("UPDATE_URL", " http://127.0.0.1:1/v.json ");  // not trimmed
  EXPECT_EQ(corvel::manifest_url(), " http://127.0.0.1:1/v.json ");
  env.set("UPDATE_URL", "");  // empty still counts as set
  EXPECT_EQ(corvel::manifest_url(), "");
  env.set("UPDATE_URL", "http://127.0.0.1:1/\xff.json");  // not valid UTF-8: ignored
  EXPECT_EQ(corvel::manifest_url(), corvel::builtin_manifest_url());
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_proxies(); }

  // Serves `reply` to every request and checks the manifest on that server.
  std::optional<UpdateInfo> check_against(const std::string& reply, const std::string& local = "0.1.2") {
    LoopbackHttpServer server([&](const std::string&) { return HttpReply{reply}; });
    env_.set("UPDATE_URL", server.url("/corvel/version.json"));
    return check_update(local);
  }

  ScopedEnv env_;
};

TEST_F(UpdateCheckTest, ReadsTheManifestWhateverTheStatus) {
  const std::string builtin = corvel::builtin_installer_url();
  struct Case {
    const char* name;
    std::string response;
    std::optional<UpdateInfo> expected;
  };
  const Case cases[] = {
      {"newer version, built-in installer", http_response(200, R"({"version":"0.1.3"})"),
       UpdateInfo{"0.1.3", builtin, true}},
      {"same version, own installer kept as sent",
       http_response(200, R"({"version":"0.1.2","download_url":"https://dl.example/x y.exe","extra":1})"),
       UpdateInfo{"0.1.2", "https://dl.example/x y.exe", false}},
      {"a 404 still carries a manifest", http_response(404, R"({"version":"0.1.3"})"),
       UpdateInfo{"0.1.3", builtin, true}},
      {"a 500 too", http_response(500, R"({"version":"0.0.9"})"), UpdateInfo{"0.0.9", builtin, false}},
      {"download_url null", http_response(200, R"({"version":"0.1.3","download_url":null})"),
       UpdateInfo{"0.1.3", builtin, true}},
      {"download_url a number", http_response(200, R"({"version":"0.1.3","download_url":7})"),
       UpdateInfo{"0.1.3", builtin, true}},
      {"version kept untrimmed", http_response(200, "{\"version\":\" 0.1.3\\t\"}"),
       UpdateInfo{" 0.1.3\t", builtin, true}},
      {"white space around the value", http_response(200, " \r\n{\"version\":\"0.2\"}\t\r\n "),
       UpdateInfo{"0.2", builtin, true}},
      {"version a number", http_response(200, R"({"version":0.2})"), std::nullopt},
      {"version null", http_response(200, R"({"version":null})"), std::nullopt},
      {"version missing", http_response(200, R"({"download_url":"https://x"})"), std::nullopt},
      {"an empty array", http_response(200, "[]"), std::nullopt},
      {"a bare string", http_response(200, R"("0.1.3")"), std::nullopt},
      {"an HTML error page", http_response(404, "<html><body>Not Found</body></html>", "Content-Type: text/html\r\n"),
       std::nullopt},
      {"an empty body", http_response(200, ""), std::nullopt},
      {"a byte-order mark first", http_response(200, "\xEF\xBB\xBF{\"version\":\"0.1.3\"}"), std::nullopt},
      {"text after the value", http_response(200, R"({"version":"0.1.3"} x)"), std::nullopt},
      {"two values", http_response(200, R"({"version":"0.1.3"}{"version":"0.1.4"})"), std::nullopt},
      {"cut short", http_response(200, R"({"version":"0.1.3")"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_against(c.response), c.expected);
  }
}

TEST_F(UpdateCheckTest, SendsOnePlainGetWithAcceptAnyAndNoUserAgent) {
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, R"({"version":"1"})")}; });
  env_.set("UPDATE_URL", server.url("/corvel/version.json?x=1"));
  ASSERT_TRUE(check_update("0.1.2").has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_EQ(head.rfind("GET /corvel/version.json?x=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST_F(UpdateCheckTest, FollowsUpToTenRedirects) {
  // /hop/N redirects to /hop/N-1; /hop/0 is the manifest.
  LoopbackHttpServer server([](const std::string& head) {
    auto start = head.find("/hop/") + 5;
    int left = std::stoi(head.substr(start, head.find(' ', start) - start));
    if (left == 0) return HttpReply{http_response(200, R"({"version":"0.1.3"})")};
    return HttpReply{http_response(302, "", "Location: /hop/" + std::to_string(left - 1) + "\r\n")};
  });
  env_.set("UPDATE_URL", server.url("/hop/10"));
  auto ten = check_update("0.1.2");
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(ten->version, "0.1.3");

  env_.set("UPDATE_URL", server.url("/hop/11"));
  EXPECT_FALSE(check_update("0.1.2").has_value());
}

TEST_F(UpdateCheckTest, GoesThroughTheProxyFromTheEnvironment) {
  // The proxy here is the loopback server itself: it sees the full address and answers for it.
  LoopbackHttpServer proxy([](const std::string&) { return HttpReply{http_response(200, R"({"version":"9"})")}; });
  env_.set("http_proxy", proxy.url(""));
  env_.set("UPDATE_URL", "http://manifest.test/corvel/version.json");
  auto info = check_update("0.1.2");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "9");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET http://manifest.test/corvel/version.json HTTP/1.1\r\n", 0), 0u) << requests[0];
}

TEST_F(UpdateCheckTest, UnusableAddressesGiveNoResult) {
  TempDir dir;
  const auto local_manifest = dir.path() / "version.json";
  {
    std::ofstream out(local_manifest);
    out << R"({"version":"9.9.9"})";
  }
  // The server would answer anything that reached it; nothing may.
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, R"({"version":"9"})")}; });
  const std::string port = std::to_string(server.port());
  const std::string cases[] = {
      "",                               // empty: not replaced by the built-in address
      "127.0.0.1:" + port + "/v.json",  // no scheme
      "http:///v.json",                 // no host
      "not an address",
      "file://localhost" + local_manifest.string(),  // a local file is no manifest address
      "ftp://127.0.0.1:" + port + "/v.json",         // nor is another protocol
      "gopher://127.0.0.1:" + port + "/v.json",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    env_.set("UPDATE_URL", url);
    EXPECT_FALSE(check_update("0.1.2").has_value());
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(UpdateCheckTest, RedirectsToOtherProtocolsAreNotFollowed) {
  // The redirect names another loopback server over FTP: following it would connect there.
  LoopbackHttpServer server([](const std::string&) { return HttpReply{}; });
  LoopbackHttpServer redirecting([&](const std::string&) {
    return HttpReply{
        http_response(302, "", "Location: ftp://127.0.0.1:" + std::to_string(server.port()) + "/v.json\r\n")};
  });
  env_.set("UPDATE_URL", redirecting.url("/corvel/version.json"));
  EXPECT_FALSE(check_update("0.1.2").has_value());
  EXPECT_EQ(redirecting.connections(), 1);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(UpdateCheckTest, NoServerListeningGivesNoResult) {
  int port = 0;
  {
    LoopbackHttpServer gone([](const std::string&) { return HttpReply{}; });
    port = gone.port();
  }
  env_.set("UPDATE_URL", "http://127.0.0.1:" + std::to_string(port) + "/corvel/version.json");
  EXPECT_FALSE(check_update("0.1.2").has_value());
}

TEST_F(UpdateCheckTest, AnOversizedBodyGivesNoResult) {
  // A valid manifest padded with white space past a megabyte: the check refuses to hold it.
  std::string body = R"({"version":"0.1.3"})" + std::string((1 << 20) + 1, ' ');
  EXPECT_FALSE(check_against(http_response(200, body)).has_value());
  // Just under the limit is fine.
  std::string fits = R"({"version":"0.1.3"})" + std::string((1 << 20) - 64, ' ');
  EXPECT_TRUE(check_against(http_response(200, fits)).has_value());
}

TEST_F(UpdateCheckTest, AnswerNotCompleteWithinTheTimeLimitGivesNoResult) {
  // Must not hang: a server that never answers, and one that stops halfway through the body.
  // Each check ends by the 5 s limit; the 60 s bound below only guards against hanging forever.
  const HttpReply silent{"", true};
  const HttpReply stalled{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"version\":", true};
  for (const auto& reply : {silent, stalled}) {
    SCOPED_TRACE(reply.bytes.empty() ? "silent" : "stalled");
    LoopbackHttpServer server([&](const std::string&) { return reply; });
    env_.set("UPDATE_URL", server.url("/corvel/version.json"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(check_update("0.1.2").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(UpdateCheckTest, AddressIsReadLikeAWebAddress) {
  // Spaces and controls at the ends and line breaks inside are not part of an address.
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, R"({"version":"1"})")}; });
  const std::string port = std::to_string(server.port());
  env_.set("UPDATE_URL", " \thttp://127.0.0.1:" + port + "/corvel/\nversion.json\r\n");
  EXPECT_TRUE(check_update("0.1.2").has_value());
  env_.set("UPDATE_URL", "HTTP://127.0.0.1:" + port + "/corvel/version.json");  // schemes ignore case
  EXPECT_TRUE(check_update("0.1.2").has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& head : requests)
    EXPECT_EQ(head.rfind("GET /corvel/version.json HTTP/1.1\r\n", 0), 0u) << head;
}

TEST_F(UpdateCheckTest, ExplicitAddressIgnoresUpdateUrl) {
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, R"({"version":"0.1.2"})")}; });
  env_.set("UPDATE_URL", "");
  auto info = check_update_at(server.url("/v.json"), "0.1.2");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_update);
}

}  // namespace
