#include "base/curl-http-client.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/text.h"

namespace tavrine {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the transfer thread, the caller and the body stream.
struct Transfer {
  std::mutex mutex;
  std::condition_variable cv;
  CURLM* multi = nullptr;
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

  void wake() {  // with mutex held
    if (!finished && multi) curl_multi_wakeup(multi);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::lock_guard<std::mutex> lock(t->mutex);
  t->lastActivity = std::chrono::steady_clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after 1xx or a followed redirect).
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

void runTransfer(const std::shared_ptr<Transfer>& t) {
  curl_multi_add_handle(t->multi, t->easy);
  std::string idleFailure;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      if (t->cancelled) break;
      if (t->wantResume) {
        t->wantResume = false;
        t->paused = false;
        // curl_easy_pause may call the write callback, which takes the lock.
        t->mutex.unlock();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        t->mutex.lock();
      }
    }
    int running = 0;
    if (curl_multi_perform(t->multi, &running) != CURLM_OK) break;
    if (!running) break;
    int waitMs = 1000;
    if (t->idleTimeoutMs > 0) {
      std::lock_guard<std::mutex> lock(t->mutex);
      // A paused download is the reader's doing, not the server's.
      auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->lastActivity)
              .count();
      if (!t->paused && idle >= t->idleTimeoutMs) {
        idleFailure = "no data received for " + std::to_string(t->idleTimeoutMs) + " ms";
        break;
      }
      if (t->paused) t->lastActivity = std::chrono::steady_clock::now();
      waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, t->idleTimeoutMs - idle + 1));
    }
    curl_multi_poll(t->multi, nullptr, 0, waitMs, nullptr);
  }
  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(t->multi, &pending))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!t->cancelled && !idleFailure.empty())
      t->failure = idleFailure;
    else if (!t->cancelled && result != CURLE_OK)
      t->failure = curl_easy_strerror(result);
    if (!t->cancelled && result == CURLE_OK && !t->headersDone) t->headersDone = true;
    t->finished = true;
    t->cv.notify_all();
  }
  curl_multi_remove_handle(t->multi, t->easy);
  curl_easy_cleanup(t->easy);
  curl_multi_cleanup(t->multi);
  curl_slist_free_all(t->headerList);
  t->easy = nullptr;
  t->multi = nullptr;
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

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(options) { initCurlOnce(); }

Task<HttpResponse> CurlHttpClient::fetch(HttpRequest request) {
  if (request.signal) request.signal->throwIfAborted();
  auto t = std::make_shared<Transfer>();
  t->maxBuffered = options_.maxBufferedBytes ? options_.maxBufferedBytes : 1;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) throw Error("fetch failed: cannot start a transfer");
  CURL* e = t->easy;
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

  std::thread(runTransfer, t).detach();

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
