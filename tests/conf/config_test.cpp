/*
 * Checks the binary route header, the text that names an endpoint and the removal of duplicates,
 * all on values built in memory. Most header tests start from one valid endpoint and change the
 * field in question, so a different result can be traced to that field. String() ties the parts
 * together: its text opens the header's error messages and holds the same three values that decide
 * what counts as a duplicate.
 */
#include "conf/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gavo::conf {
namespace {

// Taking int lets values such as 0xFF stand in a braced list, where narrowing to a signed char
// would not compile. Appending one by one keeps zero bytes.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

Endpoint OneNodeEndpoint() {
  Endpoint e;
  e.Type = "tcp";
  e.LocalIP = "127.0.0.1";
  e.LocalPort = 8080;
  e.EndpointIP = "10.0.0.1";
  e.EndpointPort = 443;
  e.Path = {{"192.168.1.2", 8000, "172.16.0.3"}};
  return e;
}

TEST(EndpointTest, StringIsTheLocalKey) {
  Endpoint e;
  e.Type = "udp";
  e.LocalIP = "::1";
  e.LocalPort = 53;
  EXPECT_EQ(e.String(), "udp://::1:53");
  EXPECT_EQ(OneNodeEndpoint().String(), "tcp://127.0.0.1:8080");
}

TEST(HeaderTest, OneAndTwoNodes) {
  Endpoint e = OneNodeEndpoint();
  const std::string one =
      Bytes({0x18, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0A,
             0xBB, 0x01, 0x02, 0x01, 0xA8, 0xC0, 0x40, 0x1F, 0x03, 0x00, 0x10, 0xAC});
  EXPECT_EQ(e.GetHeader(7).value(), one);

  e.Path.push_back({"203.0.113.9", 9000, "198.51.100.4"});
  std::string two = one;
  // Each node adds 10 bytes, so the length becomes 24 + 10 = 34 = 0x22 and the count 2; the other
  // bytes stay as they were.
  two[0] = 0x22;
  two[2] = 0x02;
  two += Bytes({0x09, 0x71, 0x00, 0xCB, 0x28, 0x23, 0x04, 0x64, 0x33, 0xC6});
  EXPECT_EQ(e.GetHeader(7).value(), two);
}

TEST(HeaderTest, EmptyPathGivesEmptyHeaderWhateverTheTarget) {
  for (const char* ip : {"10.0.0.1", "fe80::1", "not an address", ""}) {
    SCOPED_TRACE(ip);
    Endpoint e;
    e.EndpointIP = ip;
    // With no nodes the target is not parsed, so neither a bad address nor port 70000 is an error.
    e.EndpointPort = 70000;
    auto header = e.GetHeader(1);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->empty());
  }
}

TEST(HeaderTest, LowBitsOfClientIdAndPort) {
  Endpoint e = OneNodeEndpoint();
  // 2^32 + 5 keeps 5 in its low 32 bits, and port 65616 further down keeps 80, 0x50, in its low
  // 16.
  EXPECT_EQ(e.GetHeader((int64_t{1} << 32) + 5)->substr(4, 4), Bytes({0x05, 0, 0, 0}));
  EXPECT_EQ(e.GetHeader(-1)->substr(4, 4), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  e.EndpointPort = 65536 + 80;
  EXPECT_EQ(e.GetHeader(0)->substr(12, 2), Bytes({0x50, 0x00}));
}

TEST(HeaderTest, EighteenNodesFitNineteenAreRefused) {
  Endpoint e = OneNodeEndpoint();
  e.Path.assign(18, Node{"1.2.3.4", 1, "5.6.7.8"});
  auto header = e.GetHeader(0);
  ASSERT_TRUE(header.has_value()) << header.error().Message();
  // 14 bytes before the nodes and 18 times 10 make 194, 0xC2. The last node starts at 14 + 17 * 10
  // = 184.
  EXPECT_EQ(header->size(), 194u);
  EXPECT_EQ(header->substr(0, 4), Bytes({0xC2, 0x00, 0x12, 0x00}));
  EXPECT_EQ(header->substr(184, 10), Bytes({4, 3, 2, 1, 1, 0, 8, 7, 6, 5}));

  e.Path.push_back(e.Path.back());
  header = e.GetHeader(0);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().Message(),
            "tcp://127.0.0.1:8080: paths holds 19 nodes, but a route header has room for 18");
}

TEST(HeaderTest, MappedIPv6CountsAsIPv4) {
  const std::string want = OneNodeEndpoint().GetHeader(7).value();
  for (const char* ip : {"::ffff:10.0.0.1", "::FFFF:a00:1", "0:0:0:0:0:ffff:10.0.0.1",
                         "0000:0000:0000:0000:0000:ffff:0a00:0001"}) {
    SCOPED_TRACE(ip);
    Endpoint e = OneNodeEndpoint();
    e.EndpointIP = ip;
    auto header = e.GetHeader(7);
    ASSERT_TRUE(header.has_value()) << header.error().Message();
    EXPECT_EQ(*header, want);
  }
}

TEST(HeaderTest, AddressThatIsNotIPv4IsRefusedByName) {
  struct Case {
    std::string endpoint_ip, in_ip, out_ip, message;
  } cases[] = {
      {"fe80::1", "1.1.1.1", "2.2.2.2",
       R"(tcp://127.0.0.1:8080: endpointIp "fe80::1" is not an IPv4 address)"},
      {"", "1.1.1.1", "2.2.2.2", R"(tcp://127.0.0.1:8080: endpointIp "" is not an IPv4 address)"},
      {"10.0.0.1", "127.000.000.001", "2.2.2.2",
       R"(tcp://127.0.0.1:8080: paths[0].inIp "127.000.000.001" is not an IPv4 address)"},
      {"10.0.0.1", "1.1.1.1", "host.example",
       R"(tcp://127.0.0.1:8080: paths[0].outIp "host.example" is not an IPv4 address)"},
      {"10.0.0.1", "1.1.1.1", "2.2.2.2\n",
       R"(tcp://127.0.0.1:8080: paths[0].outIp "2.2.2.2\x0A" is not an IPv4 address)"},
  };
  // Each row has one bad address, so the message must name exactly that field. The newline in the
  // last row comes back as the visible text \x0A.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Endpoint e = OneNodeEndpoint();
    e.EndpointIP = c.endpoint_ip;
    e.Path[0].InIp = c.in_ip;
    e.Path[0].OutIp = c.out_ip;
    auto header = e.GetHeader(7);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().Message(), c.message);
  }
}

TEST(HeaderTest, MalformedAddressForms) {
  for (const char* ip :
       {"1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.-4", "+1.2.3.4", " 1.2.3.4", "1.2.3.4 ",
        "01.2.3.4", "1..3.4", "0x7f.0.0.1", "::ffff:1.2.3.4%1", "::ffff:0:1.2.3.4", "::1",
        "::ffff:1.2.3", ":::ffff:1.2.3.4", "::ffff::1.2.3.4", "0:0:0:0:0:0:ffff:1.2.3.4",
        "1:2:3:4:5:6:7:8:9", "::ffff:12345:1"}) {
    SCOPED_TRACE(ip);
    Endpoint e = OneNodeEndpoint();
    e.EndpointIP = ip;
    EXPECT_FALSE(e.GetHeader(7).has_value());
  }
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "::ffff:0.0.0.0"}) {
    SCOPED_TRACE(ip);
    Endpoint e = OneNodeEndpoint();
    e.EndpointIP = ip;
    EXPECT_TRUE(e.GetHeader(7).has_value());
  }
}

TEST(DeduplicateTest, FirstOfEachLocalKeyWinsInOrder) {
  auto make = [](std::string type, const char* ip, int64_t port, const char* target) {
    Endpoint e;
    e.Type = type;
    e.LocalIP = ip;
    e.LocalPort = port;
    e.EndpointIP = target;
    return e;
  };
  Config c;
  c.Endpoints = {make("tcp", "127.0.0.1", 80, "A"), make("udp", "127.0.0.1", 80, "B"),
                 make("tcp", "127.0.0.1", 80, "C"), make("tcps", "127.0.0.1", 80, "D"),
                 // Keys compare as bytes: neither case nor address spelling is folded.
                 make("TCP", "127.0.0.1", 80, "E"), make("tcp", "127.000.000.001", 80, "F"),
                 make("udp", "127.0.0.1", 80, "G"),
                 make(std::string("tcp\0a", 5), "127.0.0.1", 80, "H"),
                 make(std::string("tcp\0b", 5), "127.0.0.1", 80, "I")};
  c.DeduplicateNetworkEntries();
  std::vector<std::string> targets;
  for (const auto& e : c.Endpoints) targets.push_back(e.EndpointIP);
  EXPECT_EQ(targets, (std::vector<std::string>{"A", "B", "D", "E", "F", "H", "I"}));
}

}  // namespace
}  // namespace gavo::conf
