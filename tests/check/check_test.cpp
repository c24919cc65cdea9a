#include "check/check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gavo::check {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("gavo-check-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(counter++) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& file, const std::string& text) {
    fs::path p = dir_ / file;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // A configuration named "site" with client id 7 and these endpoints.
  std::string Config(const std::string& endpoints) {
    return Write("site.json", R"({"clientId": 7, "endpoints": [)" + endpoints + "]}");
  }

  int Run(const std::string& path) {
    out_.clear();
    err_.clear();
    return RunCheck({"gavozum-check", path}, out_, err_);
  }

  fs::path dir_;
  std::string out_, err_;
};

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::string Endpoint(const std::string& type, uint16_t port, const std::string& rest = "") {
  return R"({"type": ")" + type + R"(", "localIp": "127.0.0.1", "localPort": )" +
         std::to_string(port) + R"(, "endpointIp": "10.0.0.1", "endpointPort": 443)" + rest + "}";
}

const std::string kOneNode =
    R"(, "paths": [{"inIp": "192.168.1.2", "inPort": 8000, "outIp": "172.16.0.3"}])";

TEST_F(CheckTest, SoundFileStartsAndShowsEachEndpoint) {
  uint16_t tcp = FreePort(), tcps = FreePort();
  std::string path =
      Config(Endpoint("tcp", tcp, kOneNode) + "," + Endpoint("udp", tcp) + "," +
             Endpoint("tcps", tcps, kOneNode + R"(, "tlsServerName": "relay.example")"));
  EXPECT_EQ(Run(path), 0) << out_ << err_;
  EXPECT_EQ(err_, "");
  EXPECT_NE(out_.find("configuration: site ("), std::string::npos) << out_;
  // The header of a one-node endpoint with client id 7, byte for byte.
  EXPECT_NE(out_.find("route header (24 bytes): 18 00 01 00 07 00 00 00 01 00 00 0A BB 01 02 01 "
                      "A8 C0 40 1F 03 00 10 AC"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("route header: empty"), std::string::npos) << out_;
  EXPECT_NE(out_.find("  listen: 127.0.0.1:" + std::to_string(tcp)), std::string::npos);
  EXPECT_NE(out_.find("  next hop: 192.168.1.2:8000 (first relay node)"), std::string::npos);
  EXPECT_NE(out_.find("  next hop: 10.0.0.1:443 (the final endpoint"), std::string::npos);
  EXPECT_NE(out_.find("  tls name checked: relay.example"), std::string::npos);
  EXPECT_NE(out_.find("  tls roots: the system trust store"), std::string::npos);
  EXPECT_NE(out_.find("listen address: can be opened now"), std::string::npos);
  EXPECT_NE(out_.find("result: the service would start 3 relay(s)"), std::string::npos) << out_;
  // The check writes no ring log beside the file.
  EXPECT_FALSE(fs::exists(dir_ / "log.bin"));
}

TEST_F(CheckTest, EachReasonForNotStarting) {
  const std::string bad_endpoint_ip =
      R"({"type": "tcp", "localIp": "127.0.0.1", "localPort": 0, "endpointIp": "::1",)"
      R"( "endpointPort": 1)" +
      kOneNode + "}";
  std::string nineteen = R"(, "paths": [)";
  for (int i = 0; i < 19; ++i) {
    nineteen += std::string(i ? "," : "") +
                R"({"inIp": "192.168.1.2", "inPort": 8000, "outIp": "172.16.0.3"})";
  }
  nineteen += "]";
  uint16_t port = FreePort();
  struct Case {
    std::string name;
    std::string endpoints;
    std::vector<Outcome> outcomes;
    std::string reason;  // in the last endpoint's report
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"unknown type",
       Endpoint("tcp", 0) + "," + Endpoint("TCP", 0),
       {Outcome::kStarts, Outcome::kSkipped},
       "type \"TCP\" names no relay",
       0},
      {"duplicate",
       Endpoint("tcp", port) + "," + Endpoint("tcp", port, kOneNode),
       {Outcome::kStarts, Outcome::kDuplicate},
       "duplicate of endpoint 1 (tcp://127.0.0.1:",
       0},
      {"duplicate with a bad header is only dropped",
       Endpoint("udp", port) + "," + R"({"type": "udp", "localIp": "127.0.0.1", "localPort": )" +
           std::to_string(port) + R"(, "endpointIp": "x")" + kOneNode + "}",
       {Outcome::kStarts, Outcome::kDuplicate},
       "duplicate of endpoint 1",
       0},
      {"endpoint address not IPv4",
       bad_endpoint_ip,
       {Outcome::kFails},
       "the route header cannot be built: tcp://127.0.0.1:0: endpointIp \"::1\"",
       1},
      {"unknown type still needs a header",
       Endpoint("tls", 0, R"(, "paths": [{"inIp": "h", "inPort": 1, "outIp": "1.2.3.4"}])"),
       {Outcome::kFails},
       "paths[0].inIp \"h\" is not an IPv4 address",
       1},
      {"nineteen nodes",
       Endpoint("tcp", 0, nineteen),
       {Outcome::kFails},
       "paths holds 19 nodes",
       1},
      {"CA file missing",
       Endpoint("tcps", 0, R"(, "tlsRootCaFile": "missing.pem")"),
       {Outcome::kFails},
       "the TLS roots cannot be loaded: ",
       1},
      {"CA file empty",
       Endpoint("tcps", 0, R"(, "tlsRootCaFile": "empty.pem")"),
       {Outcome::kFails},
       "empty.pem",
       1},
      {"tcp and tcps on one port",
       Endpoint("tcp", port) + "," + Endpoint("tcps", port),
       {Outcome::kStarts, Outcome::kFails},
       "taken by endpoint 1 of this file",
       1},
  };
  Write("empty.pem", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report = CheckConfig(Config(c.endpoints));
    ASSERT_FALSE(report.load_error) << report.load_error.Message();
    ASSERT_EQ(report.endpoints.size(), c.outcomes.size());
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(report.endpoints[i].outcome, c.outcomes[i])
          << i << ": " << report.endpoints[i].reason;
    }
    EXPECT_NE(report.endpoints.back().reason.find(c.reason), std::string::npos)
        << report.endpoints.back().reason;
    EXPECT_EQ(Run(Config(c.endpoints)), c.exit_code) << out_;
    if (c.exit_code == 1) {
      const EndpointCheck* failure = report.FirstFailure();
      ASSERT_NE(failure, nullptr);
      // The line the service would write before it exits.
      EXPECT_NE(
          out_.find("it would log \"Error: proxy start failed! " + failure->error.Message() + "\""),
          std::string::npos)
          << out_;
    }
  }
}

TEST_F(CheckTest, PortInUseIsReportedButNotFatal) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken_tcp(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t tcp_port = taken_tcp.local_endpoint().port();
  asio::ip::udp::socket taken_udp(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t udp_port = taken_udp.local_endpoint().port();

  Report report = CheckConfig(Config(Endpoint("tcp", tcp_port) + "," + Endpoint("udp", udp_port)));
  ASSERT_EQ(report.endpoints.size(), 2u);
  for (const EndpointCheck& e : report.endpoints) {
    SCOPED_TRACE(e.endpoint.Type);
    EXPECT_EQ(e.listen_state, ListenState::kInUse) << e.listen_detail;
    EXPECT_EQ(e.outcome, Outcome::kStarts);
  }
  EXPECT_TRUE(report.WouldStart());
  EXPECT_NE(FormatReport(report).find("listen address: in use now"), std::string::npos);
}

TEST_F(CheckTest, LoadFailuresGiveTheServiceMessage) {
  struct Case {
    std::string name;
    std::string path;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"missing file", (dir_ / "gone.json").string(),
       "Unable to load configuration from path: open "},
      {"malformed JSON", Write("bad.json", "{\"clientId\": 1,"),
       "Unable to load configuration from path: "},
      {"port as text", Write("text.json", R"({"endpoints": [{"localPort": "80"}]})"),
       "Unable to load configuration from path: "},
      {"wrong ending", Write("site.txt", "{}"), "Path must end in either .json or .conf"},
      {"reserved name", Write("con.json", "{}"), "Zum name is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.path), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_.rfind(c.message_start, 0), 0u) << err_;
    EXPECT_EQ(err_.back(), '\n');
  }
  EXPECT_EQ(RunCheck({"gavozum-check"}, out_, err_), 1);
  EXPECT_FALSE(fs::exists(dir_ / "log.bin"));
}

}  // namespace
}  // namespace gavo::check
