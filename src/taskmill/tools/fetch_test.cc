/*
 * Tests the fetch tool in two layers: tables of cases for the pure helpers (address validation,
 * the plain-http decision, redirect resolution and same-origin checks, request headers, output
 * formatting, address kinds), then whole calls of the tool's handler against a local HTTPS test
 * site started once per suite. In the site tests every test host name goes through a counting
 * resolver that maps it to loopback, so the configuration must allow private addresses to reach
 * the site. Each call points certificate lookup at the site's CA through environment variables for
 * its duration. The site's request counter, read over a separate client, shows whether a refused
 * call ever connected.
 */
#include "taskmill/tools/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "taskmill/providers/endpoint.h"
#include "taskmill/providers/http.h"
#include "tests/fakes/site_server.h"

namespace taskmill::tools {
namespace {

TEST(FetchTool, Declaration) {
  Tool tool = FetchTool{}.tool();
  EXPECT_EQ(tool.name, "fetch");
  EXPECT_TRUE(tool.concurrent);
  ASSERT_TRUE(tool.description);
  EXPECT_TRUE(
      tool.description->starts_with("Fetch a URL over HTTPS and return its content as text"));
  EXPECT_TRUE(tool.description->ends_with("use `curl`, if a tool is registered to run it."));
  EXPECT_EQ(tool.schema_document()["required"], Json::parse(R"(["url"])"));
  EXPECT_EQ(tool.schema_document()["examples"][1]["max_length"], 300000);
  // Empty arguments, so the effective bound is the configured one alone: absent gives the 60 s
  // default.
  EXPECT_EQ(tool.timeout.effective(Json::object()), std::chrono::milliseconds(60'000));

  FetchTool configured;
  configured.timeout = std::chrono::milliseconds(1500);
  EXPECT_EQ(configured.tool().timeout.effective(Json::object()), std::chrono::milliseconds(1500));
  configured.timeout = std::chrono::nanoseconds(1);
  // One nanosecond is raised to one millisecond rather than rounded down to zero, which would mean
  // no bound at all.
  EXPECT_EQ(configured.tool().timeout.effective(Json::object()), std::chrono::milliseconds(1));
  configured.timeout = std::chrono::milliseconds(0);
  // Zero is "none": no bound, reported as nullopt rather than a zero duration.
  EXPECT_EQ(configured.tool().timeout.effective(Json::object()), std::nullopt);
}

// The schema lets any integer through; the handler refuses what is no length, before any
// network activity, as it refuses an invalid address.
TEST(FetchTool, ArgumentsRefusedBeforeAnyRequest) {
  // A default FetchTool refuses private addresses, so the dotless `localhost` case fails in
  // validation; no site is running, so every case must fail before any request.
  Tool tool = FetchTool{}.tool();
  ToolContext context;
  struct Case {
    Json arguments;
    std::string message;
  };
  // -1 and 1.5 are integers or numbers the schema admits, so the handler's own argument check must
  // reject them; the last two cases come from validate_url's failure keys rendered as messages.
  const Case cases[] = {
      {{{"url", "https://example.com/"}, {"max_length", -1}},
       "`fetch` could not read its arguments: `max_length` must be a non-negative integer"},
      {{{"url", "https://example.com/"}, {"max_length", 1.5}},
       "`fetch` could not read its arguments: `max_length` must be a non-negative integer"},
      {{{"url", 7}}, "`fetch` could not read its arguments: `url` must be a string"},
      {{{"url", "ftp://example.com/"}}, "Scheme `ftp` cannot be fetched. Use http or https."},
      {{{"url", "https://localhost/"}},
       "`localhost` is not a publicly resolvable host name. Fetch a public address instead."},
  };
  for (const auto& c : cases) {
    // Failures arrive as a tool_call_failed event carrying a message, not as an exception.
    Event e = (*tool.handler)(c.arguments, context);
    EXPECT_EQ(e.name, "tool_call_failed");
    EXPECT_EQ(e.data.value("message", ""), c.message) << c.arguments.dump();
  }
}

TEST(FetchTool, ValidateUrl) {
  struct Case {
    std::string url;
    std::expected<std::string, FetchFailure> result;
    PrivateAddresses private_addresses = PrivateAddresses::kRefused;
  };
  // Builds the error side of the expected, so EXPECT_EQ compares key and values through
  // FetchFailure's defaulted equality.
  auto refused = [](std::string key, std::vector<std::pair<std::string, std::string>> values = {}) {
    return std::unexpected(FetchFailure{std::move(key), std::move(values)});
  };
  const Case cases[] = {
      {"http://example.com/a", "https://example.com/a"},
      {"https://example.com:8443/a?b=c", "https://example.com:8443/a?b=c"},
      {"https://93.184.216.34/", "https://93.184.216.34/"},
      {"example.com/page", refused("fetch_scheme_missing")},
      {"ftp://example.com/f", refused("fetch_scheme_unsupported", {{"scheme", "ftp"}})},
      {"HTTPS://example.com/", refused("fetch_scheme_unsupported", {{"scheme", "HTTPS"}})},
      {"https://user:pw@example.com/", refused("fetch_credentials_present")},
      {"https:///path", refused("fetch_host_missing")},
      {"https://:443/", refused("fetch_host_missing")},
      {"https://intranet/page", refused("fetch_host_not_resolvable", {{"host", "intranet"}})},
      {"https://intranet:8080/", refused("fetch_host_not_resolvable", {{"host", "intranet"}})},
      {"https://example.com/" + std::string(1980, 'a'),
       "https://example.com/" + std::string(1980, 'a')},
      {"https://example.com/" + std::string(1982, 'a'),
       refused("fetch_too_long", {{"length", "2002"}, {"limit", "2000"}})},
      // Where the host allows private addresses, a test server or an intranet name is
      // reachable as written; the scheme is settled once the host's addresses are known.
      {"http://localhost:8080/a", "http://localhost:8080/a", PrivateAddresses::kAllowed},
      {"https://intranet/page", "https://intranet/page", PrivateAddresses::kAllowed},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/", PrivateAddresses::kAllowed},
      {"http://example.com/a", "http://example.com/a", PrivateAddresses::kAllowed},
      {"https://user:pw@localhost/", refused("fetch_credentials_present"),
       PrivateAddresses::kAllowed},
      {"ftp://localhost/f", refused("fetch_scheme_unsupported", {{"scheme", "ftp"}}),
       PrivateAddresses::kAllowed},
  };
  // The private-address setting changes only the scheme and dot rules; credentials and unsupported
  // schemes are refused either way.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_url(c.url, c.private_addresses), c.result) << c.url;
  }
}

TEST(FetchTool, PlainHttpStaysOnlyForPrivateAddresses) {
  struct Case {
    std::vector<std::string> addresses;
    bool keeps;
  };
  // Every address must be non-public to keep http: one public address among them upgrades, and an
  // empty list also upgrades.
  const Case cases[] = {
      {{"127.0.0.1"}, true},
      {{"10.1.2.3", "::1"}, true},
      {{"192.168.1.5", "93.184.216.34"}, false},  // one public address upgrades the request
      {{"93.184.216.34"}, false},
      {{}, false},  // nothing known: upgraded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_plain_http(c.addresses), c.keeps) << ::testing::PrintToString(c.addresses);
  }
}

TEST(FetchTool, RedirectResolutionAndSameHost) {
  struct Location {
    std::string current, location, resolved;
  };
  // An absolute Location replaces everything, even the scheme; "/root" keeps scheme, host and port
  // but drops the query; "z" replaces the last path segment; a base with no path acts as "/".
  const Location locations[] = {
      {"https://a.test/x/y", "https://b.test/z", "https://b.test/z"},
      {"https://a.test/x/y", "http://a.test/z", "http://a.test/z"},
      {"https://a.test/x/y?q", "/root", "https://a.test/root"},
      {"https://a.test:8443/x/y", "z", "https://a.test:8443/x/z"},
      {"https://a.test", "z", "https://a.test/z"},
      {"https://a.test", "/z", "https://a.test/z"},
  };
  for (const auto& c : locations) {
    EXPECT_EQ(resolve_location(c.current, c.location), c.resolved)
        << c.current << " + " << c.location;
  }
  struct Pair {
    std::string a, b;
    bool same;
  };
  const Pair pairs[] = {
      {"https://a.test/x", "https://a.test/y", true},
      {"https://a.test/x", "https://www.a.test/y", true},
      {"https://www.a.test/x", "https://a.test", true},
      {"https://u@a.test/x", "https://a.test/y", true},
      {"https://a.test/x", "https://docs.a.test/y", false},
      {"https://a.test/x", "http://a.test/x", false},
      {"https://a.test/x", "https://a.test:8443/x", false},
      {"https://a.test/x", "https://A.test/x", false},
      {"https://www.www.a.test/", "https://a.test/", false},
  };
  for (const auto& c : pairs) EXPECT_EQ(is_same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(FetchTool, RequestHeaders) {
  const providers::Headers plain = {{"Accept", "text/markdown, text/html, */*"},
                                    {"User-Agent", "taskmill/0.1.33"}};
  // Without impersonation the two headers are the same for the first request and for a redirect
  // hop.
  EXPECT_EQ(request_headers(false, false), plain);
  EXPECT_EQ(request_headers(false, true), plain);
  auto first = request_headers(true, false);
  auto hop = request_headers(true, true);
  // Impersonation sends eleven headers in a fixed order; index 3 is sec-ch-ua and index 8 is
  // Sec-Fetch-Site, the one value that changes between the first request and a hop.
  ASSERT_EQ(first.size(), 11u);
  std::vector<std::string> names;
  for (auto& [name, value] : first) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language", "sec-ch-ua",
                                             "sec-ch-ua-mobile", "sec-ch-ua-platform",
                                             "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                             "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
  EXPECT_EQ(first[3].second,
            R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")");
  EXPECT_EQ(first[8].second, "none");
  EXPECT_EQ(hop[8].second, "same-origin");
}

TEST(FetchTool, FormatOutput) {
  // The header is 20 + 12 + 25 + 14 + 1 = 72 bytes, and max_length counts it together with the
  // text.
  const std::string header =
      "URL: http://a.test/\nStatus: 200\nContent-Type: text/plain\nSize: 5 bytes\n\n";
  EXPECT_EQ(format_output("http://a.test/", 200, "text/plain", 5, "hello", 100'000),
            header + "hello");
  // 72 + 5 fits "hello" exactly, so no note; at 72 + 4 the text is cut to "hell" and the note is
  // added beyond the limit, not counted in it.
  EXPECT_EQ(format_output("http://a.test/", 200, "text/plain", 5, "hello", header.size() + 5),
            header + "hello");
  EXPECT_EQ(format_output("http://a.test/", 200, "text/plain", 5, "hello", header.size() + 4),
            header + "hell\n\n[Content truncated...]");
  // 50 is below the 72-byte header, so the cut falls inside the header itself.
  EXPECT_EQ(format_output("http://a.test/", 200, "text/plain", 5, "hello", 50),
            header.substr(0, 50) + "\n\n[Content truncated...]");
  // The cut never splits a character: "é" is two bytes.
  EXPECT_EQ(format_output("http://a.test/", 200, "text/plain", 5, "a\u00e9", header.size() + 2),
            header + "a\n\n[Content truncated...]");
}

TEST(FetchTool, AddressKinds) {
  struct Case {
    std::string address;
    std::string kind;
  };
  const Case cases[] = {
      {"93.184.216.34", ""},
      {"8.8.8.8", ""},
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.1", ""},
      {"192.168.1.1", "private"},
      {"100.64.0.1", "private"},
      {"169.254.169.254", "link-local"},
      {"0.0.0.0", "unspecified"},
      {"224.0.0.1", "multicast"},
      {"255.255.255.255", "reserved"},
      {"2606:2800:220:1::1", ""},
      {"::1", "loopback"},
      {"::", "unspecified"},
      {"fe80::1", "link-local"},
      {"fd00:ec2::254", "unique-local"},
      {"fc00::1", "unique-local"},
      {"ff02::1", "multicast"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:8.8.8.8", ""},
      {"64:ff9b::a00:1", "private"},
      {"2002:c0a8:101::1", "private"},
      {"not an address", "unspecified"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_kind(c.address), c.kind) << c.address;
  // A public (empty) kind always passes; the private kinds pass only with the host's flag;
  // unspecified and multicast fail even with it.
  EXPECT_TRUE(address_allowed("", false));
  EXPECT_FALSE(address_allowed("loopback", false));
  EXPECT_TRUE(address_allowed("loopback", true));
  EXPECT_TRUE(address_allowed("link-local", true));
  EXPECT_FALSE(address_allowed("unspecified", true));
  EXPECT_FALSE(address_allowed("multicast", true));
}

// ---------------------------------------------------------------------------------------
// Against the local test site over HTTPS

class ScopedEnv {
 public:
  // The previous value is saved before overwriting, and a null value unsets the variable; name_
  // keeps the pointer, so the name must outlive the object (string literals here).
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets a variable that was absent, so later tests see the
  // environment as it was.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FetchSite : public ::testing::Test {
 protected:
  // Starts the site once for the whole suite; release() moves ownership into the static pointer
  // that TearDownTestSuite deletes, and the error text is kept for every test's SetUp to print.
  static void SetUpTestSuite() {
    std::string error;
    site_ = testing::SiteServerProcess::start(error).release();
    start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    delete start_error_;
  }

  void SetUp() override {
    // A failed start stops each test here with the start error instead of crashing on a null site.
    ASSERT_NE(site_, nullptr) << *start_error_;
    // site.test exists only in config()'s resolver, which maps it to 127.0.0.1.
    base_ = "https://site.test:" + std::to_string(site_->port());
  }

  // The test names point at the local site; nothing else resolves.
  FetchTool config() {
    // Private addresses are allowed because every test name maps to loopback; without this the
    // tool refuses the site outright.
    FetchTool config;
    config.allow_private_addresses = true;
    // Captures this to count lookups per host in lookups_, so the returned FetchTool must not
    // outlive the fixture. zero.site.test maps to the unspecified address, and any other name
    // fails with a message that appears in the tool's error text.
    config.resolver = [this](const std::string& host) -> Result<std::vector<std::string>> {
      ++lookups_[host];
      if (host == "site.test" || host == "www.site.test" || host == "other.site.test") {
        return std::vector<std::string>{"127.0.0.1"};
      }
      if (host == "zero.site.test") return std::vector<std::string>{"0.0.0.0"};
      return fail(ErrorKind::kMessage, "Name or service not known");
    };
    return config;
  }

  Event call(const FetchTool& config, Json arguments) {
    // Both variables are restored when the call returns; the certificate directory is unset so
    // that lookup is steered to the site's CA file alone.
    ScopedEnv file("SSL_CERT_FILE", site_->ca_file().c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    ToolContext context;
    context.dir = "/";
    // A fresh Tool is built from the configuration for each call, so a test's changes to a
    // FetchTool take effect.
    return (*config.tool().handler)(arguments, context);
  }
  Event call(Json arguments) { return call(config(), std::move(arguments)); }

  // Requests the site has answered so far.
  int served() {
    ScopedEnv file("SSL_CERT_FILE", site_->ca_file().c_str());
    // Asks the site directly by IP over its own client, bypassing the tool and its resolver; -1
    // stands for any failure to read the count.
    auto client = providers::Endpoint::build_client(std::chrono::seconds(10));
    providers::HttpRequestOptions request;
    request.url = "https://127.0.0.1:" + std::to_string(site_->port()) + "/__requests";
    auto response = (*client)->start(std::move(request));
    if (!response) return -1;
    auto body = (*response)->read_to_end({});
    return body ? std::stoi(*body) : -1;
  }

  // Checks the event kind first, then returns the field, empty when absent.
  static std::string output(const Event& e) {
    EXPECT_EQ(e.name, "tool_call_finished") << e.data.dump();
    return e.data.value("output", std::string());
  }
  static std::string message(const Event& e) {
    EXPECT_EQ(e.name, "tool_call_failed") << e.data.dump();
    return e.data.value("message", std::string());
  }

  static testing::SiteServerProcess* site_;
  static std::string* start_error_;
  std::string base_;
  std::map<std::string, int> lookups_;
};

testing::SiteServerProcess* FetchSite::site_ = nullptr;
std::string* FetchSite::start_error_ = nullptr;

TEST_F(FetchSite, HtmlPageOverHttpsShownWithTheAddressAsWritten) {
  // Connected to the address the tool looked up: site.test exists nowhere but in the test's
  // resolver. (Written with http, it would stay http: the address is private and allowed.)
  const std::string url = "https://site.test:" + std::to_string(site_->port()) + "/page.html";
  const std::string out = output(call({{"url", url}}));
  EXPECT_TRUE(out.starts_with("URL: " + url +
                              "\nStatus: 200\nContent-Type: text/html; charset=utf-8\nSize: "))
      << out;
  // The HTML is turned into headings, list items and links; the relative link comes back absolute,
  // against the page's address.
  EXPECT_TRUE(out.ends_with(" bytes\n\n# Welcome\n\nCaf\u00e9 & more, see [the intro](" + base_ +
                            "/docs/intro.html).\n\n- one\n- two"))
      << out;
  // Text the page holds but that the conversion drops must not appear in the output.
  EXPECT_EQ(out.find("do not show"), std::string::npos);
}

TEST_F(FetchSite, Answers) {
  struct Case {
    std::string path;
    std::string tail;  // the output's end
  };
  // Non-HTML bodies are passed through. /latin1 reports 4 bytes, the body as received, while
  // "café" in the output takes 5 bytes of UTF-8.
  const Case cases[] = {
      {"/data.json", "Content-Type: application/json\nSize: 13 bytes\n\n{\"a\": [1, 2]}"},
      {"/status/404", "Status: 404\nContent-Type: text/plain\nSize: 12 bytes\n\nno such page"},
      {"/latin1", "Size: 4 bytes\n\ncaf\u00e9"},
      // A 303 is an answer, not a redirect to follow.
      {"/redirect?status=303&to=/page.html",
       "Status: 303\nContent-Type: text/plain\nSize: 5 bytes\n\nmoved"},
      // Same-host redirects are followed: relative, absolute with "www." added.
      {"/redirect?to=/data.json", "{\"a\": [1, 2]}"},
      {"/redirect?status=308&to=https://www.site.test:" + std::to_string(site_->port()) +
           "/data.json",
       "{\"a\": [1, 2]}"},
  };
  for (const auto& c : cases) {
    const std::string out = output(call({{"url", base_ + c.path}}));
    EXPECT_TRUE(out.ends_with(c.tail)) << c.path << "\n" << out;
  }
  // The limit of 60 bytes covers the header too, so the output is exactly 60 bytes plus the note.
  const std::string cut = output(call({{"url", base_ + "/data.json"}, {"max_length", 60}}));
  EXPECT_TRUE(cut.ends_with("\n\n[Content truncated...]")) << cut;
  EXPECT_EQ(cut.size(), 60 + std::string("\n\n[Content truncated...]").size());
}

TEST_F(FetchSite, RedirectsThatEndTheCall) {
  const std::string port = std::to_string(site_->port());
  const std::string away = "https://other.site.test:" + port + "/page.html";
  // A redirect to another host is a finished call whose output tells the model where to go, not a
  // failure.
  EXPECT_EQ(
      output(call({{"url", base_ + "/redirect?to=" + away}})),
      "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: " + base_ +
          "/redirect?to=" + away + "\nRedirect URL: " + away +
          "\nStatus: 302\n\nTo fetch the content, make a new fetch request with the redirect URL.");
  EXPECT_EQ(
      message(call({{"url", base_ + "/redirect"}})),
      "The address redirected without a Location header, so there is nowhere to follow. Fetch "
      "the final address directly.");

  // Ten hops are followed; the eleventh redirect ends the call.
  const int before = served();
  EXPECT_EQ(
      message(call({{"url", base_ + "/chain/0"}})),
      "The address redirected more than 10 times and was not followed further. Fetch the final "
      "address directly.");
  // Eleven requests reach the site: the first and ten hops; the eleventh redirect response is not
  // followed.
  EXPECT_EQ(served() - before, 11);
}

TEST_F(FetchSite, HeadersOnFirstRequestAndHop) {
  // The site's /headers page answers with the request's headers as a JSON array of pairs, read
  // from after the output's blank line.
  auto headers_of = [](const std::string& out) {
    std::map<std::string, std::string> map;
    for (auto& pair : Json::parse(out.substr(out.find("\n\n") + 2))) map[pair[0]] = pair[1];
    return map;
  };
  auto plain = headers_of(output(call({{"url", base_ + "/headers"}})));
  EXPECT_EQ(plain["User-Agent"], "taskmill/0.1.33");
  EXPECT_EQ(plain["Accept"], "text/markdown, text/html, */*");
  // Plain requests send no Accept-Encoding header.
  EXPECT_EQ(plain.count("Accept-Encoding"), 0u);

  FetchTool browser = config();
  browser.impersonate = true;
  auto direct = headers_of(output(call(browser, {{"url", base_ + "/headers"}})));
  EXPECT_TRUE(direct["User-Agent"].starts_with("Mozilla/5.0 (Macintosh;"));
  EXPECT_EQ(direct["Sec-Fetch-Site"], "none");
  // A same-host redirect is a hop, so its headers carry same-origin.
  auto hop = headers_of(output(call(browser, {{"url", base_ + "/redirect?to=/headers"}})));
  EXPECT_EQ(hop["Sec-Fetch-Site"], "same-origin");
  EXPECT_EQ(hop["sec-ch-ua-platform"], "\"macOS\"");
}

TEST_F(FetchSite, BodiesOverTheLimitAreRefused) {
  // /big declares one byte more than the limit, and the call fails with both numbers.
  EXPECT_EQ(
      message(call({{"url", base_ + "/big"}})),
      "The response is 10485761 bytes, over the 10485760 byte limit, and was not read. Fetch a "
      "smaller page.");
  // A chunked body's size is not known in advance, so only the start and the end of the message
  // are checked.
  const std::string chunked = message(call({{"url", base_ + "/big-chunked"}}));
  EXPECT_TRUE(chunked.starts_with("The response is 104")) << chunked;
  EXPECT_TRUE(chunked.ends_with(
      "bytes, over the 10485760 byte limit, and was not read. Fetch a smaller page."));
}

TEST_F(FetchSite, PrivateAddressesRefusedUnlessAllowed) {
  const std::string port = std::to_string(site_->port());
  const int before = served();
  // The host's setting is off: a loopback address is refused before any connection, whether
  // written as such or reached through a name.
  FetchTool strict;
  // A default FetchTool uses the system resolver and refuses loopback, even in the shorthand
  // "127.1", which resolves to 127.0.0.1.
  EXPECT_EQ(message(call(strict, {{"url", "https://127.0.0.1:" + port + "/page.html"}})),
            "`127.0.0.1` resolves to the loopback address 127.0.0.1; this tool never connects to "
            "such addresses. Fetch a public address instead.");
  EXPECT_EQ(message(call(strict, {{"url", "https://127.1:" + port + "/page.html"}})),
            "`127.1` resolves to the loopback address 127.0.0.1; this tool never connects to such "
            "addresses. Fetch a public address instead.");
  FetchTool named = config();
  named.allow_private_addresses = false;
  EXPECT_EQ(message(call(named, {{"url", base_ + "/page.html"}})),
            "`site.test` resolves to the loopback address 127.0.0.1; this tool never connects to "
            "such addresses. Fetch a public address instead.");
  // The site's count is unchanged, so none of the refusals connected.
  EXPECT_EQ(served(), before);

  // Every hop is checked again: www.site.test points somewhere never allowed.
  FetchTool allowed = config();
  // Replaces the counting resolver: site.test is allowed, but the redirect target resolves to an
  // address refused even with private addresses allowed.
  allowed.resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{host == "www.site.test" ? "0.0.0.0" : "127.0.0.1"};
  };
  EXPECT_EQ(
      message(call(allowed, {{"url", base_ + "/redirect?to=https://www.site.test:" + port + "/"}})),
      "`www.site.test` resolves to the unspecified address 0.0.0.0; this tool never connects "
      "to such addresses. Fetch a public address instead.");
  // One request was served, the first; the hop was refused after its own lookup and never sent.
  EXPECT_EQ(served(), before + 1);

  // The resolver's failure text is carried into the message, with the host named.
  EXPECT_EQ(message(call({{"url", "https://nowhere.test/"}})),
            "The request failed: could not resolve host nowhere.test: Name or service not known. "
            "Check the address, or fetch a different one.");
}

}  // namespace
}  // namespace taskmill::tools
