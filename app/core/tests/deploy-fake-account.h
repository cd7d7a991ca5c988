// A scripted Cloudflare account for the deployment tests, on a fake HTTP
// client: the Worker's versions and deployment, R2 buckets, the assets it
// holds, and what the script upload and the secrets carried.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-core/testing/fake-http.h"
#include "app/core/cloudflare-api.h"
#include "app/core/deploy.h"
#include "base/json.h"

namespace tavrine::app::testing {

using fakes::FakeHttpClient;
using fakes::makeResponse;

// Routes are matched on the URL after this prefix; calls() and answer() cut its length off each
// request URL.
inline constexpr const char* BASE = "https://api.example/client/v4";
inline const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
// Matches the name the migration tests expect canonicalWorkspaceBucketName to give for ACCOUNT:
// the prefix followed by its first 16 characters.
inline const std::string CANONICAL_BUCKET = "tavrine-workspaces-0123456789abcdef";
inline const std::string SCRIPT = "/accounts/" + ACCOUNT + "/workers/scripts/tavrine";

// One part of a multipart body: the name and filename from its disposition, its Content-Type, and
// its raw bytes.
struct UploadPart {
  std::string name, filename, type, value;
};

// The parts of a multipart request body.
inline std::vector<UploadPart> partsOf(const HttpRequest& r) {
  // Takes the boundary from the text after "boundary=" and walks the body one delimiter ("--" plus
  // the boundary) at a time. It stops when a delimiter is followed by "--", which closes the body.
  // Each head starts two bytes past the delimiter and ends at the first blank line.
  std::string contentType = r.headers.get("content-type").value_or("");
  std::string boundary = "--" + contentType.substr(contentType.find("boundary=") + 9);
  std::vector<UploadPart> parts;
  std::size_t at = r.body.find(boundary);
  while (at != std::string::npos && r.body.compare(at + boundary.size(), 2, "--") != 0) {
    std::size_t headStart = at + boundary.size() + 2;
    std::size_t headEnd = r.body.find("\r\n\r\n", headStart);
    // next is the CRLF before the next delimiter, so the value excludes it and at = next + 2 lands
    // on that delimiter.
    std::size_t next = r.body.find("\r\n" + boundary, headEnd);
    std::string head = r.body.substr(headStart, headEnd - headStart);
    // Returns the text between key and the next end, or an empty string when the head lacks key.
    // For example, the head 'form-data; name="a"; filename="b"' gives "a" for the name and "b" for
    // the filename.
    auto field = [&](const std::string& key, const std::string& end) {
      std::size_t p = head.find(key);
      if (p == std::string::npos) return std::string();
      p += key.size();
      return head.substr(p, head.find(end, p) - p);
    };
    parts.push_back({field("name=\"", "\""), field("filename=\"", "\""), field("Content-Type: ", "\r\n") + "",
                     r.body.substr(headEnd + 4, next - headEnd - 4)});
    at = next + 2;
  }
  return parts;
}

// A Cloudflare account as far as a deployment sees it: the Worker's
// versions, its buckets and the assets it already holds. An uploaded script
// becomes the Worker's latest and only deployed version.
class FakeAccount {
 public:
  // One Worker version as the account reports it: its bindings and its migration tag, if any.
  struct Version {
    Json bindings;
    std::optional<std::string> tag;
  };
  std::map<std::string, Version> versions;
  std::optional<std::string> latest;
  // Ids served as the active deployment, each at 100 percent.
  std::vector<std::string> deployed;
  std::set<std::string> buckets;
  // Asset hashes the account already holds. The upload session lists only other hashes as missing,
  // and an asset upload adds each part's name here.
  std::set<std::string> assetHashes;
  // Set by each script upload; lastScriptParts holds all its parts and lastMetadata the first part
  // parsed as JSON.
  Json lastMetadata;
  std::vector<UploadPart> lastScriptParts;
  std::map<std::string, std::string> secrets;
  // Any other value makes the asset upload fail with that status and an empty error list.
  int assetUploadStatus = 200;
  // Overrides of the answers for a path ("METHOD path"): status and body.
  std::map<std::string, std::pair<int, std::string>> scripted;

  // Every request the client makes is answered by answer(), and api talks to the account through
  // this client.
  FakeHttpClient http{[this](const HttpRequest& r) { return answer(r); }};
  CloudflareApi api{BASE, &http};

  // Makes id the latest and only deployed version, replacing the deployment list but keeping other
  // stored versions.
  void seedWorker(Json bindings, std::optional<std::string> tag, const std::string& id = "old") {
    versions[id] = {std::move(bindings), std::move(tag)};
    latest = id;
    deployed = {id};
  }

  // "METHOD path" of every request so far, and of the ones that change something.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const HttpRequest& r : http.requests()) out.push_back(r.method + " " + r.url.substr(std::string(BASE).size()));
    return out;
  }
  // Everything but GET requests, in the order they were made.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& call : calls()) {
      if (call.rfind("GET ", 0) != 0) out.push_back(call);
    }
    return out;
  }

 private:
  static HttpResponse ok(const Json& result) {
    return makeResponse(200, Json{{"success", true}, {"result", result}}.dump());
  }
  // An empty message yields an empty errors list.
  static HttpResponse fail(int status, const std::string& message = "") {
    Json errors = message.empty() ? Json::array() : Json::array({{{"code", 1}, {"message", message}}});
    return makeResponse(status, Json{{"success", false}, {"errors", errors}}.dump());
  }

  HttpResponse answer(const HttpRequest& r) {
    const std::string path = r.url.substr(std::string(BASE).size());
    // Scripted answers are checked first, so a test can replace any built-in route.
    if (auto it = scripted.find(r.method + " " + path); it != scripted.end()) {
      return makeResponse(it->second.first, it->second.second);
    }
    if (r.method == "GET" && path == SCRIPT + "/versions?page=1&per_page=1") {
      // With no version at all the Worker is reported as missing, as on a fresh account.
      if (!latest) return fail(404, "This Worker does not exist on your account.");
      return ok({{"items", Json::array({{{"id", *latest}}})}});
    }
    if (r.method == "GET" && path == SCRIPT + "/deployments") {
      Json list = Json::array();
      for (const std::string& id : deployed) list.push_back({{"version_id", id}, {"percentage", 100}});
      return ok({{"deployments", Json::array({{{"versions", list}}})}});
    }
    if (r.method == "GET" && path.rfind(SCRIPT + "/versions/", 0) == 0) {
      // Skips the 10 characters of "/versions/" to get the id. versions.at throws for an id that
      // was never stored.
      std::string id = path.substr(SCRIPT.size() + 10);
      const Version& v = versions.at(id);
      Json runtime = v.tag ? Json{{"migration_tag", *v.tag}} : Json::object();
      return ok({{"id", id}, {"resources", {{"bindings", v.bindings}, {"script_runtime", runtime}}}});
    }
    const std::string bucketsPath = "/accounts/" + ACCOUNT + "/r2/buckets";
    if (r.method == "GET" && path.rfind(bucketsPath + "/", 0) == 0) {
      return buckets.count(path.substr(bucketsPath.size() + 1)) ? ok({})
                                                                : fail(404, "The specified bucket does not exist.");
    }
    if (r.method == "POST" && path == bucketsPath) {
      std::string name = Json::parse(r.body)["name"];
      // A second create of the same name answers 409 and leaves the set unchanged.
      if (!buckets.insert(name).second) return fail(409, "The bucket you tried to create already exists.");
      return ok({{"name", name}});
    }
    if (r.method == "POST" && path == SCRIPT + "/assets-upload-session") {
      Json missing = Json::array();
      const Json manifest = Json::parse(r.body)["manifest"];
      for (const auto& [assetPath, entry] : manifest.items()) {
        if (!assetHashes.count(entry["hash"].get<std::string>())) missing.push_back(entry["hash"]);
      }
      // All missing hashes go back in one bucket. When none are missing the list is empty.
      return ok({{"jwt", "session-jwt"}, {"buckets", missing.empty() ? Json::array() : Json::array({missing})}});
    }
    if (r.method == "POST" && path == "/accounts/" + ACCOUNT + "/workers/assets/upload?base64=true") {
      // Only the session token from the upload session is accepted.
      if (r.headers.get("authorization") != "Bearer session-jwt") return fail(401, "bad session");
      if (assetUploadStatus != 200) return fail(assetUploadStatus);
      for (const UploadPart& part : partsOf(r)) assetHashes.insert(part.name);
      return ok({{"jwt", "completion-jwt"}});
    }
    if (r.method == "PUT" && path == SCRIPT) {
      lastScriptParts = partsOf(r);
      lastMetadata = Json::parse(lastScriptParts.at(0).value);
      // The new id counts stored versions: after seedWorker("old") the upload becomes "ver-2". The
      // tag carries over from the latest version unless the metadata has migrations, in which case
      // it becomes their new_tag.
      std::string id = "ver-" + std::to_string(versions.size() + 1);
      std::optional<std::string> tag = latest ? versions[*latest].tag : std::nullopt;
      if (lastMetadata.contains("migrations")) tag = lastMetadata["migrations"]["new_tag"];
      versions[id] = {lastMetadata["bindings"], tag};
      latest = id;
      deployed = {id};
      return ok({{"id", id}});
    }
    if (r.method == "PUT" && path == SCRIPT + "/secrets") {
      Json body = Json::parse(r.body);
      // Stored by name, so a later put replaces an earlier value.
      secrets[body["name"]] = body["text"];
      return ok(nullptr);
    }
    if (r.method == "POST" && path == SCRIPT + "/subdomain") return ok({{"enabled", true}});
    // Any unmatched route answers 404 and names the method and path.
    return fail(404, "no such route: " + r.method + " " + path);
  }
};

inline DeployPayload payload() {
  DeployPayload p;
  // index.js imports bridge.js and carries non-ASCII bytes. runner.wasm is built with an explicit
  // length of 9, so its embedded NUL bytes are kept.
  p.modules = {{"index.js", "application/javascript+module", "import './bridge.js'; // caf\xC3\xA9"},
               {"bridge.js", "application/javascript+module", "export {};"},
               {"runner.wasm", "application/wasm", std::string("\0asm\x01\x00\x00\x00\xff", 9)}};
  // Asset contents are already base64 text, keyed by their paths.
  p.assetsBase64 = {{"/index.html", "PGh0bWw+"}, {"/logo.svg", "PHN2Zy8+"}};
  return p;
}

}  // namespace tavrine::app::testing
