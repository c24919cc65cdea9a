/*
 * Writes small configuration files to a temporary folder, loads them with LoadFromPath and
 * compares the resulting Config or the error text. The fixture makes the folder before a test and
 * removes it afterwards, and its Write method turns file content into a path that the loader can
 * open. Most tests loop over tables that reuse one file name, so a case must be loaded before the
 * next one overwrites its file. Together they cover field mapping, JSON reading rules, extreme
 * input, naming, TLS server names and files that cannot be opened.
 */
#include "conf/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace gavo::conf {
namespace {

namespace fs = std::filesystem;

// text as a JSON string literal.
std::string JsonString(const std::string& text) {
  // Escapes quotes and backslashes, which is what a file path needs: C:\a becomes "C:\\a". Control
  // characters pass through unescaped, so text holding a newline would not give valid JSON.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// GoogleTest builds a new fixture object for each test, so no files carry over from one test to
// the next. Within a test, the table cases share the folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number makes it unlikely that test processes running at the same time share a
    // folder and delete each other's files.
    dir_ = fs::temp_directory_path() / ("gavo_conf_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes content as file_name in the test's folder and returns its path.
  std::string Write(const std::string& file_name, const std::string& content) {
    fs::path path = dir_ / file_name;
    // Binary mode keeps line endings and odd bytes exactly as the case gives them; text mode on
    // Windows would change "\n" to "\r\n". The stream is a temporary, so the file is flushed and
    // closed at the end of this statement, before a caller opens it. An existing file of the same
    // name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(StoreTest, LoadsEveryField) {
  // The absolute path of abs.pem goes through JsonString because a Windows path holds backslashes,
  // which JSON would read as escapes. Neither .pem file is created, so the load must succeed
  // without them.
  std::string path = Write("office.json", R"({
    "clientId": 42,
    "endpoints": [{
      "endpointNum": 3, "type": "tcps", "localIp": "127.0.0.1", "localPort": 8443,
      "endpointIp": "10.0.0.9", "endpointPort": 443,
      "paths": [{"inIp": "192.0.2.1", "inPort": 7000, "outIp": "192.0.2.2"},
                {"inIp": "192.0.2.3", "inPort": 65535, "outIp": "192.0.2.4"}],
      "httpProxy": {"username": "u", "password": "p",
                    "internetDomains": ["a.example", "b.example"], "privateDomains": ["corp"]},
      "tlsServerName": "relay.example", "tlsRootCaFile": "roots.pem"
    }, {"type": "udp", "tlsRootCaFile": )" + JsonString((dir_ / "abs.pem").string()) +
                                              R"(}]
  })");
  auto config = LoadFromPath(path);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->Name, "office");
  EXPECT_EQ(config->ClientID, 42);
  // The size checks use ASSERT so that a short vector ends the test before it is indexed.
  ASSERT_EQ(config->Endpoints.size(), 2u);
  const Endpoint& e = config->Endpoints[0];
  EXPECT_EQ(e.EndpointNum, 3);
  EXPECT_EQ(e.String(), "tcps://127.0.0.1:8443");
  EXPECT_EQ(e.EndpointIP, "10.0.0.9");
  EXPECT_EQ(e.EndpointPort, 443);
  ASSERT_EQ(e.Path.size(), 2u);
  EXPECT_EQ(e.Path[0].InIp, "192.0.2.1");
  EXPECT_EQ(e.Path[0].InPort, 7000);
  EXPECT_EQ(e.Path[0].OutIp, "192.0.2.2");
  EXPECT_EQ(e.Path[1].InPort, 65535);
  EXPECT_EQ(e.HttpPorxy.Username, "u");
  EXPECT_EQ(e.HttpPorxy.Password, "p");
  EXPECT_EQ(e.HttpPorxy.InternetDomains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(e.HttpPorxy.PrivateDomains, (std::vector<std::string>{"corp"}));
  EXPECT_EQ(e.TlsServerName, "relay.example");
  // Root files are found beside the configuration unless given with a full path.
  EXPECT_EQ(e.TlsRootCaFile, (dir_ / "roots.pem").string());
  EXPECT_EQ(config->Endpoints[1].TlsRootCaFile, (dir_ / "abs.pem").string());
}

// Keys match without regard to letter case, and a repeated key is applied in document order. Null
// leaves an earlier scalar value alone, so clientId 7 followed by null stays 7. Unknown keys are
// skipped, but the syntax of their values still counts.
TEST_F(StoreTest, ReadingRules) {
  using Check = std::function<void(const Config&)>;
  // A case that loads must supply a check, since calling an empty std::function throws. Cases that
  // fail leave it empty because it is not called for them.
  struct Case {
    std::string json;
    std::string error;  // empty: loads; otherwise a part of the error text
    Check check;
  } cases[] = {
      {R"({"CLIENTID": 5})", "", [](const Config& c) { EXPECT_EQ(c.ClientID, 5); }},
      {R"({"clientId": 1, "ClientId": 2})", "", [](const Config& c) { EXPECT_EQ(c.ClientID, 2); }},
      // Document order decides, not which key is spelled exactly.
      {R"({"ClientId": 2, "clientId": 1})", "", [](const Config& c) { EXPECT_EQ(c.ClientID, 1); }},
      {R"({"clientId": 7, "clientId": null})", "",
       [](const Config& c) { EXPECT_EQ(c.ClientID, 7); }},
      {R"({"Name": "other"})", "", [](const Config& c) { EXPECT_EQ(c.Name, "other"); }},
      {R"({"nAmE": "a", "NAME": "b"})", "", [](const Config& c) { EXPECT_EQ(c.Name, "b"); }},
      {R"({"Name": null})", "", [](const Config& c) { EXPECT_EQ(c.Name, "cfg"); }},
      {R"({"endpoints": []})", "", [](const Config& c) { EXPECT_TRUE(c.Endpoints.empty()); }},
      {R"({"endpoints": null})", "", [](const Config& c) { EXPECT_TRUE(c.Endpoints.empty()); }},
      {R"({"endpoints": [{"type": "tcp"}], "endpoints": [{"type": "udp"}, null]})", "",
       [](const Config& c) {
         // An ASSERT inside a lambda leaves the lambda, not the test. That is enough here, as it
         // guards the indexing below.
         ASSERT_EQ(c.Endpoints.size(), 2u);
         // A repeated array replaces the earlier one: appending would give three elements, with
         // "tcp" first. The null element still takes a place, as an endpoint with default values.
         EXPECT_EQ(c.Endpoints[0].Type, "udp");
         EXPECT_EQ(c.Endpoints[1].Type, "");
       }},
      {R"({"endpoints": [{"type": "tcp", "paths": null}]})", "",
       [](const Config& c) { EXPECT_TRUE(c.Endpoints.at(0).Path.empty()); }},
      {R"({"endpoints": [{"httpProxy": {"username": "a"}, "httpProxy": {"password": "b"}}]})", "",
       [](const Config& c) {
         // Repeated objects are merged, unlike repeated arrays, so the username from the first
         // httpProxy survives the second.
         EXPECT_EQ(c.Endpoints.at(0).HttpPorxy.Username, "a");
         EXPECT_EQ(c.Endpoints.at(0).HttpPorxy.Password, "b");
       }},
      {R"({"extra": {"a": [1, 2.5, {"b": null}], "c": true}, "endpoints": [{"zz": 1,
          "paths": [{"q": false, "inport": 9}], "httpProxy": {"k": []}}]})",
       "", [](const Config& c) { EXPECT_EQ(c.Endpoints.at(0).Path.at(0).InPort, 9); }},
      {R"({"clientId": 9223372036854775807, "endpoints": [{"localPort": -9223372036854775808}]})",
       "",
       [](const Config& c) {
         // Both ends of the signed 64-bit range must load exactly, and one step beyond either end
         // must fail. A reader that went through double would miss this, since a double cannot
         // hold 9223372036854775807. The 0 to 65535 limit applies to inPort, not to localPort.
         EXPECT_EQ(c.ClientID, INT64_MAX);
         EXPECT_EQ(c.Endpoints.at(0).LocalPort, INT64_MIN);
       }},
      {"  {}\r\n\t ", "", [](const Config&) {}},
      {R"({"endpoints": [{"paths": [{"inPort": 65536}]}]})", "endpoints[0].paths[0].inPort", {}},
      {R"({"endpoints": [{"paths": [{"inPort": -1}]}]})", "0 to 65535", {}},
      {R"({"endpoints": [{"localPort": "80"}]})", "endpoints[0].localPort must be an integer", {}},
      {R"({"endpoints": [{"localPort": 80.5}]})", "not 80.5", {}},
      {R"({"endpoints": [{"localPort": 1e2}]})", "not 1e2", {}},
      {R"({"endpoints": [{"localPort": 80.0}]})", "not 80.0", {}},
      {R"({"clientId": 9223372036854775808})", "does not fit", {}},
      {R"({"clientId": 18446744073709551615})", "does not fit", {}},
      {R"({"clientId": -9223372036854775809})", "does not fit", {}},
      {R"({"clientId": 100000000000000000000000})", "does not fit", {}},
      {R"({"clientId": true})", "clientId must be an integer", {}},
      {R"({"Name": 5})", "Name must be a string", {}},
      {R"({"endpoints": {}})", "endpoints must be an array", {}},
      {R"({"endpoints": [1]})", "endpoints[0] must be an object", {}},
      {R"({"endpoints": [{"paths": "x"}]})", "must be an array", {}},
      {R"({"endpoints": [{"httpProxy": []}]})", "httpProxy must be an object", {}},
      {R"({"endpoints": [{"httpProxy": {"privateDomains": ["a", 1]}}]})",
       "privateDomains[1] must be a string",
       {}},
      {"[]", "document must be an object", {}},
      {"null", "document must be an object", {}},
      {"\xEF\xBB\xBF{}", "byte-order mark", {}},
      {"{} x", "parse error", {}},
      {"{}{}", "parse error", {}},
      {"", "parse error", {}},
      {"not json", "parse error", {}},
      {R"({"clientId": 1,})", "parse error", {}},
      // A syntax error further on outweighs an earlier type error.
      {R"({"clientId": "x", )", "parse error", {}},
      {"{\"clientId\": 1} // note", "parse error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The file is named cfg.json, which is why the case with a null Name expects "cfg".
    auto config = LoadFromPath(Write("cfg.json", c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().Message();
      c.check(*config);
    } else {
      ASSERT_FALSE(config.has_value());
      // Looks for a part of the message, so a case can pin the field path or the reason without
      // fixing the full wording.
      EXPECT_NE(config.error().Message().find(c.error), std::string::npos)
          << config.error().Message();
    }
  }
}

// A load error reaches the ring log, so it must not quote the bytes where the
// reader stopped: they can be a proxy password or user name.
TEST_F(StoreTest, ParseErrorsDoNotQuoteTheTextTheyStoppedIn) {
  const std::string secret = "s3cretPa55";
  // The three files stop the reader in or just after the secret: at the invalid escape \q, at the
  // end of the file inside the string, and at a raw tab, which JSON does not allow in a string.
  const std::string files[] = {
      R"({"endpoints": [{"httpProxy": {"password": ")" + secret + R"(\q"}}]})",
      R"({"endpoints": [{"httpProxy": {"password": ")" + secret,
      R"({"endpoints": [{"httpProxy": {"username": ")" + secret + "\t\"}}]}",
  };
  for (const std::string& json : files) {
    SCOPED_TRACE(json);
    auto config = LoadFromPath(Write("cfg.json", json));
    ASSERT_FALSE(config.has_value());
    const std::string text = config.error().Message();
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    // Searching for the first four characters, "s3cr", also catches a message that quotes the
    // secret in shortened form.
    EXPECT_EQ(text.find(secret.substr(0, 4)), std::string::npos) << text;
  }
}

TEST_F(StoreTest, HostileInputGivesAnErrorOrACleanLoad) {
  // Nesting this deep would exhaust the stack of a reader that calls itself once per level. It
  // must load under an ignored key and give an ordinary error where the type is wrong or the
  // brackets stay open.
  const std::string deep_open(100000, '['), deep_close(100000, ']');
  // 4 << 20 is 4194304 characters, so a single string value of 4 MiB has to load.
  const std::string long_text(4 << 20, 'x');
  // Number size is judged by value, not by digit count: 1 followed by 300 zeros fits in a double,
  // whose limit is near 1.8e308, but 5000 zeros do not. Invalid UTF-8 is refused even in a key
  // that would be skipped. The last case passes its length, 16, so that the string keeps the zero
  // byte and the brace after it.
  struct Case {
    std::string json;
    bool loads;
  } cases[] = {
      {R"({"skip": )" + deep_open + deep_close + "}", true},
      {R"({"endpoints": )" + deep_open + deep_close + "}", false},
      {deep_open + deep_close, false},
      {R"({"skip": )" + deep_open, false},
      {std::string(100000, '{'), false},
      // Numbers beyond a double's range fail even where they would be ignored.
      {R"({"skip": 1)" + std::string(5000, '0') + "}", false},
      {R"({"skip": 1e999})", false},
      {R"({"skip": 1)" + std::string(300, '0') + "}", true},
      {R"({"Name": "n", "endpoints": [{"type": ")" + long_text + R"("}]})", true},
      {"{\"endpoints\": [{\"type\": \"a\xFF\"}]}", false},
      {"{\"\xC0\xAF\": 1}", false},
      {std::string("{\"clientId\": 1\0}", 16), false},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 40 characters, since some documents run to megabytes.
    SCOPED_TRACE(c.json.substr(0, 40));
    auto config = LoadFromPath(Write("cfg.json", c.json));
    EXPECT_EQ(config.has_value(), c.loads);
  }
}

TEST_F(StoreTest, NameComesFromThePath) {
  // The content is an empty object throughout, so the name and both errors can come from the path
  // alone.
  auto config = LoadFromPath(Write("x.conf.json", "{}"));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->Name, "x.conf");
  config = LoadFromPath(Write("con.json", "{}"));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Message(), "Zum name is not valid");
  config = LoadFromPath(Write("cfg.txt", "{}"));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Message(), "Path must end in either .json or .conf");
}

// The name a TLS relay checks must be usable as a DNS name or be an IP
// address; anything else would leave the certificate's name unchecked or
// never match, so the load fails and names the endpoint.
TEST_F(StoreTest, TlsServerNameMustBeUsable) {
  struct Case {
    std::string name;  // as a JSON string literal's content
    bool loads;
  } cases[] = {
      {"relay.example", true},
      {"Relay-1.example.", true},
      {"a.example.test.", true},
      {"a.example.test..", false},
      {".", false},
      {"a_b.example", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"", true},
      {"relay.example\\u0000evil.example", false},
      {"relay.example\\u0000", false},
      {"relay example", false},
      {"relay..example", false},
      {".example", false},
      {"relay.example\\n", false},
      {"rel\\u00e4y.example", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + ".example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("tls.json", R"({"endpoints": [{"type": "tcp", "localPort": 1},
        {"type": "tcps", "localIp": "127.0.0.1", "localPort": 8443, "tlsServerName": ")" +
                                             c.name + R"("}]})");
    auto config = LoadFromPath(path);
    if (c.loads) {
      ASSERT_TRUE(config.has_value()) << config.error().Message();
      // A name ends in no dot (one final dot names the same DNS name): it goes
      // out as server name indication, which may not end in one, and is
      // matched against certificates, which never hold one.
      std::string expected = c.name;
      // Removing one dot is enough because names ending in two are refused: "Relay-1.example."
      // becomes "Relay-1.example", with its letter case kept. The empty check comes first because
      // back() on an empty string is undefined. Comparing with c.name works because the names that
      // load contain no JSON escapes.
      if (!expected.empty() && expected.back() == '.') expected.pop_back();
      EXPECT_EQ(config->Endpoints[1].TlsServerName, expected);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_NE(config.error().Message().find("tcps://127.0.0.1:8443"), std::string::npos)
          << config.error().Message();
      EXPECT_NE(config.error().Message().find("tlsServerName"), std::string::npos)
          << config.error().Message();
    }
  }
}

TEST_F(StoreTest, UnreadableFile) {
  std::string missing = (dir_ / "missing.json").string();
  auto config = LoadFromPath(missing);
  ASSERT_FALSE(config.has_value());
  // Pins the operation and the path, and leaves the reason after the colon open.
  EXPECT_TRUE(config.error().Message().starts_with("open " + missing + ": "))
      << config.error().Message();

  // A folder can carry a valid ending, so its name passes and the load has to fail on reading.
  fs::create_directories(dir_ / "folder.json");
  EXPECT_FALSE(LoadFromPath((dir_ / "folder.json").string()).has_value());
}

}  // namespace
}  // namespace gavo::conf
