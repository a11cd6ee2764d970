#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "taskmill/base/mutex.h"
#include "taskmill/base/text.h"
#include "taskmill/providers/http.h"
#include "taskmill/providers/http_text.h"

namespace taskmill::providers {

namespace {

using Clock = std::chrono::steady_clock;

// A reader that lags this far behind pauses its transfer.
constexpr std::size_t kQueueHighWater = 1 << 20;
constexpr long kMaxRedirects = 10;

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Transfers and the transfer thread

struct Transfer {
  // Set up by the requesting thread before the transfer is handed over; afterwards touched
  // only by the transfer thread (the easy handle, the header list, the body).
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  Redirects redirects = Redirects::kManual;
  std::optional<std::uint64_t> max_body_bytes;
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  Clock::time_point started;

  // Transfer thread only.
  HttpClient::Impl* owner = nullptr;
  Clock::time_point last_activity;
  bool head_seen = false;
  std::uint64_t body_bytes = 0;
  Headers pending_headers;
  std::optional<HttpError> callback_error;  // decided inside a callback (body too large)

  Mutex mutex;
  std::condition_variable_any cv;
  bool head_ready GUARDED_BY(mutex) = false;
  std::uint16_t status GUARDED_BY(mutex) = 0;
  Headers headers GUARDED_BY(mutex);
  std::string effective_url GUARDED_BY(mutex);
  std::deque<std::string> chunks GUARDED_BY(mutex);
  std::size_t queued GUARDED_BY(mutex) = 0;
  bool paused GUARDED_BY(mutex) = false;          // paused because the queue is full
  bool resume_pending GUARDED_BY(mutex) = false;  // the reader asked to resume
  bool done GUARDED_BY(mutex) = false;            // the body ended normally
  std::optional<HttpError> error GUARDED_BY(mutex);
  bool released GUARDED_BY(mutex) = false;  // the transfer thread let go of it
  // A reader in push_to: pieces go to `sink` on the transfer thread instead of the queue.
  const BodyStream::PushSink* sink GUARDED_BY(mutex) = nullptr;
  bool sink_running GUARDED_BY(mutex) = false;                 // a piece is in the sink
  std::optional<BodyStream::Push> sink_end GUARDED_BY(mutex);  // kStop or kDecline, once said

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  std::string send_error_prefix() const {
    return "error sending request for url (" + display_url(url) + ")";
  }
};

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(std::move(o)) {}
  ~Impl();

  // Hands a transfer to the transfer thread, starting the thread on first use.
  void add(std::shared_ptr<Transfer> transfer);
  void remove(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  void cancel_all();

  void run();
  void process_commands(bool& stopping);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error);
  void check_deadlines(Clock::time_point now);
  Clock::time_point next_deadline(Clock::time_point now) const;
  void collect_done();
  void wake() REQUIRES(mutex);

  const HttpClientOptions options;

  Mutex mutex;
  CURLM* multi = nullptr;  // set up under `mutex` before the thread starts; then its own
  std::thread thread GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  bool cancel_requested GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<Transfer>> to_add GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Transfer>> to_remove GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Transfer>> to_resume GUARDED_BY(mutex);
  std::atomic<std::size_t> active_count{0};

  // The transfer thread sleeps in epoll on the sockets curl asks it to watch and on
  // `wake_fd`, so a wake costs the sockets that are ready rather than every connection.
  int epoll_fd = -1;  // set up with `multi`
  int wake_fd = -1;   // an eventfd; written to hand the thread new commands

  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::optional<Clock::time_point> curl_timer;  // when curl wants its timeout action
  // No transfer times out before this; a lower bound kept so that a wake does not scan every
  // transfer. Activity only moves deadlines later; `deadlines_dirty` marks the one change
  // that can move one earlier (a head arriving switches to the idle timeout).
  Clock::time_point earliest_deadline = Clock::time_point::max();
  bool deadlines_dirty = false;
};

namespace {

HttpError cancelled_error() { return HttpError{HttpErrorKind::kCancelled, "request cancelled"}; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->head_seen) return length;  // trailers
  t->last_activity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code < 200;
    // curl follows any 3xx answer that carries a Location when following is on.
    const bool redirect = code >= 300 && code < 400;
    const bool followed = t->redirects == Redirects::kFollow && redirect &&
                          find_header(t->pending_headers, "location").has_value();
    if (interim || followed) {
      t->pending_headers.clear();
      return length;
    }
    t->head_seen = true;
    if (t->owner) t->owner->deadlines_dirty = true;
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    MutexLock lock(t->mutex);
    t->head_ready = true;
    t->status = static_cast<std::uint16_t>(code);
    t->headers = std::move(t->pending_headers);
    t->effective_url = effective ? effective : t->url;
    t->cv.notify_all();
    return length;
  }
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t->pending_headers.back().second += ' ';
    t->pending_headers.back().second += http_trim_ows(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->pending_headers.emplace_back(std::string(http_trim_ows(line.substr(0, colon))),
                                  std::string(http_trim_ows(line.substr(colon + 1))));
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Bodies of interim answers and of redirects being followed are not the response's.
  if (!t->head_seen || length == 0) return length;
  t->last_activity = Clock::now();
  if (t->max_body_bytes && t->body_bytes + length > *t->max_body_bytes) {
    t->callback_error =
        HttpError{HttpErrorKind::kBodyTooLarge,
                  "response body exceeds " + std::to_string(*t->max_body_bytes) + " bytes"};
    return 0;
  }
  // One decision under one lock: a reader that puts its sink in place sees either this piece
  // queued or the sink called with it, never a piece queued behind the sink's back.
  bool was_empty = false;
  const BodyStream::PushSink* sink = nullptr;
  {
    MutexLock lock(t->mutex);
    if (t->sink) {
      sink = t->sink;
      t->sink_running = true;
    } else {
      if (t->queued >= kQueueHighWater) {
        // curl hands the same bytes again once the reader resumes the transfer.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // The reader takes everything queued at once, and waits only on an empty queue: one
      // wake per batch, not per piece.
      was_empty = t->chunks.empty();
      t->chunks.emplace_back(data, length);
      t->queued += length;
    }
  }
  t->body_bytes += length;
  if (sink) {
    const BodyStream::Push said = (*sink)(std::string_view(data, length));
    bool wake = false;
    {
      MutexLock lock(t->mutex);
      t->sink_running = false;
      if (said == BodyStream::Push::kDecline) {
        t->chunks.emplace_back(data, length);
        t->queued += length;
      }
      if (said != BodyStream::Push::kTaken) {
        t->sink_end = said;
        t->sink = nullptr;
      }
      // The reader waits for a decision, or (leaving) for the piece in the sink to end.
      wake = t->sink == nullptr;
    }
    if (wake) t->cv.notify_all();
    return length;
  }
  // Woken after the unlock, the reader finds the mutex free instead of blocking on it again.
  if (was_empty) t->cv.notify_all();
  return length;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const RootCertificates*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (void* cert : roots->native()) X509_STORE_add_cert(store, static_cast<X509*>(cert));
  // A certificate that is already in the store reports an error we do not care about.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

HttpClient::Impl::~Impl() {
  {
    MutexLock lock(mutex);
    stopping = true;
    wake();
  }
  if (thread.joinable()) thread.join();
  if (multi) curl_multi_cleanup(multi);
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

void HttpClient::Impl::wake() {
  if (wake_fd < 0) return;
  std::uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

namespace {

int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = socket;
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, socket, &ev);
  }
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  if (timeout_ms < 0) {
    impl->curl_timer.reset();
  } else {
    impl->curl_timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

}  // namespace

void HttpClient::Impl::add(std::shared_ptr<Transfer> transfer) {
  MutexLock lock(mutex);
  if (!multi) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (epoll_fd >= 0 && wake_fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    }
  }
  transfer->owner = this;
  to_add.push_back(std::move(transfer));
  active_count.fetch_add(1);
  if (!thread.joinable()) {
    thread = std::thread([this] { run(); });
  } else {
    wake();
  }
}

void HttpClient::Impl::remove(std::shared_ptr<Transfer> transfer) {
  MutexLock lock(mutex);
  to_remove.push_back(std::move(transfer));
  wake();
}

void HttpClient::Impl::resume(std::shared_ptr<Transfer> transfer) {
  MutexLock lock(mutex);
  to_resume.push_back(std::move(transfer));
  wake();
}

void HttpClient::Impl::cancel_all() {
  MutexLock lock(mutex);
  cancel_requested = true;
  wake();
}

// Ends a transfer on the transfer thread: takes it out of the multi handle and tells the
// reader, unless the reader already gave up on it.
void HttpClient::Impl::finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
  curl_multi_remove_handle(multi, t->easy);
  active.erase(t->easy);
  // Cleaned up here rather than wherever the last owner lets go: an easy handle belongs to
  // the thread that drives it.
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  active_count.fetch_sub(1);
  MutexLock lock(t->mutex);
  t->released = true;
  if (!t->error && !t->done) {
    if (error) {
      t->error = std::move(error);
    } else {
      t->done = true;
    }
  }
  t->cv.notify_all();
}

void HttpClient::Impl::process_commands(bool& stop_thread) {
  std::vector<std::shared_ptr<Transfer>> adds, removes, resumes;
  bool cancel = false;
  {
    MutexLock lock(mutex);
    adds.swap(to_add);
    removes.swap(to_remove);
    resumes.swap(to_resume);
    cancel = std::exchange(cancel_requested, false);
    stop_thread = stopping;
  }
  const auto now = Clock::now();
  if (!adds.empty()) deadlines_dirty = true;
  for (auto& t : adds) {
    t->last_activity = now;
    active.emplace(t->easy, t);
    if (epoll_fd < 0 || wake_fd < 0) {
      finish(t, HttpError{
                    HttpErrorKind::kTransport,
                    t->send_error_prefix() + ": could not watch sockets: " + std::strerror(errno)});
      continue;
    }
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      finish(t, HttpError{HttpErrorKind::kTransport,
                          t->send_error_prefix() + ": could not start the transfer"});
    }
  }
  for (auto& t : removes) {
    if (t->easy && active.contains(t->easy)) finish(t, cancelled_error());
  }
  for (auto& t : resumes) {
    if (!t->easy || !active.contains(t->easy)) continue;
    t->last_activity = now;
    {
      MutexLock lock(t->mutex);
      t->resume_pending = false;
    }
    // May call on_write at once with the bytes it held back.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
  if (cancel || stop_thread) {
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [easy, t] : active) all.push_back(t);
    for (auto& t : all) finish(t, cancelled_error());
  }
}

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
        MutexLock lock(t->mutex);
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

Clock::time_point HttpClient::Impl::next_deadline(Clock::time_point now) const {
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
  return next;
}

void HttpClient::Impl::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    auto t = it->second;
    const CURLcode code = msg->data.result;
    if (code == CURLE_OK) {
      if (!t->head_seen) {
        // A response without a final head block (curl accepted it): report what it has.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        MutexLock lock(t->mutex);
        t->head_ready = true;
        t->status = static_cast<std::uint16_t>(status);
        t->headers = std::move(t->pending_headers);
        t->effective_url = t->url;
      }
      finish(t, std::nullopt);
    } else if (t->callback_error) {
      finish(t, t->callback_error);
    } else {
      std::string detail = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code);
      std::string prefix =
          t->head_seen ? std::string("error reading response body") : t->send_error_prefix();
      finish(t, HttpError{HttpErrorKind::kTransport, prefix + ": " + detail});
    }
  }
}

void HttpClient::Impl::run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  bool stop_thread = false;
  int running = 0;
  while (true) {
    process_commands(stop_thread);
    if (stop_thread) break;
    collect_done();
    auto now = Clock::now();
    if (deadlines_dirty || now >= earliest_deadline) {
      check_deadlines(now);
      earliest_deadline = next_deadline(now);
      deadlines_dirty = false;
    }
    auto until = earliest_deadline;
    if (curl_timer) until = std::min(until, *curl_timer);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000));
    int ready = ::epoll_wait(epoll_fd, events, kMaxEvents, timeout);
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    if (curl_timer && Clock::now() >= *curl_timer) {
      curl_timer.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
}

// ---------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  ensure_curl_global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return fail(ErrorKind::kMessage, "the HTTP library was built without TLS support");
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

void HttpClient::cancel_all() { impl_->cancel_all(); }

std::size_t HttpClient::active_requests() const { return impl_->active_count.load(); }

std::expected<std::unique_ptr<HttpResponse>, HttpError> HttpClient::start(
    HttpRequestOptions request, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(cancelled_error());
  auto t = std::make_shared<Transfer>();
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  t->redirects = request.redirects;
  t->max_body_bytes = request.max_body_bytes;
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
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // curl would also read file:// and speak a dozen other protocols; nothing here wants them.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Wait for an HTTP/2 connection being set up rather than opening a second one. Only over
  // TLS, the one place HTTP/2 is negotiated: on plain HTTP/1.1 a waiting transfer could sit
  // behind another request's whole stream (seconds, with many agents on a local server).
  if (t->url.size() >= 8 &&
      text::ascii_iequals(std::string_view(t->url).substr(0, 8), "https://")) {
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  if (request.redirects == Redirects::kFollow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (request.decompression == Decompression::kOn) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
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
    if (text::ascii_iequals(name, "expect")) has_expect = true;
    // curl's spelling of a header with an empty value is "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (request.method == HttpMethod::kPost) {
    // No "Expect: 100-continue" round trip before large bodies.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else if (request.method == HttpMethod::kDelete) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (t->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  t->started = Clock::now();

  auto impl = impl_;
  impl->add(t);

  bool cancelled = false, released = false;
  std::optional<HttpError> failed;
  std::uint16_t status = 0;
  Headers headers;
  std::string effective;
  {
    MutexLock lock(t->mutex);
    t->cv.wait(t->mutex, stop, [&] {
      t->mutex.assert_held();
      return t->head_ready || t->error.has_value();
    });
    if (!t->head_ready && !t->error) {
      t->error = cancelled_error();
      cancelled = true;
      released = t->released;
    } else if (!t->head_ready) {
      failed = *t->error;
    } else {
      status = t->status;
      headers = t->headers;
      effective = t->effective_url;
    }
  }
  if (cancelled) {
    if (!released) impl->remove(t);
    return std::unexpected(cancelled_error());
  }
  if (failed) return std::unexpected(std::move(*failed));
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl), std::move(t), status,
                                                        std::move(headers), std::move(effective)));
}

// ---------------------------------------------------------------------------------------
// HttpResponse

namespace {

// Everything queued, as one piece; `resume` says whether the transfer was paused on a full
// queue and must now be resumed (marked pending here).
std::string take_queued(Transfer& t, bool& resume) REQUIRES(t.mutex) {
  std::string out;
  if (t.chunks.size() == 1) {
    out = std::move(t.chunks.front());
  } else {
    out.reserve(t.queued);
    for (auto& chunk : t.chunks) out += chunk;
  }
  t.chunks.clear();
  t.queued = 0;
  resume = std::exchange(t.paused, false);
  if (resume) t.resume_pending = true;
  return out;
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<HttpClient::Impl> client,
                           std::shared_ptr<Transfer> transfer, std::uint16_t status,
                           Headers headers, std::string effective_url)
    : client_(std::move(client)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      effective_url_(std::move(effective_url)) {}

HttpResponse::~HttpResponse() {
  bool released;
  {
    MutexLock lock(transfer_->mutex);
    if (!transfer_->error && !transfer_->done) transfer_->error = cancelled_error();
    released = transfer_->released;
  }
  if (!released) client_->remove(transfer_);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers_, name);
}

std::expected<std::optional<std::string>, HttpError> HttpResponse::next_chunk(
    std::stop_token stop) {
  if (finished_) {
    if (final_error_) return std::unexpected(*final_error_);
    return std::optional<std::string>();
  }
  Transfer& t = *transfer_;
  bool leaving = false, released = false, resume = false;
  std::optional<std::string> out;
  {
    MutexLock lock(t.mutex);
    t.cv.wait(t.mutex, stop, [&] {
      t.mutex.assert_held();
      return !t.chunks.empty() || t.done || t.error.has_value();
    });
    if (stop.stop_requested()) {
      // The caller is leaving: the transfer goes too, whatever it still had queued.
      leaving = true;
      if (!t.error && !t.done) t.error = cancelled_error();
      released = t.released;
    } else if (!t.chunks.empty()) {
      out = take_queued(t, resume);
    } else {
      final_error_ = t.error;
    }
  }
  if (leaving) {
    finished_ = true;
    final_error_ = cancelled_error();
    if (!released) client_->remove(transfer_);
    return std::unexpected(cancelled_error());
  }
  if (out) {
    if (resume) client_->resume(transfer_);
    return std::optional<std::string>(std::move(out));
  }
  finished_ = true;
  if (final_error_) return std::unexpected(*final_error_);
  return std::optional<std::string>();
}

std::expected<std::optional<std::string>, std::string> HttpResponse::next(std::stop_token stop) {
  auto chunk = next_chunk(stop);
  if (!chunk) return std::unexpected(chunk.error().message);
  return std::move(*chunk);
}

std::expected<BodyStream::PushEnd, std::string> HttpResponse::push_to(const PushSink& sink,
                                                                      std::stop_token stop) {
  if (finished_) return PushEnd::kDeclined;  // next() repeats how the body ended
  Transfer& t = *transfer_;
  // What arrived before the sink was in place goes first, on this thread; the sink is put in
  // place only on an empty queue, so the pieces keep their order.
  for (;;) {
    std::string early;
    bool resume = false;
    {
      MutexLock lock(t.mutex);
      // next() gives the end, the error or the cancellation, as it always does.
      if (stop.stop_requested()) return PushEnd::kDeclined;
      if (t.chunks.empty()) {
        if (t.done || t.error || t.sink_end) return PushEnd::kDeclined;
        t.sink = &sink;
        break;
      }
      early = take_queued(t, resume);
    }
    if (resume) client_->resume(transfer_);
    const Push said = sink(early);
    if (said == Push::kStop) return PushEnd::kStopped;
    if (said == Push::kDecline) {
      MutexLock lock(t.mutex);
      t.queued += early.size();
      t.chunks.push_front(std::move(early));
      return PushEnd::kDeclined;
    }
  }

  std::optional<Push> said;
  bool leaving = false, released = false;
  {
    MutexLock lock(t.mutex);
    // done and error are set by the transfer thread between pieces, never during one.
    t.cv.wait(t.mutex, stop, [&] {
      t.mutex.assert_held();
      return t.sink_end.has_value() || t.done || t.error.has_value();
    });
    if (!t.sink_end && !t.done && !t.error) {
      // The caller is leaving: the sink goes first, once a piece in it is through.
      t.sink = nullptr;
      t.cv.wait(t.mutex, [&] {
        t.mutex.assert_held();
        return !t.sink_running;
      });
      leaving = true;
      if (!t.error && !t.done) t.error = cancelled_error();
      released = t.released;
    } else {
      t.sink = nullptr;
      said = t.sink_end;
      if (!said) final_error_ = t.error;
    }
  }
  if (leaving) {
    finished_ = true;
    final_error_ = cancelled_error();
    if (!released) client_->remove(transfer_);
    return std::unexpected(cancelled_error().message);
  }
  if (said) return *said == Push::kStop ? PushEnd::kStopped : PushEnd::kDeclined;
  finished_ = true;
  if (final_error_) return std::unexpected(final_error_->message);
  return PushEnd::kEnded;
}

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
        MutexLock lock(transfer_->mutex);
        if (!transfer_->error && !transfer_->done) transfer_->error = cancelled_error();
      }
      client_->remove(transfer_);
      return std::unexpected(*final_error_);
    }
    body += **chunk;
  }
}

// ---------------------------------------------------------------------------------------
// Helpers

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return std::string_view(value);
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

std::string format_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace taskmill::providers
