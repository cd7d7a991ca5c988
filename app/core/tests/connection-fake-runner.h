// A scripted runner on loopback for the connection tests: each path answers
// from its own list of answers in turn, repeating the last one, and every
// request is recorded with its authorization header.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace tavrine::app::testing {

// One scripted reply. delayMs is slept after the lock is released.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string retryAfter;  // no header when empty
  std::string location;    // no header when empty
  int delayMs = 0;         // before answering
};

// Builds a JSON reply with no location header and no delay.
inline FakeAnswer jsonAnswer(int status, const Json& body, std::string retryAfter = "") {
  return {status, body.dump(), std::move(retryAfter), "", 0};
}

struct FakeRequest {
  std::string path;
  std::string authorization;
};

class FakeRunner {
 public:
  FakeRunner() {
    // A pre-routing handler answers every request before routing, so no routes need registering
    // and any method is accepted. Each request is recorded before its answer is picked, so
    // unscripted 404s are counted too.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      FakeAnswer answer{404, R"({"error":"not found"})"};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({req.path, req.get_header_value("authorization")});
        auto it = script_.find(req.path);
        if (it != script_.end() && !it->second.empty()) {
          // served_ counts replies per path, and the index is clamped to the last answer. A script
          // of [503, 200] serves 503, 200, 200 and so on.
          std::size_t& next = served_[req.path];
          answer = it->second[std::min(next, it->second.size() - 1)];
          ++next;
        }
      }
      // Sleeping outside the lock lets other requests be recorded meanwhile.
      if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
      res.status = answer.status;
      if (!answer.retryAfter.empty()) res.set_header("retry-after", answer.retryAfter);
      if (!answer.location.empty()) res.set_header("location", answer.location);
      res.set_content(answer.body, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binds loopback to a free port, so port_ is known before listening starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server is running, so tests can send requests at once.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRunner() {
    server_.stop();
    thread_.join();
  }
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // served_ is not reset, so a re-scripted path continues from its earlier count, clamped to the
  // new list.
  void script(const std::string& path, std::vector<FakeAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[path] = std::move(answers);
  }
  // Returns a copy taken under the lock, safe to iterate while the server thread records more.
  std::vector<FakeRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Counts every recorded request to the exact path, scripted or not.
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& request : requests()) n += request.path == path;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeAnswer>> script_;
  std::map<std::string, std::size_t> served_;
  std::vector<FakeRequest> requests_;
};

}  // namespace tavrine::app::testing
