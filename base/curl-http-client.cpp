#include "base/curl-http-client.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace tavrine {

namespace {

// State shared by the transfer thread, the caller and the body stream.
struct Transfer {
  std::mutex mutex;
  std::condition_variable cv;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string requestBody;
  std::size_t maxBuffered = 0;
  std::int64_t idleTimeoutMs = 0;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  // Guarded by mutex.
  int status = 0;
  std::string statusText;
  HttpHeaders headers;
  bool headersDone = false;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool wantResume = false;
  bool cancelled = false;  // by the reader or by the abort signal
  std::exception_ptr abortReason;
  bool finished = false;
  std::string failure;  // curl's error text when the transfer failed

  // Touched by the transfer thread only.
  bool awaitingAnswer = false;  // a request went out and no response head came back yet
  bool resendRefused = false;

  void wake();  // with mutex held
};

// One process-wide multi handle driven by one thread runs every transfer, so
// its connection cache keeps finished transfers' connections open for the
// next request to the same origin (curl only reuses a connection for the same
// scheme, host, port and TLS settings; every request sends its own headers,
// credentials included). Sharing curl's connection cache between threads is
// not supported, hence one thread rather than a share handle across
// per-request threads. Concurrent transfers each get their own connection
// (no HTTP/2 multiplexing), so pausing one download never holds up another.
class Engine {
 public:
  static Engine& get() {
    // Never destroyed: the thread may still be polling at exit.
    static Engine* engine = new Engine();
    return *engine;
  }

  void start(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  void wake() { curl_multi_wakeup(multi_); }
  CURLSH* share() const { return share_; }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) throw Error("fetch failed: cannot start libcurl");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    // TLS sessions (and DNS answers) of one connection serve the next new one
    // to the same host. Handles are configured on the callers' threads, so the
    // share is locked per kind of data.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    std::thread([this] { run(); }).detach();
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Engine*>(user)->shareLocks_[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Engine*>(user)->shareLocks_[data].unlock();
  }

  void run();
  void finish(const std::shared_ptr<Transfer>& t, CURLcode result, const std::string& idleFailure);

  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> incoming_;    // guarded by mutex_
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // the thread's own
};

void Transfer::wake() {
  if (!finished) Engine::get().wake();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::lock_guard<std::mutex> lock(t->mutex);
  t->lastActivity = std::chrono::steady_clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after 1xx or a followed redirect).
    t->awaitingAnswer = false;
    t->headers = HttpHeaders();
    std::size_t sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos) {
      std::size_t i = sp + 1;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') t->status = t->status * 10 + (line[i++] - '0');
      t->statusText = std::string(trimAscii(line.substr(i)));
    }
    return line.size();
  }
  std::string_view trimmed = trimAscii(line);
  if (trimmed.empty()) {
    if (t->status >= 200) {
      t->headersDone = true;
      t->cv.notify_all();
    }
    return line.size();
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos)
    t->headers.append(std::string(trimAscii(trimmed.substr(0, colon))),
                      std::string(trimAscii(trimmed.substr(colon + 1))));
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard<std::mutex> lock(t->mutex);
  if (t->cancelled) return 0;  // ends the transfer
  t->headersDone = true;
  t->lastActivity = std::chrono::steady_clock::now();
  const size_t n = size * count;
  if (t->buffered >= t->maxBuffered) {
    t->paused = true;  // curl hands the same bytes again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(data, n);
  t->buffered += n;
  t->cv.notify_all();
  return n;
}

// Called before each request goes out on a new or reused connection. When a
// reused connection dies before any answer, curl sends the same request again
// on a new one; the server may have acted on the first (a POST applied, then
// the connection lost), so this client never resends: the transfer fails as
// it would have on a fresh connection and the caller decides.
int beforeRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->awaitingAnswer) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaitingAnswer = true;
  return CURL_PREREQFUNC_OK;
}

void Engine::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> added;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      added.swap(incoming_);
    }
    for (auto& t : added) {
      curl_multi_add_handle(multi_, t->easy);
      active_.emplace(t->easy, std::move(t));
    }

    int waitMs = 1000;
    std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> stopped;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [easy, t] : active_) {
      std::unique_lock<std::mutex> lock(t->mutex);
      if (t->cancelled) {
        stopped.emplace_back(t, "");
        continue;
      }
      if (t->wantResume) {
        t->wantResume = false;
        t->paused = false;
        // curl_easy_pause may call the write callback, which takes the lock.
        lock.unlock();
        curl_easy_pause(easy, CURLPAUSE_CONT);
        lock.lock();
      }
      if (t->idleTimeoutMs <= 0) continue;
      // A paused download is the reader's doing, not the server's.
      if (t->paused) t->lastActivity = now;
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->lastActivity).count();
      if (idle >= t->idleTimeoutMs) {
        stopped.emplace_back(t, "no data received for " + std::to_string(t->idleTimeoutMs) + " ms");
        continue;
      }
      waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, t->idleTimeoutMs - idle + 1));
    }
    for (auto& [t, idleFailure] : stopped) finish(t, CURLE_OK, idleFailure);

    int running = 0;
    curl_multi_perform(multi_, &running);
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it != active_.end()) finish(std::shared_ptr<Transfer>(it->second), msg->data.result, "");
    }
    curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
  }
}

void Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode result, const std::string& idleFailure) {
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!t->cancelled && !idleFailure.empty())
      t->failure = idleFailure;
    else if (!t->cancelled && t->resendRefused)
      t->failure = curl_easy_strerror(CURLE_GOT_NOTHING);
    else if (!t->cancelled && result != CURLE_OK)
      t->failure = curl_easy_strerror(result);
    if (!t->cancelled && result == CURLE_OK && !t->headersDone) t->headersDone = true;
    t->finished = true;
    t->cv.notify_all();
  }
  // Removing an unfinished transfer closes its connection; a finished one's
  // goes back to the cache.
  curl_multi_remove_handle(multi_, t->easy);
  active_.erase(t->easy);
  curl_easy_cleanup(t->easy);
  curl_slist_free_all(t->headerList);
  t->easy = nullptr;
  t->headerList = nullptr;
}

class CurlBodyStream final : public ByteStream {
 public:
  CurlBodyStream(std::shared_ptr<Transfer> t, AbortSignalPtr signal, AbortSignal::ListenerId id)
      : t_(std::move(t)), signal_(std::move(signal)), listener_(id) {}
  ~CurlBodyStream() override {
    cancel();
    if (signal_) signal_->removeListener(listener_);
  }

  Task<std::optional<std::string>> read() override {
    std::unique_lock<std::mutex> lock(t_->mutex);
    t_->cv.wait(lock, [&] { return !t_->chunks.empty() || t_->finished || t_->cancelled; });
    if (t_->abortReason) std::rethrow_exception(t_->abortReason);
    if (!t_->chunks.empty()) {
      std::string chunk = std::move(t_->chunks.front());
      t_->chunks.pop_front();
      t_->buffered -= chunk.size();
      if (t_->paused && t_->buffered < t_->maxBuffered && !t_->wantResume) {
        t_->wantResume = true;
        t_->wake();
      }
      co_return chunk;
    }
    if (t_->cancelled) co_return std::nullopt;
    if (!t_->failure.empty()) throw Error("fetch failed: " + t_->failure);
    co_return std::nullopt;
  }

  void cancel() override {
    std::lock_guard<std::mutex> lock(t_->mutex);
    if (t_->cancelled) return;
    t_->cancelled = true;
    t_->chunks.clear();
    t_->buffered = 0;
    t_->wake();
    t_->cv.notify_all();
  }

 private:
  std::shared_ptr<Transfer> t_;
  AbortSignalPtr signal_;
  AbortSignal::ListenerId listener_;
};

}  // namespace

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(options) { Engine::get(); }

Task<HttpResponse> CurlHttpClient::fetch(HttpRequest request) {
  if (request.signal) request.signal->throwIfAborted();
  auto t = std::make_shared<Transfer>();
  t->maxBuffered = options_.maxBufferedBytes ? options_.maxBufferedBytes : 1;
  t->easy = curl_easy_init();
  if (!t->easy) throw Error("fetch failed: cannot start a transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_SHARE, Engine::get().share());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, beforeRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // An idle connection is only reused for a few seconds, below the keep-alive
  // time-outs servers commonly use (Node's is 5 s), so a server closing it
  // rarely races the next request (which would then fail, see beforeRequest).
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 4L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
  if (options_.totalTimeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeoutMs));
  t->idleTimeoutMs = options_.idleTimeoutMs;
  const bool follow =
      request.redirect == RedirectMode::Default ? options_.followRedirects : request.redirect == RedirectMode::Follow;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");

  const std::string method = request.method.empty() ? "GET" : request.method;
  t->requestBody = std::move(request.body);
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!t->requestBody.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
    }
  }
  for (const auto& [name, value] : request.headers.entries()) {
    std::string line = name;
    line.append(": ").append(value);
    t->headerList = curl_slist_append(t->headerList, line.c_str());
  }
  t->headerList = curl_slist_append(t->headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  AbortSignal::ListenerId listener = 0;
  if (request.signal) {
    std::weak_ptr<Transfer> weak = t;
    AbortSignalPtr signal = request.signal;
    listener = signal->addListener([weak, raw = signal.get()] {
      auto transfer = weak.lock();
      if (!transfer) return;
      std::lock_guard<std::mutex> lock(transfer->mutex);
      transfer->abortReason = raw->reason();
      transfer->cancelled = true;
      transfer->chunks.clear();
      transfer->buffered = 0;
      transfer->wake();
      transfer->cv.notify_all();
    });
  }

  Engine::get().start(t);

  {
    std::unique_lock<std::mutex> lock(t->mutex);
    t->cv.wait(lock, [&] { return t->headersDone || t->finished || t->cancelled; });
    std::exception_ptr failure;
    if (t->abortReason) {
      failure = t->abortReason;
    } else if (t->finished && !t->failure.empty() && !t->headersDone) {
      failure = std::make_exception_ptr(Error("fetch failed: " + t->failure));
    }
    if (failure) {
      lock.unlock();
      if (request.signal) request.signal->removeListener(listener);
      std::rethrow_exception(failure);
    }
  }

  HttpResponse response;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    response.status = t->status;
    response.statusText = t->statusText;
    response.headers = t->headers;
  }
  response.body = std::make_unique<CurlBodyStream>(t, request.signal, listener);
  co_return response;
}

}  // namespace tavrine
