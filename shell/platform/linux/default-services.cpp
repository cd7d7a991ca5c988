#include "shell/platform/linux/services.h"

namespace tavrine::shell::platform {

void installDefaultServices() {
  static linux_impl::SecretServiceStore secrets;
  static linux_impl::XdgOpener opener;
  services().secrets = &secrets;
  services().opener = &opener;
}

}  // namespace tavrine::shell::platform
