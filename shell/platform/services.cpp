#include "shell/platform/platform.h"

namespace tavrine::shell::platform {

bool isOpenableUrl(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.size() > scheme.size()) {
      bool same = true;
      for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) same = false;
      }
      if (same) return true;
    }
  }
  return false;
}

Services& services() {
  static Services current;
  return current;
}

}  // namespace tavrine::shell::platform
