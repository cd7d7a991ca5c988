#include "runner/idempotency.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/errors.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/timer.h"
#include "runner/error-envelope.h"
#include "runner/ids.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

// Rank of an ASCII character in a locale-aware (root collation) ordering:
// spaces and punctuation, then digits, then letters without regard to case.
int primaryRank(unsigned char c) {
  if (c >= '0' && c <= '9') return 1000 + c;
  if (c >= 'a' && c <= 'z') return 2000 + (c - 'a') * 2;
  if (c >= 'A' && c <= 'Z') return 2000 + (c - 'A') * 2;
  if (c >= 0x80) return 3000 + c;
  return c;
}

// Orders keys as a locale-aware comparison does for ASCII text: primary
// differences first (punctuation < digits < letters, case ignored), then
// lower case before upper case, then code units.
bool localeLess(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ra = primaryRank(static_cast<unsigned char>(a[i]));
    int rb = primaryRank(static_cast<unsigned char>(b[i]));
    if (ra != rb) return ra < rb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < n; ++i) {
    bool la = a[i] >= 'a' && a[i] <= 'z', lb = b[i] >= 'a' && b[i] <= 'z';
    bool ua = a[i] >= 'A' && a[i] <= 'Z', ub = b[i] >= 'A' && b[i] <= 'Z';
    if (la && ub) return true;
    if (ua && lb) return false;
  }
  return a < b;
}

void writeStable(const Json& v, std::string& out) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      writeStable(item, out);
    }
    out += ']';
    return;
  }
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it.value().is_discarded()) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return localeLess(*a, *b); });
    out += '{';
    bool first = true;
    for (const auto* k : keys) {
      if (!first) out += ',';
      first = false;
      out += toJsonText(Json(*k));
      out += ':';
      writeStable(v.at(*k), out);
    }
    out += '}';
    return;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      out += "null";  // as JSON.stringify writes NaN and infinities
      return;
    }
    // Integral values are written without a fraction, as JavaScript does.
    if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
      out += std::to_string(static_cast<long long>(d));
      return;
    }
  }
  if (v.is_discarded()) {
    out += "null";
    return;
  }
  out += toJsonText(v);
}

std::optional<std::string> bodyKey(const Json& body, const char* field) {
  auto v = jsonString(body, field);
  if (!v) return std::nullopt;
  std::string t(trimAscii(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

Response replayResponse(int status, const std::string& text) {
  Response r = Response::text(status, text, "application/json; charset=UTF-8");
  return r;
}

}  // namespace

std::string stableJson(const Json& value) {
  std::string out;
  writeStable(value, out);
  return out;
}

std::string operationFingerprint(const Json& payload) {
  Json stripped = payload;
  if (stripped.is_object()) {
    stripped.erase("idempotencyKey");
    stripped.erase("operationId");
  }
  return sha256Hex(stableJson(stripped));
}

Response idempotencyConflictResponse() {
  return jsonError(409, "idempotency key was already used with a different payload");
}

Task<ApiOperation> beginApiOperation(Env& env, const Request& request, std::string scope, Json payload,
                                     std::optional<std::string> resourceId, bool requireKey, std::optional<Json> body) {
  const Json& fields = body ? *body : payload;
  std::optional<std::string> headerKey;
  if (auto h = request.headers.get("idempotency-key")) {
    std::string t(trimAscii(*h));
    if (!t.empty()) headerKey = t;
  }
  auto fieldKey = bodyKey(fields, "idempotencyKey");
  auto operationId = bodyKey(fields, "operationId");
  if (fieldKey && operationId && *fieldKey != *operationId) throw HttpError(400, "conflicting idempotency keys");
  auto bodyKeyValue = fieldKey ? fieldKey : operationId;
  if (headerKey && bodyKeyValue && *headerKey != *bodyKeyValue) throw HttpError(400, "conflicting idempotency keys");
  auto key = headerKey ? headerKey : bodyKeyValue;

  ApiOperation op;
  op.scope = std::move(scope);
  op.fingerprint = operationFingerprint(payload);
  if (!key) {
    if (requireKey) throw HttpError(400, "idempotency key is required");
    op.state = "unprotected";
    op.resourceId = resourceId && !resourceId->empty() ? *resourceId : randomUuid();
    co_return op;
  }
  if (!isIdempotencyKey(*key)) throw HttpError(400, "invalid idempotency key");
  op.key = key;
  Json args{{"scope", op.scope}, {"key", *key}, {"fingerprint", op.fingerprint}};
  if (resourceId && !resourceId->empty()) args["resourceId"] = *resourceId;
  Json answer = co_await ownerUsageCall(env, "beginIdempotency", args);
  op.state = answer.value("state", "conflict");
  op.resourceId = answer.value("resourceId", "");
  if (op.state == "complete") {
    op.replay =
        replayResponse(static_cast<int>(jsonInt(answer, "status").value_or(200)), answer.value("response", "{}"));
  } else if (op.state == "execute") {
    op.token = answer.value("token", "");
  }
  co_return op;
}

Task<void> completeApiOperation(Env& env, const ApiOperation& op, int status, Json body) {
  if (!op.key) co_return;
  if (!op.token || op.token->empty()) throw Error("idempotency execution token is missing");
  Json stored = co_await ownerUsageCall(env, "completeIdempotency",
                                        {{"scope", op.scope},
                                         {"key", *op.key},
                                         {"fingerprint", op.fingerprint},
                                         {"token", *op.token},
                                         {"status", status},
                                         {"response", toJsonText(body)}});
  if (!stored.is_boolean() || !stored.get<bool>())
    logJson({{"event", "idempotency_completion_stale"}, {"scope", op.scope}, {"resourceId", op.resourceId}});
}

Task<void> abortApiOperation(Env& env, const ApiOperation& op) {
  if (!op.key || !op.token) co_return;
  co_await ownerUsageCall(env, "abortIdempotency", {{"scope", op.scope}, {"key", *op.key}, {"token", *op.token}});
}

Task<Response> waitForApiOperation(Env& env, const ApiOperation& op, RecoverFn recover) {
  if (!op.key) throw Error("cannot wait for an unprotected operation");
  for (int round = 0; round < IDEMPOTENCY_WAIT_ROUNDS; ++round) {
    if (recover) {
      if (auto found = co_await recover(op.resourceId)) co_return Response::json(found->first, found->second);
    }
    Json record = co_await ownerUsageCall(env, "getIdempotency",
                                          {{"scope", op.scope}, {"key", *op.key}, {"fingerprint", op.fingerprint}});
    if (record.value("state", "") == "complete")
      co_return replayResponse(static_cast<int>(jsonInt(record, "status").value_or(200)),
                               record.value("response", "{}"));
    co_await sleepFor(IDEMPOTENCY_WAIT_MS);
  }
  Response r = jsonError(503, "idempotency operation is still in progress");
  r.headers.set("retry-after", "1");
  co_return r;
}

}  // namespace tavrine::runner
