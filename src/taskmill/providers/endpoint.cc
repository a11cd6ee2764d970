/*
 * Sends one provider request over HTTP and turns every failure into a ProviderError. build_client
 * shares HttpClient objects between endpoints that have the same timeout and root-certificate set.
 * It loads roots from SSL_CERT_FILE and SSL_CERT_DIR through a single-entry cache keyed by the
 * sources' stat data. send checks the URL, posts, follows redirects itself only within one origin,
 * and returns the response as a body stream for any status below 400. Above that, classify tries
 * the protocol's classifier, fixed statuses, phrases in the body and then the status alone, and
 * scrub removes credentials from the message and shortens it.
 */
#include "taskmill/providers/endpoint.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "taskmill/base/fs.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/text.h"
#include "taskmill/providers/http.h"

namespace taskmill::providers {

namespace {

// An error body larger than this is treated as unreadable (the message becomes empty).
constexpr std::uint64_t kMaxErrorBody = 4 << 20;
// hop counts redirects already followed, so at most ten are followed; a further redirect at hop 10
// is refused.
constexpr int kMaxRedirects = 10;

// The value of an environment variable naming a path; absent when unset, empty or not UTF-8.
std::optional<std::string> env_path(const char* name) {
  // Read on each client build, so a change takes effect at the next create or set_timeout.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Scheme, host and port of an absolute URL (the port filled in from the scheme).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// curl allocates the string; it is copied, then released with curl_free. Any error, including a
// part the URL lacks, gives none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// `location` resolved against `base`, with the origins of both; none when either is not a URL.
struct Resolved {
  std::string url;
  Origin from, to;
};

std::optional<Resolved> resolve_redirect(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<Resolved> out;
  auto origin = [&]() -> std::optional<Origin> {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{*scheme, *host, *port};
  };
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
    auto from = origin();
    // Setting a URL on a handle that holds one resolves a relative reference against it.
    if (from && curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
      auto to = origin();
      auto full = url_part(url, CURLUPART_URL);
      if (to && full) out = Resolved{*full, *from, *to};
    }
  }
  curl_url_cleanup(url);
  return out;
}

// Why the URL cannot be sent to, or none when it can.
std::optional<std::string> url_problem(const std::string& address) {
  CURLU* url = curl_url();
  if (url == nullptr) return "out of memory";
  std::optional<std::string> problem;
  // Parsed with any scheme allowed, so that the error names the scheme rather than a parse
  // failure.
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    problem = std::string("not a valid URL (") + curl_url_strerror(rc) + ")";
  } else {
    // curl gives the scheme in lower case.
    const std::string scheme = url_part(url, CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https") {
      problem = "the scheme " + scheme + " is not spoken; only http and https are";
    }
  }
  curl_url_cleanup(url);
  return problem;
}

// The user-info of a URL ("user:password"), or empty.
std::string_view userinfo_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto start = scheme_end + 3;
  const auto authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

bool is_redirect(std::uint16_t status) {
  // Only these five count; any other status below 400, 300 and 304 included, is returned by send
  // as a body stream.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the certificate sources looked like when they were read: a change of the file, or
// of the directory's entries, shows in these numbers.
std::string source_signature(const std::optional<std::string>& path) {
  struct stat info {};
  // A path that is unset or cannot be stat'ed signs as "-", so removing a source also changes the
  // key.
  if (!path || ::stat(path->c_str(), &info) != 0) return "-";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

// Parsing a system-sized bundle takes a noticeable fraction of a second, and every endpoint
// and every timeout change builds a client: the last set read is kept while its sources are
// unchanged.
struct RootsCache {
  Mutex mutex;
  // One entry only: any other file, directory or signature replaces it.
  std::string key GUARDED_BY(mutex);
  std::shared_ptr<const RootCertificates> roots GUARDED_BY(mutex);
};

RootsCache& roots_cache() {
  static RootsCache cache;
  return cache;
}

Result<std::shared_ptr<const RootCertificates>> load_roots(const std::optional<std::string>& file,
                                                           const std::optional<std::string>& dir) {
  // NUL separators keep different path pairs from running together into the same text. A hit
  // returns the very same pointer, which lets build_client's pool, keyed on that pointer, reuse
  // its client.
  const std::string key = file.value_or("") + '\0' + dir.value_or("") + '\0' +
                          source_signature(file) + '\0' + source_signature(dir);
  auto& cache = roots_cache();
  {
    MutexLock lock(cache.mutex);
    if (cache.roots && cache.key == key) return cache.roots;
  }
  // The lock is released while loading, so two callers that miss together both load, and the later
  // store remains.
  auto roots = RootCertificates::empty();
  if (file) {
    auto pem = fs::read_file(*file);
    // Unlike directory entries, an unreadable or invalid SSL_CERT_FILE fails the whole load.
    if (!pem)
      return fail(ErrorKind::kMessage, "SSL_CERT_FILE " + *file + ": " + pem.error().display());
    auto added = roots->add_pem_bundle(*pem);
    if (!added) {
      return fail(ErrorKind::kMessage, "SSL_CERT_FILE " + *file + ": " + added.error().display());
    }
  }
  if (dir) {
    auto dir_error = [&](const std::error_code& ec) {
      return fail(ErrorKind::kMessage,
                  "SSL_CERT_DIR " + *dir + ": " + Error::from_errno(ec.value()).display());
    };
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec);
    if (ec) return dir_error(ec);
    // increment(ec) reports errors through ec instead of throwing; the check after the loop turns
    // such an error into a failure.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // An entry that cannot be read or holds no valid bundle is skipped.
      auto pem = fs::read_file(it->path());
      if (pem) ignore_error(roots->add_pem_bundle(*pem));
    }
    if (ec) return dir_error(ec);
  }
  if (roots->size() == 0) {
    return fail(ErrorKind::kMessage,
                "SSL_CERT_FILE/SSL_CERT_DIR set but no certificates loaded: every connection "
                "would be rejected");
  }
  MutexLock lock(cache.mutex);
  cache.key = key;
  cache.roots = roots;
  return std::shared_ptr<const RootCertificates>(std::move(roots));
}

}  // namespace

Result<std::shared_ptr<HttpClient>> Endpoint::build_client(std::chrono::milliseconds timeout) {
  const auto file = env_path("SSL_CERT_FILE");
  const auto dir = env_path("SSL_CERT_DIR");
  std::shared_ptr<const RootCertificates> roots;
  // roots stays null when neither variable is set, so all such clients share a null key part.
  if (file || dir) {
    auto loaded = load_roots(file, dir);
    if (!loaded) return fail(std::move(loaded.error()));
    roots = std::move(*loaded);
  }
  // Endpoints with the same settings share one client: one transfer thread and one
  // connection pool however many providers a host builds (one per agent is common).
  struct Pool {
    Mutex mutex;
    std::map<std::pair<std::int64_t, const RootCertificates*>, std::weak_ptr<HttpClient>> clients
        GUARDED_BY(mutex);
  };
  static Pool pool;
  // The lock is held across create, so concurrent callers with one key get one client.
  MutexLock lock(pool.mutex);
  // For example, 30 s without custom roots keys as {30000, nullptr}.
  auto key = std::pair{static_cast<std::int64_t>(timeout.count()), roots.get()};
  if (auto it = pool.clients.find(key); it != pool.clients.end()) {
    if (auto shared = it->second.lock()) return shared;
  }
  auto client = HttpClient::create(HttpClientOptions{timeout, timeout, roots});
  if (!client) {
    return fail(ErrorKind::kMessage,
                "internal error: building the HTTP client failed: " + client.error().display());
  }
  // The pool holds weak pointers, so it never keeps a client alive; expired entries are swept only
  // here, when a new client is stored.
  std::erase_if(pool.clients, [](const auto& entry) { return entry.second.expired(); });
  pool.clients[key] = *client;
  return client;
}

Result<Endpoint> Endpoint::create(std::string api_key, std::string base_url) {
  Endpoint endpoint;
  endpoint.api_key_ = std::move(api_key);
  endpoint.base_url_ = std::move(base_url);
  endpoint.timeout_ = kDefaultTimeout;
  auto client = build_client(endpoint.timeout_);
  if (!client) return fail(std::move(client.error()));
  endpoint.client_ = std::move(*client);
  return endpoint;
}

// timeout_ and client_ change only after the new client exists, so a failed call leaves the
// endpoint as it was.
Result<void> Endpoint::set_timeout(std::chrono::milliseconds timeout) {
  auto client = build_client(timeout);
  if (!client) return fail(std::move(client.error()));
  timeout_ = timeout;
  client_ = std::move(*client);
  return {};
}

std::expected<std::unique_ptr<BodyStream>, ProviderError> Endpoint::send(
    const HttpRequest& request, const ErrorClassifier& classifier, std::stop_token stop) const {
  HttpRequestOptions options;
  options.method = HttpMethod::kPost;
  options.url = request.url;
  options.headers = request.headers;
  // Manual redirects let each target be compared with the address it came from before the request,
  // headers included, is sent again.
  options.redirects = Redirects::kManual;
  options.decompression = Decompression::kOn;

  if (auto problem = url_problem(request.url)) {
    return std::unexpected(
        scrub(ProviderError::of(RequestErrorKind::kProviderUnrecognized,
                                "cannot send to " + display_url(request.url) + ": " + *problem)));
  }
  for (int hop = 0;; ++hop) {
    // The body is copied from the request on every hop and the method stays POST, so each followed
    // redirect, 303 included, re-posts the same body.
    options.body = request.body;
    auto started = client_->start(options, stop);
    if (!started) {
      return std::unexpected(
          scrub(ProviderError::of(RequestErrorKind::kConnectionFailed, started.error().message)));
    }
    std::unique_ptr<HttpResponse> response = std::move(*started);
    const std::uint16_t status = response->status();
    if (is_redirect(status)) {
      auto location = response->header("location");
      std::optional<Resolved> target;
      if (location) target = resolve_redirect(response->effective_url(), std::string(*location));
      if (target && target->from == target->to && hop < kMaxRedirects) {
        options.url = target->url;
        continue;
      }
      // The conditions are tested in this order: a missing Location is reported before an
      // unresolvable one, and a cross-origin target seen at hop 10 is reported as too many
      // redirects.
      std::string why =
          !location ? "a redirect without a Location header"
          : !target ? "a redirect to an invalid address: " + display_url(*location)
          : hop >= kMaxRedirects
              ? "too many redirects, the last to " + display_url(target->url)
              : "a redirect to another server, not followed: " + display_url(target->url);
      return std::unexpected(
          scrub(ProviderError::status_unclassified(status, why, false, std::nullopt)));
    }
    if (status < 400) return std::unique_ptr<BodyStream>(std::move(response));

    const auto retry_after = retry_delay_from_headers(response->headers());
    std::string body;
    // When read_to_end fails, body stays empty and classification proceeds on an empty string.
    if (auto raw = response->read_to_end(stop, kMaxErrorBody)) {
      body = decode_body_text(*raw, response->header("content-type").value_or(""));
    }
    ProviderError error = classify(status, body, retry_after, classifier);
    if (status == 404) {
      // Most often a base URL whose path the protocol's path repeats ("/v1/v1/..."): the
      // address shows it where the server's own text does not.
      const std::string where = "(POST " + display_url(options.url) + " answered 404)";
      // The key is redacted before cutting so that a cut cannot leave a fragment of it that scrub
      // would no longer match. The budget keeps room for the space and the suffix, so the address
      // survives the cut.
      std::string message = redact(error.message, api_key_);
      error.message =
          message.empty()
              ? where
              : cut_message(message, kMaxErrorMessageBytes - where.size() - 1) + " " + where;
    }
    return std::unexpected(scrub(std::move(error)));
  }
}

// Redacts the API key, then the whole user-info, then the password alone, so u:p hides both u:p
// and a bare p; the user name on its own stays. cut_message with its default limit runs last, on
// the redacted text.
ProviderError Endpoint::scrub(ProviderError error) const {
  std::string message = redact(error.message, api_key_);
  const std::string_view userinfo = userinfo_of(base_url_);
  if (!userinfo.empty()) {
    message = redact(message, userinfo);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      message = redact(message, userinfo.substr(colon + 1));
    }
  }
  error.message = cut_message(message);
  return error;
}

std::optional<ProviderError> Endpoint::classify_common_status(std::uint16_t status,
                                                              std::string_view body) {
  switch (status) {
    case 401:
      return ProviderError::of(RequestErrorKind::kAuthenticationFailed, std::string(body));
    case 403:
      return ProviderError::of(RequestErrorKind::kPermissionDenied, std::string(body));
    case 404:
      return ProviderError::of(RequestErrorKind::kModelNotFound, std::string(body));
    default:
      return std::nullopt;
  }
}

// Accepts only the delta-seconds form: an optional +, then digits, with no spaces. "120" gives 120
// s and "+5" gives 5 s, while " 5", "-5" and an HTTP date give none.
std::optional<std::chrono::seconds> Endpoint::retry_delay_from_headers(const Headers& headers) {
  auto value = find_header(headers, "retry-after");
  if (!value || value->empty()) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Once a digit would overflow, the count saturates at UINT64_MAX and stays there, since that
    // value fails the same test for every later digit.
    seconds = seconds > (UINT64_MAX - d) / 10 ? UINT64_MAX : seconds * 10 + d;
  }
  // std::chrono::seconds holds a signed count; larger values saturate rather than wrap.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMax)));
}

std::optional<ProviderError> Endpoint::recover_wrapped_error(
    std::uint16_t status, std::string_view body, std::optional<std::chrono::seconds> retry_after) {
  // Phrases match case-insensitively anywhere in the body, whatever the status. Rate-limit phrases
  // are checked first, so a body naming both kinds of limit is treated as rate-limited.
  std::string lower = text::ascii_lower(body);
  auto contains_any = [&](std::initializer_list<std::string_view> needles) {
    for (auto needle : needles) {
      if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  if (contains_any(
          {"rate limit", "too many requests", "throttling", "ratelimit", "resource_exhausted"})) {
    return ProviderError::rate_limited(status, std::string(body), retry_after);
  }
  if (contains_any({"prompt is too long", "input length and `max_tokens` exceed context limit",
                    "request_too_large", "this model's maximum context length",
                    "exceeds the context window", "context_length_exceeded",
                    "exceed_context_size_error", "too large for model with", "input token count",
                    "exceeds the maximum number of tokens", "contextwindowexceedederror",
                    "context window exceeded", "maximum context length"})) {
    return ProviderError::of(RequestErrorKind::kContextWindowExceeded, std::string(body));
  }
  return std::nullopt;
}

// Order decides ties: the protocol's classifier sees every status first, then 401, 403 and 404 map
// by status before any body phrase is checked. A 401 body mentioning a rate limit therefore stays
// an authentication failure. Of the statuses left, only 500, 502, 503 and 504 are retryable.
ProviderError Endpoint::classify(std::uint16_t status, std::string_view body,
                                 std::optional<std::chrono::seconds> retry_after,
                                 const ErrorClassifier& classifier) {
  if (classifier) {
    if (auto error = classifier(status, body)) return std::move(*error);
  }
  if (auto error = classify_common_status(status, body)) return std::move(*error);
  if (auto error = recover_wrapped_error(status, body, retry_after)) return std::move(*error);
  if (status == 429 || status == 529) {
    return ProviderError::rate_limited(status, std::string(body), retry_after);
  }
  const bool retryable = status == 500 || status == 502 || status == 503 || status == 504;
  return ProviderError::status_unclassified(status, std::string(body), retryable, retry_after);
}

}  // namespace taskmill::providers
