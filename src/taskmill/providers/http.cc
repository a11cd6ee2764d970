/*
 * Runs HTTP requests on one libcurl multi handle driven by a single background transfer thread,
 * and turns response bodies into UTF-8 text. HttpClient::start() configures an easy handle on the
 * caller's thread, queues it through Impl::add(), and blocks until the transfer thread publishes
 * the final response head or an error; the HttpResponse it returns then drains body chunks that
 * on_write queues on the shared Transfer. After the hand-off callers never touch curl handles:
 * they queue add, remove and resume commands under Impl::mutex and wake the poll, while the
 * transfer thread runs the callbacks, enforces the head, idle and total timeouts, and ends each
 * transfer in finish(). A reader that lags a megabyte behind pauses its transfer until
 * next_chunk() asks for it to resume.
 */
#include "taskmill/providers/http.h"

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "taskmill/base/text.h"

namespace taskmill::providers {

namespace {

using Clock = std::chrono::steady_clock;

// A reader that lags this far behind pauses its transfer.
constexpr std::size_t kQueueHighWater = 1 << 20;
// Passed to curl as the redirect limit only when a request asks for redirects to be followed.
constexpr long kMaxRedirects = 10;

// Only ASCII letters change; other bytes pass through, so comparisons do not depend on the C
// locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality, used for header names, the https scheme check and charset
// labels; lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Blanks and tabs come off the front, but the back also loses CR and LF, so a value with a stray
// line ending still compares equal.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes the oldest queued OpenSSL error and clears the rest of the thread's queue, so a later
// failure does not report a stale reason. Only the text after the last colon is kept.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // "error:0680007B:asn1 encoding routines::header too long": keep the reason.
  std::string_view text(buf);
  auto colon = text.rfind(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

// curl_global_init must run before other curl calls; call_once keeps it to one call per process
// even when clients are created from several threads.
void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RootCertificates

RootCertificates::~RootCertificates() {
  // Frees each parsed certificate held in certs_.
  for (void* cert : certs_) X509_free(static_cast<X509*>(cert));
}

std::shared_ptr<RootCertificates> RootCertificates::empty() {
  return std::shared_ptr<RootCertificates>(new RootCertificates());
}

// Adds every CERTIFICATE section of a PEM text, all or nothing: certificates are parsed into a
// local list and moved into certs_ only after the whole text has been read, so any error frees
// them and leaves the store as it was. Sections with other labels are skipped but still need their
// end marker, and text outside sections is ignored. A text with no BEGIN marker adds nothing and
// succeeds.
Result<void> RootCertificates::add_pem_bundle(std::string_view pem) {
  std::vector<X509*> parsed;
  auto free_parsed = [&] {
    for (X509* cert : parsed) X509_free(cert);
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    // 11 is the length of "-----BEGIN ", so for "-----BEGIN CERTIFICATE-----" the label runs from
    // here to the next dashes and reads "CERTIFICATE".
    std::size_t label_start = begin + 11;
    std::size_t label_end = pem.find("-----", label_start);
    std::size_t line_end = pem.find('\n', label_start);
    // One-based line of the BEGIN marker, counted only when an error message needs it.
    auto line_no = [&] { return 1 + std::count(pem.begin(), pem.begin() + begin, '\n'); };
    // The header's closing dashes must come before the next line break; when no line break
    // follows, line_end is npos and any dashes found pass.
    if (label_end == std::string_view::npos || label_end > line_end) {
      free_parsed();
      return fail(ErrorKind::kMessage, "malformed PEM header at line " + std::to_string(line_no()));
    }
    std::string_view label = pem.substr(label_start, label_end - label_start);
    std::string end_marker = "-----END " + std::string(label) + "-----";
    // The END marker must repeat the label exactly and is searched for only after the header's own
    // five closing dashes.
    std::size_t end = pem.find(end_marker, label_end + 5);
    if (end == std::string_view::npos) {
      free_parsed();
      return fail(ErrorKind::kMessage, "PEM section " + std::string(label) + " at line " +
                                           std::to_string(line_no()) + " has no end marker");
    }
    std::size_t after = end + end_marker.size();
    if (label == "CERTIFICATE") {
      std::string_view block = pem.substr(begin, after - begin);
      // Only this section, markers included, goes to OpenSSL through a read-only memory buffer, so
      // a bad section is reported with its own line number.
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (cert == nullptr) {
        std::string reason = openssl_error_text();
        free_parsed();
        return fail(ErrorKind::kMessage, "invalid certificate in PEM section at line " +
                                             std::to_string(line_no()) + ": " + reason);
      }
      parsed.push_back(cert);
    }
    pos = after;
  }
  // Ownership passes to certs_ only here, after every section has parsed.
  for (X509* cert : parsed) certs_.push_back(cert);
  return {};
}

// ---------------------------------------------------------------------------------------
// Transfers and the transfer thread

struct Transfer {
  // Set up by the requesting thread before the transfer is handed over; afterwards touched
  // only by the transfer thread (the easy handle, the header list, the body).
  CURL* easy = nullptr;
  // curl keeps pointers to these lists rather than copying them, so they live as long as the easy
  // handle and are freed in the destructor.
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  // The POST body is sent from here in place, so it must stay unchanged until the transfer ends.
  std::string body;
  // curl writes a failure detail here; run() prefers it over the generic text for the result code
  // when its first byte is set.
  char errbuf[CURL_ERROR_SIZE] = {};
  Redirects redirects = Redirects::kManual;
  std::optional<std::uint64_t> max_body_bytes;
  // Zero turns a timeout off; head and total count from started, idle from last_activity.
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  Clock::time_point started;

  // Transfer thread only.
  Clock::time_point last_activity;
  // Becomes true once the final head block is published; from then on header lines are trailers
  // and body bytes belong to the response.
  bool head_seen = false;
  std::uint64_t body_bytes = 0;
  // Headers of the head block being read, dropped when the block turns out to be an interim answer
  // or a followed redirect.
  Headers pending_headers;
  std::optional<HttpError> callback_error;  // decided inside a callback (body too large)

  std::mutex mutex;
  std::condition_variable_any cv;
  // Wakes start(); set together with status, headers and effective_url.
  bool head_ready = false;         // guarded by mutex
  std::uint16_t status = 0;        // guarded by mutex
  Headers headers;                 // guarded by mutex
  std::string effective_url;       // guarded by mutex
  // Body pieces not yet taken by the reader; queued holds their total size for the high-water
  // check.
  std::deque<std::string> chunks;  // guarded by mutex
  std::size_t queued = 0;          // guarded by mutex
  bool paused = false;             // guarded by mutex; paused because the queue is full
  bool resume_pending = false;     // guarded by mutex; the reader asked to resume
  // Once done or error is set, finish() leaves both alone, so an error a reader sets first stays
  // the outcome.
  bool done = false;               // guarded by mutex; the body ended normally
  std::optional<HttpError> error;  // guarded by mutex
  // Once set, the transfer thread holds no entry for this transfer, so readers skip remove().
  bool released = false;           // guarded by mutex; the transfer thread let go of it

  // finish() cleans up the easy handle on the transfer thread and nulls it, so this releases it
  // only if still set; the lists are freed either way.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  // display_url keeps user information out of error messages.
  std::string send_error_prefix() const {
    return "error sending request for url (" + display_url(url) + ")";
  }
};

// Shared by HttpClient and each HttpResponse, so a response can still read, resume or cancel its
// transfer after the client is gone; the thread and multi handle end with the last owner.
struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(std::move(o)) {}
  ~Impl();

  // Hands a transfer to the transfer thread, starting the thread on first use.
  void add(std::shared_ptr<Transfer> transfer);
  // remove, resume and cancel_all only queue a command and wake the poll; the transfer thread acts
  // on it in process_commands().
  void remove(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  void cancel_all();

  // These run on the transfer thread.
  void run();
  void process_commands(bool& stopping);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error);
  void check_deadlines(Clock::time_point now);
  std::chrono::milliseconds next_wait(Clock::time_point now) const;

  const HttpClientOptions options;

  std::mutex mutex;
  // Created by the first add(); other threads use it afterwards only for curl_multi_wakeup, under
  // this mutex.
  CURLM* multi = nullptr;                            // guarded by mutex until the thread runs
  std::thread thread;                                // guarded by mutex
  bool stopping = false;                             // guarded by mutex
  bool cancel_requested = false;                     // guarded by mutex
  std::vector<std::shared_ptr<Transfer>> to_add;     // guarded by mutex
  std::vector<std::shared_ptr<Transfer>> to_remove;  // guarded by mutex
  std::vector<std::shared_ptr<Transfer>> to_resume;  // guarded by mutex
  // Raised in add() before the thread sees the transfer and lowered in finish(), so it counts
  // queued as well as running transfers; read without the mutex by active_requests().
  std::atomic<std::size_t> active_count{0};

  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

namespace {

HttpError cancelled_error() { return HttpError{HttpErrorKind::kCancelled, "request cancelled"}; }

// curl calls this for each header line of every head block, including interim 1xx answers and
// redirects it follows, a blank line closing each block. For a 100 Continue followed by a 200, the
// first blank line sees code 100 and drops its headers, and the second publishes the 200 head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->head_seen) return length;  // trailers
  t->last_activity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    // Read at the blank line, the code is that of the block just ended.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code < 200;
    // curl follows any 3xx answer that carries a Location when following is on.
    const bool redirect = code >= 300 && code < 400;
    const bool followed = t->redirects == Redirects::kFollow && redirect &&
                          find_header(t->pending_headers, "location").has_value();
    // A 3xx without Location, or any 3xx when redirects are manual, becomes the final head like
    // any other answer.
    if (interim || followed) {
      t->pending_headers.clear();
      return length;
    }
    t->head_seen = true;
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    // Published under the lock so start(), waiting on cv for head_ready, sees status, headers and
    // URL together.
    std::lock_guard lock(t->mutex);
    t->head_ready = true;
    t->status = static_cast<std::uint16_t>(code);
    t->headers = std::move(t->pending_headers);
    t->effective_url = effective ? effective : t->url;
    t->cv.notify_all();
    return length;
  }
  // A status line starts a new head block, so headers left from an earlier one are dropped.
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t->pending_headers.back().second += ' ';
    t->pending_headers.back().second += trim_ows(line);
    return length;
  }
  auto colon = line.find(':');
  // Lines without a colon are not headers and are skipped.
  if (colon == std::string_view::npos) return length;
  t->pending_headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                  std::string(trim_ows(line.substr(colon + 1))));
  return length;
}

// Returning anything but length makes curl abort the transfer; run() then finds callback_error and
// reports it instead of curl's write error.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Bodies of interim answers and of redirects being followed are not the response's.
  if (!t->head_seen || length == 0) return length;
  t->last_activity = Clock::now();
  // The limit applies to bytes accepted so far: with a limit of 100, 80 bytes accepted and a
  // 30-byte piece, 110 exceeds 100 and the transfer fails as too large.
  if (t->max_body_bytes && t->body_bytes + length > *t->max_body_bytes) {
    t->callback_error =
        HttpError{HttpErrorKind::kBodyTooLarge,
                  "response body exceeds " + std::to_string(*t->max_body_bytes) + " bytes"};
    return 0;
  }
  std::lock_guard lock(t->mutex);
  // body_bytes is raised only after this check, so bytes curl hands again after a pause are
  // counted once.
  if (t->queued >= kQueueHighWater) {
    // curl hands the same bytes again once the reader resumes the transfer.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body_bytes += length;
  t->chunks.emplace_back(data, length);
  t->queued += length;
  t->cv.notify_all();
  return length;
}

// curl calls this with the TLS context of a new connection; the extra roots are added to that
// context's certificate store.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const RootCertificates*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (void* cert : roots->native()) X509_STORE_add_cert(store, static_cast<X509*>(cert));
  // A certificate that is already in the store reports an error we do not care about.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

// stopping is set under the mutex and the poll woken, so run() finishes every transfer as
// cancelled and returns; the thread is joined before the multi handle is cleaned up because the
// thread drives it.
HttpClient::Impl::~Impl() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    if (multi) curl_multi_wakeup(multi);
  }
  if (thread.joinable()) thread.join();
  if (multi) curl_multi_cleanup(multi);
}

// The first call creates the multi handle with HTTP/2 multiplexing, so requests to one host can
// share a connection, and starts the thread, which needs no wakeup because run() begins by
// processing commands.
void HttpClient::Impl::add(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex);
  if (!multi) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  to_add.push_back(std::move(transfer));
  active_count.fetch_add(1);
  if (!thread.joinable()) {
    thread = std::thread([this] { run(); });
  } else {
    curl_multi_wakeup(multi);
  }
}

// A transfer that has already ended is ignored when the command is processed.
void HttpClient::Impl::remove(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex);
  to_remove.push_back(std::move(transfer));
  if (multi) curl_multi_wakeup(multi);
}

void HttpClient::Impl::resume(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex);
  to_resume.push_back(std::move(transfer));
  if (multi) curl_multi_wakeup(multi);
}

void HttpClient::Impl::cancel_all() {
  std::lock_guard lock(mutex);
  cancel_requested = true;
  if (multi) curl_multi_wakeup(multi);
}

// Ends a transfer on the transfer thread: takes it out of the multi handle and tells the
// reader, unless the reader already gave up on it.
void HttpClient::Impl::finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
  // The handle leaves the multi before cleanup, and leaves active so later commands and messages
  // for it are ignored.
  curl_multi_remove_handle(multi, t->easy);
  active.erase(t->easy);
  // Cleaned up here rather than wherever the last owner lets go: an easy handle belongs to
  // the thread that drives it.
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  active_count.fetch_sub(1);
  // If the reader already set an error or the body ended, that outcome stands.
  std::lock_guard lock(t->mutex);
  t->released = true;
  if (!t->error && !t->done) {
    if (error) {
      t->error = std::move(error);
    } else {
      t->done = true;
    }
  }
  // Wakes start() or next_chunk(), whichever is waiting.
  t->cv.notify_all();
}

// The queues are swapped out under the mutex so curl is never called while holding it. Adds run
// before removes, so a transfer added and removed in one batch is still finished as cancelled;
// resumes then unpause, and a cancel or stop ends every active transfer.
void HttpClient::Impl::process_commands(bool& stop_thread) {
  std::vector<std::shared_ptr<Transfer>> adds, removes, resumes;
  bool cancel = false;
  {
    std::lock_guard lock(mutex);
    adds.swap(to_add);
    removes.swap(to_remove);
    resumes.swap(to_resume);
    cancel = std::exchange(cancel_requested, false);
    stop_thread = stopping;
  }
  const auto now = Clock::now();
  for (auto& t : adds) {
    t->last_activity = now;
    // Entered in active before curl sees it, so finish() on a failed add can remove it.
    active.emplace(t->easy, t);
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      finish(t, HttpError{HttpErrorKind::kTransport,
                          t->send_error_prefix() + ": could not start the transfer"});
    }
  }
  for (auto& t : removes) {
    // A transfer already finished has a null easy handle or is no longer active, and is skipped.
    if (t->easy && active.contains(t->easy)) finish(t, cancelled_error());
  }
  for (auto& t : resumes) {
    if (!t->easy || !active.contains(t->easy)) continue;
    t->last_activity = now;
    {
      std::lock_guard lock(t->mutex);
      // Cleared before unpausing, since on_write may pause again at once and check_deadlines reads
      // paused or resume_pending as reader lag.
      t->resume_pending = false;
    }
    // May call on_write at once with the bytes it held back.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
  if (cancel || stop_thread) {
    // finish() erases from active, so the transfers are copied out before any is finished.
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [easy, t] : active) all.push_back(t);
    for (auto& t : all) finish(t, cancelled_error());
  }
}

// The total deadline is checked first; before the head only the head deadline, counted from the
// start, applies, and afterwards the idle deadline from the last activity. Expired transfers are
// collected and finished after the loop because finish() erases from active.
void HttpClient::Impl::check_deadlines(Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Transfer>, HttpError>> expired;
  for (auto& [easy, t] : active) {
    if (t->total_timeout.count() > 0 && now >= t->started + t->total_timeout) {
      expired.push_back(
          {t, HttpError{HttpErrorKind::kTimeout,
                        "request timed out after " + format_duration(t->total_timeout)}});
    } else if (!t->head_seen) {
      if (t->head_timeout.count() > 0 && now >= t->started + t->head_timeout) {
        expired.push_back({t, HttpError{HttpErrorKind::kTimeout,
                                        t->send_error_prefix() + ": no response within " +
                                            format_duration(t->head_timeout)}});
      }
    } else if (t->idle_timeout.count() > 0 && now >= t->last_activity + t->idle_timeout) {
      bool paused;
      {
        std::lock_guard lock(t->mutex);
        paused = t->paused || t->resume_pending;
      }
      if (paused) {
        t->last_activity = now;  // a lagging reader is not the server's silence
      } else {
        expired.push_back(
            {t, HttpError{HttpErrorKind::kTimeout, "error reading response body: no data for " +
                                                       format_duration(t->idle_timeout)}});
      }
    }
  }
  for (auto& [t, error] : expired) finish(t, std::move(error));
}

// How long to poll: until the earliest deadline among active transfers, at most one second. With
// an idle timeout of 30 s and last activity 29.6 s ago it returns 400 ms. Rounding up keeps the
// poll from waking just before a deadline and looping without work; a passed deadline gives zero.
std::chrono::milliseconds HttpClient::Impl::next_wait(Clock::time_point now) const {
  auto next = now + std::chrono::seconds(1);
  for (const auto& [easy, t] : active) {
    if (t->total_timeout.count() > 0) next = std::min(next, t->started + t->total_timeout);
    if (!t->head_seen && t->head_timeout.count() > 0) {
      next = std::min(next, t->started + t->head_timeout);
    }
    if (t->head_seen && t->idle_timeout.count() > 0) {
      next = std::min(next, t->last_activity + t->idle_timeout);
    }
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return std::max(wait, std::chrono::milliseconds(0));
}

// Each pass processes commands, lets curl progress, collects finished transfers, expires
// deadlines, then polls until socket activity, a wakeup from another thread or the next deadline.
void HttpClient::Impl::run() {
  bool stop_thread = false;
  while (true) {
    process_commands(stop_thread);
    if (stop_thread) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      // A transfer finished earlier, by a remove or a cancel, has left active and its message is
      // skipped.
      if (it == active.end()) continue;
      auto t = it->second;
      const CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        if (!t->head_seen) {
          // A response without a final head block (curl accepted it): report what it has.
          long status = 0;
          curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
          std::lock_guard lock(t->mutex);
          t->head_ready = true;
          t->status = static_cast<std::uint16_t>(status);
          t->headers = std::move(t->pending_headers);
          t->effective_url = t->url;
        }
        finish(t, std::nullopt);
      } else if (t->callback_error) {
        finish(t, t->callback_error);
      } else {
        // errbuf is filled by curl on failure; when empty, the generic text for the result code is
        // used.
        std::string detail = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code);
        // Errors after the head concern the body; before it, the request.
        std::string prefix =
            t->head_seen ? std::string("error reading response body") : t->send_error_prefix();
        finish(t, HttpError{HttpErrorKind::kTransport, prefix + ": " + detail});
      }
    }
    const auto now = Clock::now();
    check_deadlines(now);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(next_wait(Clock::now()).count()), nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

// Global init precedes any handle, and a curl built without TLS is refused here rather than at the
// first https request.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  ensure_curl_global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return fail(ErrorKind::kMessage, "the HTTP library was built without TLS support");
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

void HttpClient::cancel_all() { impl_->cancel_all(); }

// Includes transfers queued but not yet picked up by the thread.
std::size_t HttpClient::active_requests() const { return impl_->active_count.load(); }

// Sets up the easy handle entirely on the caller's thread, hands it over, then blocks until the
// head, an error or a stop request. After add() the handle belongs to the transfer thread; this
// thread only reads the Transfer's guarded fields.
std::expected<std::unique_ptr<HttpResponse>, HttpError> HttpClient::start(
    HttpRequestOptions request, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(cancelled_error());
  auto t = std::make_shared<Transfer>();
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  t->redirects = request.redirects;
  t->max_body_bytes = request.max_body_bytes;
  // Head and idle timeouts come from the client options, the total timeout from the request.
  t->head_timeout = options_.timeout;
  t->idle_timeout = options_.idle_timeout;
  t->total_timeout = request.total_timeout;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    return std::unexpected(
        HttpError{HttpErrorKind::kTransport, t->send_error_prefix() + ": out of memory"});
  }
  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  // Keeps curl from using signals, which a multi-threaded program needs.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  // HTTP/2 is offered only over TLS; plain http stays on HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // curl would also read file:// and speak a dozen other protocols; nothing here wants them.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Wait for an HTTP/2 connection being set up rather than opening a second one. Only over
  // TLS, the one place HTTP/2 is negotiated: on plain HTTP/1.1 a waiting transfer could sit
  // behind another request's whole stream (seconds, with many agents on a local server).
  if (t->url.size() >= 8 && iequals(std::string_view(t->url).substr(0, 8), "https://")) {
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Responses to a proxy CONNECT are not passed to on_header, so they cannot be taken for the
  // response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  // Without following, on_header publishes a 3xx head as the response.
  if (request.redirects == Redirects::kFollow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (request.decompression == Decompression::kOn) {
    // An empty string makes curl offer every encoding it supports and decode the body; with
    // decoding off the body is passed on as received.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  // Hooked in only when there are extra roots, so other requests keep curl's cached CA store.
  if (options_.extra_roots && options_.extra_roots->size() > 0) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, options_.extra_roots.get());
    // The cached store would be shared with other handles; ours gets the extra roots added.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (request.connect_address) {
    // "HOST:PORT:TO-HOST:TO-PORT" with HOST, PORT and TO-PORT empty: every host and port of
    // this transfer goes to the address, on the port the URL names.
    const std::string& address = *request.connect_address;
    const bool v6 = address.find(':') != std::string::npos;
    std::string entry = "::" + (v6 ? "[" + address + "]" : address) + ":";
    t->connect_to = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t->connect_to);
  }
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    // A caller's own Expect header, in any case, suppresses the empty one added below.
    if (iequals(name, "expect")) has_expect = true;
    // curl's spelling of a header with an empty value is "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (request.method == HttpMethod::kPost) {
    // No "Expect: 100-continue" round trip before large bodies.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl reads the body from t->body without copying it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (t->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  // Stamped just before the hand-off, so time spent queued counts toward the head and total
  // deadlines.
  t->started = Clock::now();

  // Copied so the response keeps the Impl and its thread alive.
  auto impl = impl_;
  impl->add(t);

  std::unique_lock lock(t->mutex);
  // condition_variable_any with the stop token returns when the predicate holds or a stop is
  // requested.
  t->cv.wait(lock, stop, [&] { return t->head_ready || t->error.has_value(); });
  // Stopped before any head: the error set here stays the outcome, and remove() is asked for only
  // while the transfer thread still holds the transfer.
  if (!t->head_ready && !t->error) {
    t->error = cancelled_error();
    bool released = t->released;
    lock.unlock();
    if (!released) impl->remove(t);
    return std::unexpected(cancelled_error());
  }
  if (!t->head_ready) return std::unexpected(*t->error);
  auto status = t->status;
  auto headers = t->headers;
  auto effective = t->effective_url;
  lock.unlock();
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl), std::move(t), status,
                                                        std::move(headers), std::move(effective)));
}

// ---------------------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<HttpClient::Impl> client,
                           std::shared_ptr<Transfer> transfer, std::uint16_t status,
                           Headers headers, std::string effective_url)
    : client_(std::move(client)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      effective_url_(std::move(effective_url)) {}

// Dropping a response before the body ends marks it cancelled and, unless already released, asks
// the thread to remove it; finish() then leaves the cancel in place.
HttpResponse::~HttpResponse() {
  bool released;
  {
    std::lock_guard lock(transfer_->mutex);
    if (!transfer_->error && !transfer_->done) transfer_->error = cancelled_error();
    released = transfer_->released;
  }
  if (!released) client_->remove(transfer_);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers_, name);
}

// Waits for body data and returns everything queued joined into one string, so queued "ab" and
// "cd" give "abcd"; an empty optional means the body ended, an error that it failed. After either,
// later calls return the same outcome without waiting.
std::expected<std::optional<std::string>, HttpError> HttpResponse::next_chunk(
    std::stop_token stop) {
  if (finished_) {
    if (final_error_) return std::unexpected(*final_error_);
    return std::optional<std::string>();
  }
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  t.cv.wait(lock, stop, [&] { return !t.chunks.empty() || t.done || t.error.has_value(); });
  // A stop wins over queued data, which is discarded with the transfer.
  if (stop.stop_requested()) {
    // The caller is leaving: the transfer goes too, whatever it still had queued.
    finished_ = true;
    final_error_ = cancelled_error();
    if (!t.error && !t.done) t.error = cancelled_error();
    bool released = t.released;
    lock.unlock();
    if (!released) client_->remove(transfer_);
    return std::unexpected(cancelled_error());
  }
  if (!t.chunks.empty()) {
    std::string out;
    // A single chunk is moved out without copying.
    if (t.chunks.size() == 1) {
      out = std::move(t.chunks.front());
    } else {
      out.reserve(t.queued);
      for (auto& chunk : t.chunks) out += chunk;
    }
    t.chunks.clear();
    t.queued = 0;
    // If on_write paused the transfer, resume is requested after unlocking, and resume_pending
    // keeps the idle deadline from firing meanwhile.
    const bool resume = std::exchange(t.paused, false);
    if (resume) t.resume_pending = true;
    lock.unlock();
    if (resume) client_->resume(transfer_);
    return std::optional<std::string>(std::move(out));
  }
  // Queue empty and the body ended or failed: the outcome is final.
  finished_ = true;
  final_error_ = t.error;
  if (t.error) return std::unexpected(*t.error);
  return std::optional<std::string>();
}

// As next_chunk(), with only the error's message.
std::expected<std::optional<std::string>, std::string> HttpResponse::next(std::stop_token stop) {
  auto chunk = next_chunk(stop);
  if (!chunk) return std::unexpected(chunk.error().message);
  return std::move(*chunk);
}

// A limit of its own, apart from the request's max_body_bytes: with max_bytes 10, 8 bytes read and
// a 4-byte chunk, 12 exceeds 10, so the transfer is cancelled and the call fails as too large.
std::expected<std::string, HttpError> HttpResponse::read_to_end(std::stop_token stop,
                                                                std::uint64_t max_bytes) {
  std::string body;
  while (true) {
    auto chunk = next_chunk(stop);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    if (body.size() + (*chunk)->size() > max_bytes) {
      finished_ = true;
      final_error_ = HttpError{HttpErrorKind::kBodyTooLarge,
                               "response body exceeds " + std::to_string(max_bytes) + " bytes"};
      {
        std::lock_guard lock(transfer_->mutex);
        if (!transfer_->error && !transfer_->done) transfer_->error = cancelled_error();
      }
      // Called even if the transfer already ended; the thread ignores one no longer active.
      client_->remove(transfer_);
      return std::unexpected(*final_error_);
    }
    body += **chunk;
  }
}

// ---------------------------------------------------------------------------------------
// Helpers

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The first header with the name, compared case-insensitively; later duplicates are not
  // returned.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string display_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto start = scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at = url.substr(start, end == std::string_view::npos ? end : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Whole seconds print as seconds, anything else in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms", 0 gives "0 s".
std::string format_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 with the replacement of each maximal invalid subpart by one U+FFFD, as browsers and
// HTTP libraries decode.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // Bytes from 0x80 to 0xC1 and from 0xF5 up never start a sequence; each becomes one
    // replacement on its own.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed second-byte range rules out overlong forms, surrogates and code points beyond
      // U+10FFFF.
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      text::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const unsigned char c = s[j];
      const unsigned char lo = got == 0 ? lower : 0x80;
      const unsigned char hi = got == 0 ? upper : 0xBF;
      if (c < lo || c > hi) break;
      ++j;
      ++got;
    }
    // A broken sequence yields one replacement for its valid prefix and the scan resumes at the
    // offending byte: "E0 80" gives two replacements, since 80 fails E0's lower bound of A0 and is
    // then read as a stray continuation byte, while a truncated "E2 82" at the end gives one.
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      text::append_utf8(out, kReplacement);
    }
    i = j;
  }
  return out;
}

// Surrogate pairs combine into one code point: D83D followed by DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = U+1F600. A high surrogate not followed by a low one becomes a replacement and the next
// unit is read afresh; a lone low surrogate also becomes a replacement.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  auto unit = [&](std::size_t at) -> char32_t {
    return big_endian ? (s[at] << 8 | s[at + 1]) : (s[at + 1] << 8 | s[at]);
  };
  std::size_t i = 0;
  while (i + 1 < n) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n) {
        const char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      text::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, kReplacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < n) text::append_utf8(out, kReplacement);  // an odd trailing byte
  return out;
}

// Bytes below 0x80 are copied, 0x80 to 0x9F go through kHigh, and 0xA0 and above become the code
// point of the same value. The ISO-8859-1 and ASCII labels are decoded this way too.
std::string decode_windows_1252(std::string_view in) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      text::append_utf8(out, kHigh[b - 0x80]);
    } else {
      text::append_utf8(out, b);
    }
  }
  return out;
}

// Any other encoding through the C library's converters; a byte they reject becomes U+FFFD.
std::string decode_with_iconv(std::string_view in, const char* encoding) {
  // An encoding the C library cannot open falls back to UTF-8 decoding. Output passes through a
  // 4096-byte buffer that is flushed after each iconv call.
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(in);
  std::string out;
  std::string buffer(4096, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled; after the flush above the loop converts more.
    if (errno == E2BIG) continue;
    text::append_utf8(out, kReplacement);
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++src;                       // EILSEQ: skip the offending byte
    --src_left;
    // Resets the converter's shift state after a skipped byte, so a stateful encoding restarts
    // from its initial state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

enum class Charset { kUtf8, kUtf16Le, kUtf16Be, kWindows1252, kOther };

// One row of the table below, matched case-insensitively against the charset parameter; iconv_name
// is set only on kOther rows. Plain "utf-16" and the ucs-2 labels are read as little-endian.
struct Label {
  std::string_view label;
  Charset charset;
  const char* iconv_name;
};

// Encoding labels as web content names them, with the converter serving each.
constexpr Label kLabels[] = {
    {"utf-8", Charset::kUtf8, nullptr},
    {"utf8", Charset::kUtf8, nullptr},
    {"unicode-1-1-utf-8", Charset::kUtf8, nullptr},
    {"unicode11utf8", Charset::kUtf8, nullptr},
    {"unicode20utf8", Charset::kUtf8, nullptr},
    {"x-unicode20utf8", Charset::kUtf8, nullptr},
    {"utf-16", Charset::kUtf16Le, nullptr},
    {"utf-16le", Charset::kUtf16Le, nullptr},
    {"ucs-2", Charset::kUtf16Le, nullptr},
    {"unicode", Charset::kUtf16Le, nullptr},
    {"csunicode", Charset::kUtf16Le, nullptr},
    {"iso-10646-ucs-2", Charset::kUtf16Le, nullptr},
    {"unicodefeff", Charset::kUtf16Le, nullptr},
    {"utf-16be", Charset::kUtf16Be, nullptr},
    {"unicodefffe", Charset::kUtf16Be, nullptr},
    {"windows-1252", Charset::kWindows1252, nullptr},
    {"cp1252", Charset::kWindows1252, nullptr},
    {"x-cp1252", Charset::kWindows1252, nullptr},
    {"iso-8859-1", Charset::kWindows1252, nullptr},
    {"iso8859-1", Charset::kWindows1252, nullptr},
    {"iso88591", Charset::kWindows1252, nullptr},
    {"iso_8859-1", Charset::kWindows1252, nullptr},
    {"iso_8859-1:1987", Charset::kWindows1252, nullptr},
    {"iso-ir-100", Charset::kWindows1252, nullptr},
    {"latin1", Charset::kWindows1252, nullptr},
    {"l1", Charset::kWindows1252, nullptr},
    {"csisolatin1", Charset::kWindows1252, nullptr},
    {"ibm819", Charset::kWindows1252, nullptr},
    {"cp819", Charset::kWindows1252, nullptr},
    {"ascii", Charset::kWindows1252, nullptr},
    {"us-ascii", Charset::kWindows1252, nullptr},
    {"ansi_x3.4-1968", Charset::kWindows1252, nullptr},
    {"iso-8859-2", Charset::kOther, "ISO-8859-2"},
    {"latin2", Charset::kOther, "ISO-8859-2"},
    {"iso-8859-3", Charset::kOther, "ISO-8859-3"},
    {"iso-8859-4", Charset::kOther, "ISO-8859-4"},
    {"iso-8859-5", Charset::kOther, "ISO-8859-5"},
    {"iso-8859-6", Charset::kOther, "ISO-8859-6"},
    {"iso-8859-7", Charset::kOther, "ISO-8859-7"},
    {"iso-8859-8", Charset::kOther, "ISO-8859-8"},
    {"iso-8859-10", Charset::kOther, "ISO-8859-10"},
    {"iso-8859-13", Charset::kOther, "ISO-8859-13"},
    {"iso-8859-14", Charset::kOther, "ISO-8859-14"},
    {"iso-8859-15", Charset::kOther, "ISO-8859-15"},
    {"latin9", Charset::kOther, "ISO-8859-15"},
    {"iso-8859-16", Charset::kOther, "ISO-8859-16"},
    {"windows-1250", Charset::kOther, "CP1250"},
    {"windows-1251", Charset::kOther, "CP1251"},
    {"windows-1253", Charset::kOther, "CP1253"},
    {"windows-1254", Charset::kOther, "CP1254"},
    {"windows-1255", Charset::kOther, "CP1255"},
    {"windows-1256", Charset::kOther, "CP1256"},
    {"windows-1257", Charset::kOther, "CP1257"},
    {"windows-1258", Charset::kOther, "CP1258"},
    {"koi8-r", Charset::kOther, "KOI8-R"},
    {"koi8-u", Charset::kOther, "KOI8-U"},
    {"ibm866", Charset::kOther, "IBM866"},
    {"macintosh", Charset::kOther, "MACINTOSH"},
    {"shift_jis", Charset::kOther, "CP932"},
    {"sjis", Charset::kOther, "CP932"},
    {"windows-31j", Charset::kOther, "CP932"},
    {"euc-jp", Charset::kOther, "EUC-JP"},
    {"iso-2022-jp", Charset::kOther, "ISO-2022-JP"},
    {"gbk", Charset::kOther, "GBK"},
    {"gb2312", Charset::kOther, "GBK"},
    {"gb18030", Charset::kOther, "GB18030"},
    {"big5", Charset::kOther, "BIG5-HKSCS"},
    {"euc-kr", Charset::kOther, "CP949"},
};

// The `charset` parameter of a Content-Type value, or empty.
std::string_view charset_param(std::string_view content_type) {
  // Walks the ';'-separated parameters after the media type and returns the first one named
  // charset, the name compared case-insensitively and one pair of surrounding quotes removed:
  // "text/html; Charset=\"UTF-8\"" gives UTF-8.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    // Moves to the next ';' in the whole string, or ends when none is left.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace

// A byte order mark decides before any charset parameter and is stripped; otherwise a known label
// picks the decoder, and a missing or unknown charset falls back to UTF-8. The result is UTF-8
// either way.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  // Trimmed again because a quoted value can carry blanks inside its quotes, as in charset=" utf-8
  // ".
  std::string_view name = trim_ows(charset_param(content_type));
  for (const Label& label : kLabels) {
    if (!iequals(label.label, name)) continue;
    switch (label.charset) {
      case Charset::kUtf8:
        return decode_utf8(body);
      case Charset::kUtf16Le:
        return decode_utf16(body, false);
      case Charset::kUtf16Be:
        return decode_utf16(body, true);
      case Charset::kWindows1252:
        return decode_windows_1252(body);
      case Charset::kOther:
        return decode_with_iconv(body, label.iconv_name);
    }
  }
  return decode_utf8(body);
}

}  // namespace taskmill::providers
