// The web tools' view of the platform's Browser Rendering and AI Search
// bindings (the tools know only their own interfaces; the platform gives
// the bindings).
#pragma once

#include <string>
#include <utility>

#include "runner/platform/platform.h"
#include "runner/tools/web-tools.h"

namespace tavrine::runner {

class PlatformBrowser final : public BrowserRendering {
 public:
  explicit PlatformBrowser(BrowserBinding& binding) : binding_(binding) {}
  Task<HttpResponse> quickAction(std::string action, Json options, AbortSignalPtr signal) override {
    return binding_.quickAction(action, options, std::move(signal));
  }

 private:
  BrowserBinding& binding_;
};

class PlatformAiSearch final : public AiSearch {
 public:
  explicit PlatformAiSearch(AiSearchBinding& binding) : binding_(binding) {}
  Task<std::string> search(Json request, AbortSignalPtr signal) override {
    return binding_.search(request, std::move(signal));
  }

 private:
  AiSearchBinding& binding_;
};

}  // namespace tavrine::runner
