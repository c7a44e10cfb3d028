/*
 * Logs the file and line of a failed thread check, then aborts the process.
 */
#include "foundation/thread_checker.h"

#include "foundation/log.h"

#include <cstdlib>

namespace Trel::detail {

void wrong_thread(const char* file, int line) {
  log::error("threads", "{}:{} used on a thread it does not belong to", file, line);
  std::abort();
}

}  // namespace Trel::detail
