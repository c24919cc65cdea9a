#include "check/check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/addr.h"
#include "tests/proxy/testutil.h"
#include "tests/testutil/descriptors.h"
#include "tests/tls/next_hops.h"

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
    // Seed, counter and test name can repeat in a later run, so a folder left over from one is
    // cleared first; a stale log.bin would break the tests that expect none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& file, const std::string& text) {
    fs::path p = dir_ / file;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. An existing file is replaced, and binary mode keeps the
    // bytes as given on Windows.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // A configuration named "site" with client id 7 and these endpoints.
  std::string Config(const std::string& endpoints) {
    // The endpoints are spliced in as raw JSON, so a caller joins several with commas. Each call
    // overwrites the same site.json, and only the latest text can be checked.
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
  // Port 0 lets the system choose. The acceptor closes when the function returns, which leaves the
  // number free for the check to open.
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
  // The tcp and udp endpoints share a port number: the two protocols have separate port spaces, so
  // both can be opened. The udp one has no paths, which gives the empty header and makes the final
  // endpoint its next hop.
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
  std::vector<Case> cases = {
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
      // The relay loads its roots before it binds: the CA file's error is
      // the one start-up meets, not the taken port.
      {"CA file missing on a port taken by an earlier endpoint",
       Endpoint("tcp", port) + "," + Endpoint("tcps", port, R"(, "tlsRootCaFile": "missing.pem")"),
       {Outcome::kStarts, Outcome::kFails},
       "the TLS roots cannot be loaded: ",
       1},
      {"address not on this machine",
       R"({"type": "tcp", "localIp": "10.255.255.1", "localPort": 0, "endpointIp": "10.0.0.1"})",
       {Outcome::kFails},
       "its listen address cannot be opened: ",
       1},
      // Another address on the same port is another listener.
      {"same port, other loopback address",
       Endpoint("tcp", port) + "," + R"({"type": "tcp", "localIp": "127.0.0.2", "localPort": )" +
           std::to_string(port) + R"(, "endpointIp": "10.0.0.1"})",
       {Outcome::kStarts, Outcome::kStarts},
       "",
       0},
  };
#ifndef _WIN32
  // A scope by interface name is a Linux spelling.
  cases.push_back({"link-local address not on the interface",
                   R"({"type": "udp", "localIp": "fe80::1%lo", "localPort": 0, "endpointIp": "x"})",
                   {Outcome::kFails},
                   "its listen address cannot be opened: ",
                   1});
#endif
  Write("empty.pem", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report = CheckConfig(Config(c.endpoints));
    ASSERT_FALSE(report.early_error) << report.early_error.Message();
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

#ifndef _WIN32
// Whoever else may change the file steers the service; the check warns, as
// the service logs it, and the service would still start. (Windows' access
// lists are fed to the rights check in tests/base.)
TEST_F(CheckTest, OthersWhoMayChangeTheFileAreAWarning) {
  const std::string path = Config(Endpoint("tcp", FreePort()));
  fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
  fs::permissions(dir_, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(Run(path), 0) << out_ << err_;
  const size_t warning = out_.find("warning: Configuration " + path + " may be changed by: ");
  ASSERT_NE(warning, std::string::npos) << out_;
  EXPECT_NE(out_.substr(warning, out_.find('\n', warning) - warning).find("group "),
            std::string::npos)
      << out_;
}
#endif

TEST_F(CheckTest, PortInUseIsReportedButNotFatal) {
  asio::io_context io;
  // Holding the acceptor and the socket open until the test ends is what makes both ports busy;
  // nothing needs to run the io_context.
  asio::ip::tcp::acceptor taken_tcp(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t tcp_port = taken_tcp.local_endpoint().port();
  asio::ip::udp::socket taken_udp(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t udp_port = taken_udp.local_endpoint().port();

  Report report = CheckConfig(Config(Endpoint("tcp", tcp_port) + "," + Endpoint("udp", udp_port)));
  ASSERT_EQ(report.endpoints.size(), 2u);
  for (const EndpointCheck& e : report.endpoints) {
    SCOPED_TRACE(e.endpoint.Type);
    EXPECT_EQ(e.listen_state, ListenState::kInUse) << e.listen_detail;
    // A port held by another program is a state, not an outcome: the endpoint still counts as one
    // that starts.
    EXPECT_EQ(e.outcome, Outcome::kStarts);
  }
  EXPECT_TRUE(report.WouldStart());
  EXPECT_NE(FormatReport(report).find("listen address: in use now"), std::string::npos);
}

// An address another program holds is a warning however the file's own
// listeners lie around it: only this file's listeners make a certain clash.
TEST_F(CheckTest, OutsideHolderIsKeyedByAddressAndPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = taken.local_endpoint().port();
  const std::string on_127_0_0_2 = R"({"type": "tcp", "localIp": "127.0.0.2", "localPort": )" +
                                   std::to_string(port) + R"(, "endpointIp": "10.0.0.1"})";
  for (const std::string& endpoints :
       {Endpoint("tcp", port), on_127_0_0_2 + "," + Endpoint("tcp", port)}) {
    SCOPED_TRACE(endpoints);
    Report report = CheckConfig(Config(endpoints));
    ASSERT_FALSE(report.early_error) << report.early_error.Message();
    // The held address is last in both rounds, so back() finds it with one endpoint or two.
    const EndpointCheck& held = report.endpoints.back();
    EXPECT_EQ(held.listen_state, ListenState::kInUse) << held.listen_detail;
    EXPECT_EQ(held.outcome, Outcome::kStarts) << held.reason;
    if (report.endpoints.size() == 2) {
      EXPECT_EQ(report.endpoints[0].listen_state, ListenState::kFree);
      EXPECT_EQ(report.endpoints[0].outcome, Outcome::kStarts);
    }
    EXPECT_EQ(Run(Config(endpoints)), 0) << out_;
    EXPECT_NE(out_.find("listen address: in use now"), std::string::npos) << out_;
  }
}

// The service opens log.bin beside its file before it loads the file; the
// check finds out whether it could without creating, cutting or writing it.
TEST_F(CheckTest, LogFileIsProbedWithoutBeingWritten) {
  const std::string path = Config(Endpoint("tcp", 0));
  // Missing: creatable, and nothing is left behind.
  EXPECT_EQ(Run(path), 0) << out_ << err_;
  EXPECT_NE(out_.find("log file: " + (dir_ / "log.bin").string() + " (can be opened now)"),
            std::string::npos)
      << out_;
  // The status file the service would keep beside it, named after the
  // configuration: the check neither makes nor opens it.
  EXPECT_NE(out_.find("\nstatus file: " + (dir_ / "status-").string() +
                      fs::path(path).stem().string() + ".bin\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Present: opened, but neither cut nor written nor touched.
  const std::string content = "not a ring log, and kept as it is";
  Write("log.bin", content);
  const auto written = fs::last_write_time(dir_ / "log.bin");
  EXPECT_EQ(Run(path), 0) << out_ << err_;
  {
    std::ifstream in(dir_ / "log.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
  EXPECT_EQ(fs::last_write_time(dir_ / "log.bin"), written);

  // A folder in its place: the service's own error, before the file loads.
  fs::remove(dir_ / "log.bin");
  fs::create_directory(dir_ / "log.bin");
  EXPECT_EQ(Run(path), 1) << out_;
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_.rfind("Unable to open log file: open " + (dir_ / "log.bin").string() + ": ", 0),
            0u)
      << err_;
}

TEST_F(CheckTest, LoadFailuresGiveTheServiceMessage) {
  struct Case {
    std::string name;
    std::string path;
    std::string message_start;
  };
  // The Write calls run while the table is being built, so those files exist before the loop
  // starts. gone.json and the folder gone are not created.
  const std::vector<Case> cases = {
      {"missing file", (dir_ / "gone.json").string(),
       "Unable to load configuration from path: open "},
      {"malformed JSON", Write("bad.json", "{\"clientId\": 1,"),
       "Unable to load configuration from path: "},
      {"port as text", Write("text.json", R"({"endpoints": [{"localPort": "80"}]})"),
       "Unable to load configuration from path: "},
      {"wrong ending", Write("site.txt", "{}"), "Path must end in either .json or .conf"},
      {"reserved name", Write("con.json", "{}"), "Zum name is not valid"},
      // The log opens first: a missing folder fails there, not at the load.
      {"missing folder", (dir_ / "gone" / "site.json").string(),
       "Unable to open log file: open " + (dir_ / "gone" / "log.bin").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.path), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_.rfind(c.message_start, 0), 0u) << err_;
    EXPECT_EQ(err_.back(), '\n');
  }
  EXPECT_EQ(RunCheck({"gavozum-check"}, out_, err_), 1);
  // None of the failing runs may have created the log, not even those that get past its opening
  // and stop at the load.
  EXPECT_FALSE(fs::exists(dir_ / "log.bin"));
}

// Descriptors for the log file and the status file, their mappings and the
// configuration, but none left for the relays' threads: the check reports the
// service's fatal line at the first relay, as the service would end there,
// and never ends the way the service must not. In a process of its own,
// whose relay runtime is not made yet.
TEST_F(CheckTest, NoDescriptorForTheRelayThreadsIsTheFirstRelaysFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#elif GTEST_HAS_DEATH_TEST && defined(__linux__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = Config(Endpoint("TCP", 0) + "," + Endpoint("udp", 0));
  auto check = [&] {
    if (!testutil::LeaveDescriptors(4)) std::_Exit(3);
    const int rc = Run(path);
    std::fputs((out_ + err_).c_str(), stderr);
    std::_Exit(rc);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(1),
              "endpoint 2: .*would start: no, the relays' threads cannot be made: Too many open "
              "files\n.*at endpoint 2 it would log \"Error: proxy start failed! Too many open "
              "files\"");
#else
  GTEST_SKIP() << "needs death tests and the descriptor limit of Linux";
#endif
}

// The next hops of --connect, each dialled as its relay dials it.
class ConnectTest : public CheckTest {
 protected:
  using NextHops = gavo::testing::NextHops;

  // An endpoint whose next hop is port on 127.0.0.1, with the suite's root.
  static std::string Hop(const std::string& type, uint16_t port, const std::string& rest = "") {
    return R"({"type": ")" + type + R"(", "localIp": "127.0.0.1", "localPort": )" +
           std::to_string(FreePort()) + R"(, "endpointIp": "127.0.0.1", "endpointPort": )" +
           std::to_string(port) +
           (type == "tcps"
                ? R"(, "tlsRootCaFile": ")" + Escaped(NextHops::Get().CertFile("ca1.pem")) + "\""
                : "") +
           rest + "}";
  }
  static std::string Escaped(std::string path) {
    for (size_t i = 0; (i = path.find('\\', i)) != std::string::npos; i += 2) path.insert(i, "\\");
    return path;
  }
  static uint16_t Port(const char* name) { return NextHops::Get().Port(name); }
};

TEST_F(ConnectTest, EachKindOfNextHop) {
  using std::chrono::milliseconds;
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string refused = proxy::ErrorFromCode(asio::error::connection_refused).Message();
  struct Case {
    const char* what;
    std::string endpoint;
    HopState state;
    std::string error;       // part of hop_error
    int min_days, max_days;  // tcps, when reachable
    bool warned;
  };
  const std::vector<Case> cases = {
      {"plain next hop", Hop("tcp", Port("plain")), HopState::kReachable, "", 0, 0, false},
      {"closed port", Hop("tcp", FreePort()), HopState::kFails, refused, 0, 0, false},
      {"tcps closed port", Hop("tcps", FreePort()), HopState::kFails, refused, 0, 0, false},
      {"good certificate", Hop("tcps", Port("ip")), HopState::kReachable, "", 823, 825, false},
      {"by server name", Hop("tcps", Port("dns"), R"(, "tlsServerName": "next-hop.test")"),
       HopState::kReachable, "", 823, 825, false},
      {"expiring certificate", Hop("tcps", Port("soon")), HopState::kReachable, "", 9, 10, true},
      {"expired certificate", Hop("tcps", Port("expired")), HopState::kFails,
       "certificate has expired", 0, 0, false},
      {"name mismatch", Hop("tcps", Port("ip"), R"(, "tlsServerName": "other.test")"),
       HopState::kFails, "certificate is not valid for name other.test", 0, 0, false},
      {"udp", Hop("udp", 9), HopState::kNotCheckable, "", 0, 0, false},
  };
  std::string endpoints;
  for (const Case& c : cases) endpoints += (endpoints.empty() ? "" : ",") + c.endpoint;
  Report report = CheckConfig(Config(endpoints));
  ASSERT_TRUE(report.WouldStart()) << FormatReport(report);
  ASSERT_EQ(report.endpoints.size(), cases.size());
  CheckNextHops(report);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const EndpointCheck& e = report.endpoints[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(e.hop_state, c.state) << e.hop_error;
    if (c.state == HopState::kFails) {
      EXPECT_NE(e.hop_error.find(c.error), std::string::npos) << e.hop_error;
    }
    EXPECT_EQ(e.hop_warning.empty(), !c.warned) << e.hop_warning;
    if (c.state != HopState::kReachable || !e.hop_tls) continue;
    const proxy::TlsPeerCertificate& cert = e.certificate;
    EXPECT_EQ(cert.issuer, "CN=Gavo Test Root 1");
    EXPECT_GE(e.days_left, c.min_days);
    EXPECT_LE(e.days_left, c.max_days);
    EXPECT_LT(cert.not_before_ms, now_ms + 60000);  // made a moment ago at the latest
    EXPECT_NE(cert.tls_version.rfind("TLSv1.", 0), std::string::npos) << cert.tls_version;
    EXPECT_EQ(cert.cipher.rfind("TLS_", 0), 0u) << cert.cipher;
  }
  // What each certificate holds.
  EXPECT_EQ(report.endpoints[3].certificate.subject, "CN=ip");
  EXPECT_EQ(report.endpoints[3].certificate.ip_addresses,
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(report.endpoints[3].certificate.dns_names.empty());
  EXPECT_EQ(report.endpoints[4].certificate.dns_names, std::vector<std::string>{"next-hop.test"});
  EXPECT_EQ(report.endpoints[5].certificate.subject, "CN=soon");
  EXPECT_EQ(report.endpoints[5].certificate.ip_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(report.endpoints[5].certificate.dns_names, std::vector<std::string>{"next-hop.test"});
  EXPECT_EQ(report.HopFailures(), 4u);

  const std::string text = FormatReport(report);
  for (const char* line : {
           "  next hop now: reachable, connected in ",
           "  next hop now: FAILS: ",
           "  next hop now: reachable, connected and TLS handshake done in ",
           "  certificate subject: CN=ip\n",
           "  certificate issuer: CN=Gavo Test Root 1\n",
           "  certificate names: DNS none; IP 127.0.0.1, ::1\n",
           "  certificate names: DNS next-hop.test; IP 127.0.0.1\n",
           "  warning: the certificate expires in ",
           "  next hop now: not checkable (UDP",
           "next hops: 4 of 8 dialled FAIL\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(ConnectTest, ExitCodeFollowsTheNextHops) {
  // An expiring certificate is a warning; a refusing next hop fails the check.
  const std::string good = Config(Hop("tcp", Port("plain")) + "," + Hop("tcps", Port("soon")));
  EXPECT_EQ(RunCheck({"gavozum-check", "--connect", good}, out_, err_), 0) << out_ << err_;
  EXPECT_NE(out_.find("next hops: all 2 dialled answer\n"), std::string::npos) << out_;
  out_.clear();
  const std::string bad = Config(Hop("tcp", Port("plain")) + "," + Hop("tcp", FreePort()));
  EXPECT_EQ(Run(bad), 0) << out_;  // without --connect nothing is dialled
  EXPECT_EQ(out_.find("next hop now"), std::string::npos) << out_;
  EXPECT_EQ(RunCheck({"gavozum-check", "--connect", bad}, out_, err_), 1) << out_ << err_;
  EXPECT_NE(out_.find("next hops: 1 of 2 dialled FAIL\n"), std::string::npos) << out_;
  EXPECT_EQ(RunCheck({"gavozum-check", "--connnect", bad}, out_, err_), 1);
  EXPECT_NE(err_.find("Usage: gavozum-check [--connect] CONFIG_PATH"), std::string::npos) << err_;
}

TEST_F(ConnectTest, NothingIsSent) {
  // A plain next hop of our own sees its connection end with no byte; the
  // TLS one sees the handshake, then close-notify with no data before it.
  asio::io_context io;
  asio::ip::tcp::acceptor plain(io, {asio::ip::address_v4::loopback(), 0});
  NextHops::Get().ClearEvents();
  // Through a relay node, so that the relay would send a route header.
  const std::string node = R"(, "paths": [{"inIp": "127.0.0.1", "inPort": )" +
                           std::to_string(plain.local_endpoint().port()) +
                           R"(, "outIp": "172.16.0.3"}])";
  Report report = CheckConfig(Config(Hop("tcp", 443, node) + "," + Hop("tcps", Port("count"))));
  ASSERT_TRUE(report.WouldStart()) << FormatReport(report);
  ASSERT_FALSE(report.endpoints[0].header.empty());
  CheckNextHops(report);
  EXPECT_EQ(report.endpoints[0].hop_state, HopState::kReachable) << report.endpoints[0].hop_error;
  EXPECT_EQ(report.endpoints[1].hop_state, HopState::kReachable) << report.endpoints[1].hop_error;
  EXPECT_TRUE(NextHops::Get().WaitEvent("count got 0", std::chrono::seconds(10)));
  // The route header of a relay node would be the first bytes: none came.
  asio::ip::tcp::socket conn(io);
  std::error_code ec;
  plain.non_blocking(true);
  plain.accept(conn, ec);
  ASSERT_FALSE(ec) << ec.message();
  conn.non_blocking(false);
  char byte;
  EXPECT_EQ(conn.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(ConnectTest, ConnectionToItselfIsRefused) {
  // A next-hop port without a listener handed to the dial as its own local
  // port: the only ephemeral port, in a network namespace of the test's own.
  using proxy::testing::InOwnNetworkNamespace;
  if (!InOwnNetworkNamespace()) return proxy::testing::RunInOwnNetworkNamespace();
  const std::string refused = proxy::ErrorFromCode(asio::error::connection_refused).Message();
  for (const char* ip : {"127.0.0.1", "0.0.0.0"}) {
    // One dial at a time: the one port serves one socket.
    for (const char* type : {"tcp", "tcps"}) {
      SCOPED_TRACE(std::string(type) + " to " + ip);
      // A fresh one each time: the last self-connection waits out its end.
      const uint16_t port = FreePort();
      Report report = CheckConfig(Config(R"({"type": ")" + std::string(type) +
                                         R"(", "localIp": "127.0.0.1", "localPort": )" +
                                         std::to_string(FreePort()) + R"(, "endpointIp": ")" + ip +
                                         R"(", "endpointPort": )" + std::to_string(port) + "}"));
      ASSERT_TRUE(report.WouldStart()) << FormatReport(report);
      {
        proxy::testing::OnlyEphemeralPort only(port);
        ASSERT_TRUE(only.Active());
        CheckNextHops(report);
      }
      const EndpointCheck& e = report.endpoints[0];
      EXPECT_EQ(e.hop_state, HopState::kFails);
      // As the relays' dial-failure lines give it.
      EXPECT_EQ(e.hop_error, std::string(type) == "tcp"
                                 ? refused
                                 : "connected to itself (nothing listens on the port): " +
                                       e.hop_error.substr(e.hop_error.find(": ") + 2));
      EXPECT_NE(e.hop_error.find(refused), std::string::npos) << e.hop_error;
    }
  }
}

TEST_F(ConnectTest, BlackHoleIsGivenUpAfterTheTimeOut) {
  // Its SYNs are never answered; the relay would wait for the system's
  // time-out, the check gives up at its own.
  Report report =
      CheckConfig(Config(Hop("tcp", Port("blackhole")) + "," + Hop("tcps", Port("blackhole"))));
  ASSERT_TRUE(report.WouldStart()) << FormatReport(report);
  const auto start = std::chrono::steady_clock::now();
  CheckNextHops(report, {.connect_timeout = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  for (const EndpointCheck& e : report.endpoints) {
    EXPECT_EQ(e.hop_state, HopState::kFails);
    EXPECT_EQ(e.hop_error.rfind("no answer within 300 ms", 0), 0u) << e.hop_error;
  }
}

}  // namespace
}  // namespace gavo::check
