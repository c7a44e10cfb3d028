/*
 * Decides whether a chat store may write, based on the free space of its volume. may_write asks
 * check for a fresh reading on its first call, after kCheckEveryBytes allowed while writing, or
 * after the scaled recheck interval while stopped. check probes the volume and switches stopped_,
 * with a gap between the stop and resume thresholds.
 */
#include "chat/detail/store_space.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "platform/system_info.h"

namespace chat_store {

namespace {
constexpr char kLog[] = "chat store";
constexpr std::uint64_t kMiB = 1ull << 20;
}  // namespace

store_space::store_space(std::filesystem::path folder, free_probe probe, clock now)
    : folder_(std::move(folder)),
      probe_(probe ? std::move(probe) : free_probe(platform::disk_free_bytes)),
      now_(now ? std::move(now) : clock([] { return std::chrono::steady_clock::now(); })) {}

bool store_space::may_write(std::uint64_t bytes) {
  const auto now = now_();
  // While stopped, no bytes are counted, so only elapsed time triggers another probe. While
  // writing, a probe follows each 1 MiB allowed.
  if (!checked_ || (!stopped_ && since_check_ >= kCheckEveryBytes) ||
      (stopped_ && now - last_check_ >= Trel::scaled(kRecheckInterval)))
    check(now);
  if (stopped_) return false;
  // Only writes that are allowed count toward the next probe.
  since_check_ += bytes;
  return true;
}

void store_space::check(std::chrono::steady_clock::time_point now) {
  checked_ = true;
  last_check_ = now;
  // The counter and the time are reset even when the probe gives no answer, so an unknown volume
  // is asked again after another MiB.
  since_check_ = 0;
  const auto free = probe_(folder_);
  // A volume that cannot be asked is not taken as full: the write itself
  // then says whether it can be done.
  if (!free) return;
  // With 200 MiB free the store stops. It resumes only at 288 MiB, so 270 MiB free leaves it
  // stopped.
  if (!stopped_ && *free < kMinFreeBytes) {
    stopped_ = true;
    Trel::log::warning(kLog,
                       "only {} MiB free on the volume of {}: chat messages are no longer stored until {} MiB are "
                       "free (what is stored stays)",
                       *free / kMiB, folder_.string(), kResumeFreeBytes / kMiB);
  } else if (stopped_ && *free >= kResumeFreeBytes) {
    stopped_ = false;
    Trel::log::info(kLog, "{} MiB free on the volume of {}: chat messages are stored again", *free / kMiB,
                    folder_.string());
  }
}

}  // namespace chat_store
