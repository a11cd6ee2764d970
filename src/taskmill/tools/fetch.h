// The `fetch` tool: reads one web address for the model and returns its body as text (HTML
// reduced to readable text, anything else passed through) under a four-line header.
//
// Addresses are checked before any network activity; `http` is upgraded to `https`; only
// redirects within the same host are followed, by the tool itself, at most 10 hops; bodies
// over 10 MB are refused; the output is cut to `max_length` bytes.
//
// Where it may connect: every host name is resolved by the tool, each address is checked, and
// the connection is pinned to the checked address, for the first request and for every
// redirect hop. Loopback, private, link-local (cloud metadata), unique-local, multicast,
// unspecified and reserved addresses are refused unless the host allows private addresses
// (for intranets and tests); unspecified, multicast and reserved addresses are refused always.
//
// Thread contract: a FetchTool is a plain configuration value; the Tool it makes may be
// called from several threads at once (it is concurrent) and shares one HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/providers/endpoint.h"
#include "taskmill/tools/tool.h"

namespace taskmill::tools {

inline constexpr std::size_t kFetchMaxUrlBytes = 2'000;
inline constexpr std::uint64_t kFetchMaxBodyBytes = 10'485'760;
inline constexpr int kFetchMaxRedirects = 10;
inline constexpr std::size_t kFetchDefaultMaxLength = 100'000;
inline constexpr std::chrono::milliseconds kFetchDefaultTimeout{60'000};

// Numeric addresses (IPv4 dotted or IPv6 text) of a host name, in the resolver's order.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
Result<std::vector<std::string>> resolve_host(const std::string& host);

struct FetchTool {
  // Send a browser's headers instead of taskmill's own. A browser's HTTP/2 windows (6 MiB per
  // stream, 15 MiB per connection) are not announced: libcurl has no option for them and sends
  // its own; its maximum frame size is already a browser's 16 KiB.
  bool impersonate = false;
  // The whole call's bound: absent is the 60 s default, zero none. A bound below a millisecond
  // counts as one millisecond.
  std::optional<std::chrono::nanoseconds> timeout;
  // Let the model reach loopback, private, link-local and unique-local addresses. A host
  // setting for intranets and tests, never reachable from the model.
  bool allow_private_addresses = false;
  // How host names become addresses; null is the system resolver. Tests map test names.
  HostResolver resolver;

  Tool tool() const;
};

// A template key with its values: how the steps below report a failure for the model.
struct FetchFailure {
  std::string key;
  std::vector<std::pair<std::string, std::string>> values;
  bool operator==(const FetchFailure&) const = default;
};

// Whether the host lets the tool reach private addresses (an intranet, a test server).
enum class PrivateAddresses { kRefused, kAllowed };

// The address to request, or why it cannot be fetched. By default http is upgraded to https
// and a host without a dot is refused; where private addresses are allowed both pass as they
// are (plain http then stays only for a host that resolves to private addresses alone: see
// `keeps_plain_http`).
std::expected<std::string, FetchFailure> validate_url(
    std::string_view url, PrivateAddresses private_addresses = PrivateAddresses::kRefused);

// Whether a plain http request may go to these resolved addresses as it is: only when every one
// is of a kind `address_kind` names (loopback, private, ...). None known keeps nothing.
bool keeps_plain_http(const std::vector<std::string>& addresses);

// A redirect's Location resolved against the address that answered.
std::string resolve_location(std::string_view current, std::string_view location);

// Same scheme, host (one leading "www." ignored) and port, compared as written.
bool is_same_origin(std::string_view a, std::string_view b);

// The request headers, in order; `hop` is a redirect being followed.
providers::Headers request_headers(bool impersonate, bool hop);

// The header lines and the text, cut to `max_length` bytes with a truncation note.
std::string format_output(std::string_view url, int status, std::string_view content_type,
                          std::uint64_t size, std::string_view text, std::size_t max_length);

// What kind of address this is when the tool would refuse it ("loopback", "private",
// "link-local", "unique-local", "multicast", "unspecified", "reserved"), or empty for a public
// one. IPv4-mapped and other IPv6 forms that embed an IPv4 address are judged by that address.
// Text that is not a numeric address is "unspecified".
std::string_view address_kind(std::string_view address);

// Whether the host's setting lets an address of that kind through.
bool address_allowed(std::string_view kind, bool allow_private_addresses);

}  // namespace taskmill::tools
