#include "runner/model-usage.h"

#include "base/errors.h"
#include "base/json.h"

namespace tavrine::runner {

namespace {

Task<void> boundedToken(std::shared_ptr<std::int64_t> total, OnToken forward, std::int64_t max, std::string text) {
  *total += static_cast<std::int64_t>(text.size());
  if (*total > max) throw Error("model response content limit exceeded");
  co_await forward(text);
}

class BoundedProvider final : public ModelProvider {
 public:
  BoundedProvider(ModelResponseLimits limits, std::shared_ptr<ModelProvider> inner)
      : limits_(limits), inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }

  Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                             CompleteOptions options) override {
    if (options.onToken) {
      auto total = std::make_shared<std::int64_t>(0);
      auto forward = options.onToken;
      auto max = limits_.contentBytes;
      options.onToken = [total, forward, max](const std::string& text) {
        return boundedToken(total, forward, max, text);
      };
    }
    ModelResult result = co_await inner_->complete(messages, tools, std::move(options));
    check(result, jsonSize(result));
    co_return result;
  }

 private:
  // The length of the result's JSON text, measured without a copy of its
  // content (which may be megabytes).
  static std::size_t jsonSize(ModelResult& result) {
    if (!result.content) return toJsonText(toJson(result)).size();
    std::string content = std::move(*result.content);
    result.content = std::string();
    std::size_t size = toJsonText(toJson(result)).size() - 2 + jsonStringSize(content);
    result.content = std::move(content);
    return size;
  }

  void check(const ModelResult& result, std::size_t jsonBytes) const {
    if (static_cast<std::int64_t>(jsonBytes) > limits_.responseBytes) throw Error("model response byte limit exceeded");
    if (result.content && static_cast<std::int64_t>(result.content->size()) > limits_.contentBytes)
      throw Error("model response content limit exceeded");
    if (static_cast<std::int64_t>(result.toolCalls.size()) > limits_.toolCalls)
      throw Error("model response tool-call limit exceeded");
    for (const auto& call : result.toolCalls)
      if (static_cast<std::int64_t>(call.arguments.size()) > limits_.argumentBytes)
        throw Error("model tool arguments limit exceeded for " + (call.name.empty() ? "unnamed tool" : call.name));
  }

  ModelResponseLimits limits_;
  std::shared_ptr<ModelProvider> inner_;
};

class ControlledProvider final : public ModelProvider {
 public:
  ControlledProvider(Env& env, std::shared_ptr<ModelProvider> inner) : env_(env), inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }

  Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                             CompleteOptions options) override {
    auto inner = inner_;
    co_return co_await withCostlyRequest<ModelResult>(
        env_, "model", [inner, &messages, &tools, options]() { return inner->complete(messages, tools, options); });
  }

 private:
  Env& env_;
  std::shared_ptr<ModelProvider> inner_;
};

}  // namespace

std::shared_ptr<ModelProvider> boundedModelProvider(const ModelResponseLimits& limits,
                                                    std::shared_ptr<ModelProvider> provider) {
  return std::make_shared<BoundedProvider>(limits, std::move(provider));
}

std::shared_ptr<ModelProvider> boundedModelProvider(Env& env, std::shared_ptr<ModelProvider> provider) {
  return boundedModelProvider(modelResponseLimits(env), std::move(provider));
}

std::shared_ptr<ModelProvider> controlledModelProvider(Env& env, std::shared_ptr<ModelProvider> provider) {
  return std::make_shared<ControlledProvider>(env, boundedModelProvider(env, std::move(provider)));
}

}  // namespace tavrine::runner
