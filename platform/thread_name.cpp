#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace platform {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // the kernel's limit, without the final NUL
  std::string shown(name.substr(0, kMaxBytes));
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace platform
