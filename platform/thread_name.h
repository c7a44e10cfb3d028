#pragma once
// The name a thread shows in debuggers, `top -H` and crash reports.

#include <string_view>

namespace platform {

// Names the calling thread; the system keeps the first 15 bytes.
void set_current_thread_name(std::string_view name);

}  // namespace platform
