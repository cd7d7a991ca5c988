// The desktop's one client of the Cloudflare REST API: a request function
// that authorises with the user's OAuth token and unwraps Cloudflare's
// envelope, a multipart body builder that works on bytes, and one function
// per endpoint the app uses. Every request goes through the desktop's HTTP
// client (its host scope included).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"

namespace tavrine::app {

// A refused request: the envelope's error messages joined with "; " (each
// error's `message`, else its `code`, else its JSON text; empty ones
// skipped), or "HTTP <status>" when there are none.
class CloudflareApiError : public Error {
 public:
  CloudflareApiError(const std::string& message, int status, Json errors)
      : Error(message), status(status), errors(std::move(errors)) {}
  static constexpr const char* name = "CloudflareApiError";
  int status;
  Json errors;  // the envelope's error list as received
};

// The message of an API error for an answer body and status.
std::string cloudflareErrorMessage(const Json& envelope, int status);

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> type;
  std::string value;  // bytes, copied verbatim
};

struct MultipartBody {
  std::string boundary;
  std::string body;
};

// "----tavrine<random base-36>" and the parts, each with its disposition,
// optional content type, an empty line, the value and CRLF; then the closing
// boundary line.
MultipartBody multipartBody(const std::vector<MultipartPart>& parts);

// The body of one API request.
struct ApiBody {
  std::optional<Json> json;
  std::optional<MultipartBody> multipart;
  std::optional<std::string> raw;
};

class CloudflareApi {
 public:
  // `base` is the API's base address (CLOUDFLARE_API_BASE unless a test
  // points it elsewhere); `http` defaults to the desktop's client.
  explicit CloudflareApi(std::string base = "", HttpClient* http = nullptr);

  // The envelope's `result`; throws CloudflareApiError for a non-success
  // status or `success` false.
  Task<Json> api(const std::string& token, const std::string& method, const std::string& path, ApiBody body = {});

  Task<Json> listAccounts(const std::string& token);
  // The subdomain, or nullopt (a 404 also means none).
  Task<std::optional<std::string>> getSubdomain(const std::string& token, const std::string& accountId);
  Task<std::string> createSubdomain(const std::string& token, const std::string& accountId, const std::string& name);

  // The newest uploaded version's id, or nullopt when the Worker does not
  // exist (404).
  Task<std::optional<std::string>> latestWorkerVersion(const std::string& token, const std::string& accountId,
                                                       const std::string& scriptName);
  // The version ids of the current deployment (deployments[0].versions[]).
  Task<std::vector<std::string>> deployedVersionIds(const std::string& token, const std::string& accountId,
                                                    const std::string& scriptName);
  Task<Json> workerVersion(const std::string& token, const std::string& accountId, const std::string& scriptName,
                           const std::string& versionId);
  // True when the bucket exists (false for a 404).
  Task<bool> bucketExists(const std::string& token, const std::string& accountId, const std::string& bucketName);
  // True when created, false when it already existed (409).
  Task<bool> createBucket(const std::string& token, const std::string& accountId, const std::string& bucketName);
  Task<Json> assetsUploadSession(const std::string& token, const std::string& accountId, const std::string& scriptName,
                                 const Json& manifest);
  // Uploads one bucket of assets with the session's JWT; answers the
  // completion JWT when the upload finished the session.
  Task<Json> assetsUpload(const std::string& jwt, const std::string& accountId, const MultipartBody& body);
  Task<void> uploadScript(const std::string& token, const std::string& accountId, const std::string& scriptName,
                          const MultipartBody& body);
  Task<void> putSecret(const std::string& token, const std::string& accountId, const std::string& scriptName,
                       const std::string& name, const std::string& text);
  Task<void> enableWorkersDev(const std::string& token, const std::string& accountId, const std::string& scriptName);

  Task<std::vector<std::string>> listAiGateways(const std::string& token, const std::string& accountId);
  Task<Json> getAiGateway(const std::string& token, const std::string& accountId, const std::string& gatewayId);
  Task<Json> updateAiGateway(const std::string& token, const std::string& accountId, const std::string& gatewayId,
                             const Json& settings);
  Task<Json> listAiGatewayProviderConfigs(const std::string& token, const std::string& accountId,
                                          const std::string& gatewayId);
  // Pages 1 to 10 of 100 routes each (`data.routes`), stopping after a short
  // page.
  Task<Json> listAiGatewayDynamicRoutes(const std::string& token, const std::string& accountId,
                                        const std::string& gatewayId);
  Task<Json> createAiGatewayDynamicRoute(const std::string& token, const std::string& accountId,
                                         const std::string& gatewayId, const std::string& name, const Json& elements);
  Task<Json> createAiGatewayDynamicRouteVersion(const std::string& token, const std::string& accountId,
                                                const std::string& gatewayId, const std::string& routeId,
                                                const Json& elements);
  Task<Json> deployAiGatewayDynamicRoute(const std::string& token, const std::string& accountId,
                                         const std::string& gatewayId, const std::string& routeId,
                                         const std::string& versionId);
  // The plain catalog (pages of 50, up to 20) and the OpenRouter-format
  // catalog (one page, entries renamed "openrouter/<id>"), without
  // duplicates; a source's failure is raised only while nothing was read.
  Task<Json> listAiModels(const std::string& token, const std::string& accountId);

  const std::string& base() const { return base_; }

 private:
  // Sends one request and answers the status with the parsed body (an
  // unparseable body counts as an empty object).
  Task<std::pair<int, Json>> send(const std::string& authorization, const std::string& method, const std::string& path,
                                  const ApiBody& body);

  std::string base_;
  HttpClient* http_;
};

// The client of this process, on the sign-in settings' API base
// (CLOUDFLARE_API_BASE unless TAVRINE_CLOUDFLARE_API_BASE names a stand-in).
CloudflareApi& cloudflareApi();

// The gateway id as it goes into a path: "default" when empty, else
// URI-component encoded.
std::string gatewayPathId(std::string_view gatewayId);

}  // namespace tavrine::app
