/*
 * Implements the fetch tool: it validates a URL, resolves and vets its host's addresses, issues a
 * GET through a shared HTTP client, follows same-origin redirects by hand, and returns the body as
 * text, with HTML turned into readable text. FetchTool::tool builds the Tool, whose handler makes
 * a Fetcher for each call, while all calls of that Tool share one ClientSlot that creates the
 * client lazily under a mutex. Each request connects to the address check_host approved, when it
 * pinned one, and each redirect hop is revalidated and rechecked before it is requested. Failures
 * are FetchFailure keys and values, rendered through the context's templates into failed events.
 */
#include "taskmill/tools/fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "taskmill/base/mutex.h"
#include "taskmill/providers/http.h"
#include "taskmill/tools/html_text.h"

namespace taskmill::tools {

namespace {

// Tool description shown to the model; it states the tool's limits in words, so a change to the
// limit constants or the default timeout leaves this text out of step until it is edited too.
constexpr std::string_view kDescription =
    "Fetch a URL over HTTPS and return its content as text: HTML becomes readable plain text, "
    "while JSON, text, and markdown pass through. HTTP is upgraded to HTTPS. Output is "
    "truncated to `max_length` chars (default 100 000). Limits: 60 s timeout, 10 MB body cap, "
    "10 same-host redirect hops.\n"
    "\n"
    "- A cross-host redirect is surfaced, not followed: the tool returns a `REDIRECT DETECTED` "
    "message with the new URL; call `fetch` again with it.\n"
    "- Authenticated or private URLs fail; do not retry. Fall back to a specialized tool if one "
    "is registered.\n"
    "\n"
    "## When NOT to use\n"
    "\n"
    "- Private/authenticated URLs (Nextcloud, GitLab, Confluence, Jira, dashboards): check for "
    "a specialized tool first.\n"
    "- GitHub URLs: prefer `gh pr view` / `gh issue view` / `gh api`, if a tool is registered "
    "to run them.\n"
    "- Custom headers, methods, or bodies: use `curl`, if a tool is registered to run it.";

// Parsed once, on first use, and kept for the life of the process; tool() aborts if the Tool does
// not accept it.
const Json& fetch_schema() {
  static const Json schema = Json::parse(R"({
    "type": "object",
    "description": "Fetch one URL as text.",
    "properties": {
      "url": {
        "type": "string",
        "description": "The URL to fetch. HTTP is upgraded to HTTPS. Max length 2000 characters."
      },
      "max_length": {
        "type": "integer",
        "description": "Max response length in characters (default: 100000). Increase only if the content is known to exceed the default."
      }
    },
    "required": [
      "url"
    ],
    "examples": [
      { "url": "https://example.com/docs/getting-started" },
      { "url": "https://example.com/api/reference.json", "max_length": 300000 }
    ]
  })");
  return schema;
}

// Builds a FetchFailure: a template key plus the name/value pairs that fail_with renders into it.
FetchFailure failure(std::string key,
                     std::vector<std::pair<std::string, std::string>> values = {}) {
  return FetchFailure{std::move(key), std::move(values)};
}

// Visible ASCII and tabs only: what a header value must be to be used.
bool printable_ascii(std::string_view s) {
  // Refuses DEL (0x7F) and every byte from 0x80 up, so UTF-8 text in a header is refused too; an
  // empty string passes.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '\t' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  });
}

// Case-insensitive substring search, byte by byte. Bytes are passed to tolower as unsigned values,
// so bytes above 0x7F never reach it as negative numbers. An empty needle matches at the start.
bool icontains(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it != haystack.end();
}

// Scheme, authority (user part removed) split into host and port.
struct Origin {
  // Views into the URL given to origin_parts, valid only while that string lives.
  std::string_view scheme, host, port;
};

Origin origin_parts(std::string_view url) {
  Origin o;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return o;
  o.scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t colon = authority.find(':');
  o.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) o.port = authority.substr(colon + 1);
  if (o.host.starts_with("www.")) o.host.remove_prefix(4);
  return o;
}

// The host name to look up: the authority's host, ended by anything that ends it in a URL.
std::string lookup_host(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/?#")));
}

// Classifies an IPv4 address held as a host-order integer; an empty result means public. Each test
// masks the top bits: for in(0xAC100000, 12) the mask is 0xFFF00000, so 0xAC1F0001 & mask equals
// 0xAC100000 and is private, while 0xAC200001 gives 0xAC200000 and is not.
std::string_view v4_kind(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    // bits == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0x00000000, 8)) return "unspecified";  // "this network"; 0.0.0.0 reaches the host
  if (in(0x7F000000, 8)) return "loopback";
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return "private";
  if (in(0x64400000, 10)) return "private";  // carrier-grade NAT
  if (in(0xA9FE0000, 16)) return "link-local";
  if (in(0xE0000000, 4)) return "multicast";
  if (in(0xF0000000, 4)) return "reserved";                         // and the broadcast address
  if (in(0xC0000000, 24) || in(0xC6120000, 15)) return "reserved";  // protocol, benchmarking
  return "";
}

// Classifies 16 network-order IPv6 bytes. Where the address carries an embedded IPv4 address, it
// returns that address's kind; otherwise it returns the IPv6 range's kind. An empty result means
// public.
std::string_view v6_kind(const unsigned char* b) {
  auto zero = [b](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // Reads four bytes starting at i as a big-endian IPv4 value, the form v4_kind expects.
  auto v4_at = [b](int i) {
    return static_cast<std::uint32_t>(b[i]) << 24 | static_cast<std::uint32_t>(b[i + 1]) << 16 |
           static_cast<std::uint32_t>(b[i + 2]) << 8 | b[i + 3];
  };
  if (zero(0, 16)) return "unspecified";
  if (zero(0, 15) && b[15] == 1) return "loopback";
  // IPv4-mapped (::ffff:a.b.c.d) and the old IPv4-compatible form (::a.b.c.d).
  if (zero(0, 10) && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
    return v4_kind(v4_at(12));
  }
  // NAT64 (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::) carry an IPv4 address too.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) {
    return v4_kind(v4_at(12));
  }
  // Only a non-public embedded address decides the result here; a public one falls through the
  // checks below and ends as public.
  if (b[0] == 0x20 && b[1] == 0x02) {
    if (auto kind = v4_kind(v4_at(2)); !kind.empty()) return kind;
  }
  // Masking the second byte with 0xC0 tests the top ten bits, which tells fe80::/10 from
  // fec0::/10.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return "private";  // the old site-local range
  // The mask 0xFE covers both fc and fd as first bytes.
  if ((b[0] & 0xFE) == 0xFC) return "unique-local";
  if (b[0] == 0xFF) return "multicast";
  return "";
}

// An unset timeout gives kFetchDefaultTimeout. A set one is rounded up to whole milliseconds, so a
// sub-millisecond timeout does not become zero, which tool() treats as no timeout.
std::chrono::milliseconds bound(const FetchTool& config) {
  if (!config.timeout) return kFetchDefaultTimeout;
  return std::chrono::ceil<std::chrono::milliseconds>(*config.timeout);
}

// Shared by every call of one tool: the HTTP client, built with the first call (so that
// SSL_CERT_FILE and SSL_CERT_DIR are read when the tool is used, as for endpoints).
struct ClientSlot {
  Mutex mutex;
  std::shared_ptr<providers::HttpClient> client GUARDED_BY(mutex);

  // The first successful call builds and caches the client, while a failed build caches nothing,
  // so the next call tries again. The mutex is held across the build, so concurrent first calls
  // build only one client.
  Result<std::shared_ptr<providers::HttpClient>> get() {
    MutexLock lock(mutex);
    if (client) return client;
    auto built = providers::Endpoint::build_client(std::chrono::milliseconds(0));
    if (!built) return fail(std::move(built.error()));
    client = std::move(*built);
    return client;
  }
};

// Carries out one fetch call. It holds references to the tool's config, the call's context and the
// shared slot, so it must not outlive the handler invocation that creates it.
class Fetcher {
 public:
  Fetcher(const FetchTool& config, const ToolContext& context, ClientSlot& slot)
      : config_(config), context_(context), slot_(slot) {}

  // Reads its arguments itself. A missing or non-string url, or a max_length that is negative,
  // fractional or not a number, fails before any network work, while a null max_length counts as
  // absent.
  Event run(const Json& arguments) {
    const Json* url_arg = nullptr;
    if (arguments.is_object()) {
      if (auto it = arguments.find("url"); it != arguments.end()) url_arg = &*it;
    }
    if (url_arg == nullptr || !url_arg->is_string()) {
      return failed("`fetch` could not read its arguments: `url` must be a string");
    }
    std::size_t max_length = kFetchDefaultMaxLength;
    if (auto it = arguments.find("max_length"); it != arguments.end() && !it->is_null()) {
      // Unsigned values are clamped to SIZE_MAX so that a huge number still fits a narrower
      // size_t.
      if (it->is_number_unsigned()) {
        max_length =
            static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), SIZE_MAX));
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        max_length = static_cast<std::size_t>(it->get<std::int64_t>());
      } else {
        return failed(
            "`fetch` could not read its arguments: `max_length` must be a non-negative integer");
      }
    }
    const std::string& url = url_arg->get_ref<const std::string&>();
    // The first URL is checked for length, scheme, credentials and host; with private addresses
    // refused, an http URL comes back as https.
    auto validated = validate_url(url, private_addresses());
    if (!validated) return fail_with(validated.error());

    auto client = slot_.get();
    if (!client)
      return fail_with(failure("fetch_request_failed", {{"error", client.error().display()}}));

    // requests counts the requests already made: 0 for the first, more on hops. With a limit of N,
    // N redirects are followed and a redirect on the request after them fails.
    std::string current = *validated;
    for (int requests = 0;; ++requests) {
      // Runs on every hop, so each request is checked against addresses resolved just before it;
      // it may also rewrite current from http to https.
      auto pinned = check_host(current);
      if (!pinned) return std::move(pinned.error());

      providers::HttpRequestOptions request;
      request.method = providers::HttpMethod::kGet;
      request.url = current;
      request.headers = request_headers(config_.impersonate, requests > 0);
      // Redirects are manual so that this loop sees every hop and can vet it.
      request.redirects = providers::Redirects::kManual;
      request.decompression = providers::Decompression::kOff;
      request.total_timeout = bound(config_);
      // Pins the connection to the vetted address. When none was pinned, the client does its own
      // lookup.
      request.connect_address = std::move(*pinned);
      auto response = (*client)->start(std::move(request), context_.stop);
      if (!response)
        return fail_with(failure("fetch_request_failed", {{"error", response.error().message}}));
      providers::HttpResponse& r = **response;
      const int status = r.status();

      // Only these four statuses are followed; any other status, 303 included, goes to answer with
      // its body.
      if (status == 301 || status == 302 || status == 307 || status == 308) {
        auto location = r.header("location");
        // A missing or non-printable Location ends the call as an error, not as a final answer.
        if (!location || !printable_ascii(*location)) {
          return fail_with(failure("fetch_redirect_location_missing"));
        }
        std::string next = resolve_location(current, *location);
        if (!is_same_origin(current, next)) {
          return finished(
              "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: " +
              *validated + "\nRedirect URL: " + next + "\nStatus: " + std::to_string(status) +
              "\n\nTo fetch the content, make a new fetch request with the redirect URL.");
        }
        // Checked only after the cross-origin case, so a cross-host redirect is still reported
        // when the limit has been reached.
        if (requests >= kFetchMaxRedirects) {
          return fail_with(
              failure("fetch_too_many_redirects", {{"limit", std::to_string(kFetchMaxRedirects)}}));
        }
        // A hop is held to the rules of a first address (no credentials, bounded length).
        auto hop = validate_url(next, private_addresses());
        if (!hop) return fail_with(hop.error());
        current = std::move(*hop);
        continue;
      }
      // The URL as the model gave it heads the report, while the final URL goes to HTML
      // conversion.
      return answer(url, current, r, max_length);
    }
  }

 private:
  // Renders the failure key through the context's templates into a failed event.
  Event fail_with(const FetchFailure& f) { return failed(render(context_, f.key, f.values)); }

  PrivateAddresses private_addresses() const {
    return config_.allow_private_addresses ? PrivateAddresses::kAllowed
                                           : PrivateAddresses::kRefused;
  }

  // The address to connect to for this URL's host, once checked (an http URL upgraded unless it
  // leads to private addresses only); none lets the HTTP client look the name up itself (only when
  // private addresses are allowed and this lookup failed, as behind a proxy that resolves names the
  // host cannot).
  std::expected<std::optional<std::string>, Event> check_host(std::string& url) {
    // The host comes from the current URL, which may have changed on a redirect or an upgrade.
    const std::string host = lookup_host(url);
    // A configured resolver replaces the system lookup, and with one set, a failed or empty lookup
    // is always an error.
    auto addresses = config_.resolver ? config_.resolver(host) : resolve_host(host);
    if (!addresses || addresses->empty()) {
      // This applies only with private addresses allowed and the system resolver in use. The URL
      // is upgraded as if public, since an empty list keeps nothing plain, and no address is
      // pinned.
      if (config_.allow_private_addresses && !config_.resolver) {
        upgrade_unless_private(url, {});
        return std::optional<std::string>();
      }
      std::string why = addresses ? "no address found" : addresses.error().display();
      return std::unexpected(fail_with(failure(
          "fetch_request_failed", {{"error", "could not resolve host " + host + ": " + why}})));
    }
    // Every resolved address must pass, not only the one connected to. A name with one public and
    // one private address is refused when private addresses are not allowed.
    for (const std::string& address : *addresses) {
      const std::string_view kind = address_kind(address);
      if (!address_allowed(kind, config_.allow_private_addresses)) {
        return std::unexpected(fail_with(
            failure("fetch_address_refused",
                    {{"host", host}, {"address", address}, {"kind", std::string(kind)}})));
      }
    }
    upgrade_unless_private(url, *addresses);
    // Connects to the first address; every address passed the check above.
    return std::optional<std::string>(addresses->front());
  }

  // Plain http stays plain only on the way to private addresses alone (a test server, an
  // intranet), which the host let through; anywhere else it is upgraded as by default.
  static void upgrade_unless_private(std::string& url, const std::vector<std::string>& addresses) {
    // With private addresses refused, validate_url has already turned http into https, so this
    // only changes URLs that were left plain.
    if (url.starts_with("http://") && !keeps_plain_http(addresses)) {
      url = "https://" + url.substr(std::string_view("http://").size());
    }
  }

  // Builds the final answer from a non-redirect response of any status, so an error page comes
  // back as text with its status.
  Event answer(const std::string& url_arg, const std::string& current, providers::HttpResponse& r,
               std::size_t max_length) {
    auto too_large = [&](std::uint64_t bytes) {
      return fail_with(failure(
          "fetch_response_too_large",
          {{"bytes", std::to_string(bytes)}, {"limit", std::to_string(kFetchMaxBodyBytes)}}));
    };
    // A declared length over the limit is refused before a byte of the body is read.
    if (auto length = r.header("content-length")) {
      std::uint64_t declared = 0;
      // A Content-Length that does not parse wholly as a number is ignored here; the streaming
      // check below still caps the body.
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && end == length->data() + length->size() &&
          declared > kFetchMaxBodyBytes) {
        return too_large(declared);
      }
    }
    std::string body;
    while (true) {
      // Reads until the client signals the end with an empty optional; a read error ends the call
      // with fetch_body_not_read.
      auto chunk = r.next_chunk(context_.stop);
      if (!chunk)
        return fail_with(failure("fetch_body_not_read", {{"error", chunk.error().message}}));
      if (!*chunk) break;
      body += **chunk;
      // The size shown is what arrived before reading stopped: the whole size is unknown.
      if (body.size() > kFetchMaxBodyBytes) return too_large(body.size());
    }
    std::string content_type(r.header("content-type").value_or(""));
    // A content type with non-printable bytes is dropped entirely, so decoding and the output
    // header see an empty type.
    if (!printable_ascii(content_type)) content_type.clear();
    std::string text = providers::decode_body_text(body, content_type);
    // Matched by substring, ignoring case, so `TEXT/HTML; charset=utf-8` counts as HTML;
    // html_to_text also receives the final URL.
    if (icontains(content_type, "text/html") || icontains(content_type, "application/xhtml+xml")) {
      text = html_to_text(text, current);
    }
    // body.size() is the raw byte count, taken before decoding and text conversion.
    return finished(
        format_output(url_arg, r.status(), content_type, body.size(), text, max_length));
  }

  // References, not copies: the config captured by the handler and the slot both outlive each
  // Fetcher.
  const FetchTool& config_;
  const ToolContext& context_;
  ClientSlot& slot_;
};

}  // namespace

// Resolves a name through getaddrinfo for TCP over IPv4 and IPv6, and returns the distinct
// addresses as text in the order the resolver gave them. Entries of other families, or that fail
// to print, are skipped. A lookup error returns its gai_strerror text, and the list can come back
// empty.
Result<std::vector<std::string>> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail(ErrorKind::kMessage, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) {
      raw = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      raw = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    // getaddrinfo can list the same address more than once, so each is kept only once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

// Parses the text as IPv4, then as IPv6, converting IPv4 to host order before classifying. Text
// that is neither is treated as unspecified, which address_allowed always refuses.
std::string_view address_kind(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_kind(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6_kind(v6.s6_addr);
  return "unspecified";
}

// An empty kind means public and is always allowed. Loopback, private, link-local and unique-local
// pass only when private addresses are allowed.
bool address_allowed(std::string_view kind, bool allow_private_addresses) {
  if (kind.empty()) return true;
  // Nothing legitimate lives at these, even on an intranet; 0.0.0.0 reaches the host itself.
  if (kind == "unspecified" || kind == "multicast" || kind == "reserved") return false;
  return allow_private_addresses;
}

// True only when every address is non-public; an empty list or any public address gives false,
// which makes upgrade_unless_private switch to https.
bool keeps_plain_http(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  for (const std::string& address : addresses) {
    if (address_kind(address).empty()) return false;
  }
  return true;
}

std::expected<std::string, FetchFailure> validate_url(std::string_view url,
                                                      PrivateAddresses private_addresses) {
  if (url.size() > kFetchMaxUrlBytes) {
    return std::unexpected(failure(
        "fetch_too_long",
        {{"length", std::to_string(url.size())}, {"limit", std::to_string(kFetchMaxUrlBytes)}}));
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(failure("fetch_scheme_missing"));
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(failure("fetch_scheme_unsupported", {{"scheme", std::string(scheme)}}));
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  // Any `@` before the first `/` refuses the URL outright; it is not stripped.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(failure("fetch_credentials_present"));
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::unexpected(failure("fetch_host_missing"));
  const bool allow_private = private_addresses == PrivateAddresses::kAllowed;
  // A dotless name only resolves inside a network of the host's (`localhost`, an intranet).
  if (host.find('.') == std::string_view::npos && !allow_private) {
    return std::unexpected(failure("fetch_host_not_resolvable", {{"host", std::string(host)}}));
  }
  if (scheme == "http" && !allow_private) return "https://" + std::string(url.substr(sep + 3));
  return std::string(url);
}

std::string resolve_location(std::string_view current, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://"))
    return std::string(location);
  const std::size_t sep = current.find("://");
  const std::size_t authority = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t path = current.find('/', authority);
  if (location.starts_with("/")) {
    return std::string(current.substr(0, path)) + std::string(location);
  }
  // An address with no path stands for its root.
  if (path == std::string_view::npos) return std::string(current) + "/" + std::string(location);
  const std::size_t last = current.rfind('/');
  return std::string(current.substr(0, last)) + "/" + std::string(location);
}

bool is_same_origin(std::string_view a, std::string_view b) {
  const Origin x = origin_parts(a), y = origin_parts(b);
  return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// Without impersonate, two headers naming the tool are sent. With it, a browser-like set is sent,
// whose Sec-Fetch-Site reads same-origin on hops and none on the first request.
providers::Headers request_headers(bool impersonate, bool hop) {
  if (!impersonate) {
    return {{"Accept", "text/markdown, text/html, */*"}, {"User-Agent", "taskmill/0.1.33"}};
  }
  return {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/133.0.0.0 Safari/537.36"},
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"sec-ch-ua",
       "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\""},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"macOS\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", hop ? "same-origin" : "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// Prefixes the text with URL, status, content type and raw byte size, then cuts the whole output,
// header included, to max_length bytes. The cut backs up past UTF-8 continuation bytes (top bits
// 10) so a character is not split. The truncation notice is added after the cut, so the result can
// exceed max_length.
std::string format_output(std::string_view url, int status, std::string_view content_type,
                          std::uint64_t size, std::string_view text, std::size_t max_length) {
  std::string out = "URL: " + std::string(url) + "\nStatus: " + std::to_string(status) +
                    "\nContent-Type: " + std::string(content_type) +
                    "\nSize: " + std::to_string(size) + " bytes\n\n";
  out.append(text);
  if (out.size() <= max_length) return out;
  std::size_t end = max_length;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  out += "\n\n[Content truncated...]";
  return out;
}

// The handler captures a copy of the config and one ClientSlot, which every call of this Tool
// shares, so each Tool made by tool() has its own client. bound() rounds up, so only a timeout of
// zero reaches TimeoutRule::none().
Tool FetchTool::tool() const {
  Tool t = Tool::named("fetch");
  t.with_description(kDescription);
  if (!t.with_schema(fetch_schema())) std::abort();  // a fixed, tested schema
  t.with_concurrent(true);
  const auto limit = bound(*this);
  t.with_timeout(limit.count() == 0 ? TimeoutRule::none() : TimeoutRule::fixed_for(limit));
  auto slot = std::make_shared<ClientSlot>();
  // A fresh Fetcher for each call; it borrows the captured config and the shared slot only for
  // that call.
  t.with_handler([config = *this, slot](const Json& arguments, const ToolContext& context) {
    return Fetcher(config, context, *slot).run(arguments);
  });
  return t;
}

}  // namespace taskmill::tools
