#pragma once
// The game services' network work runs on its component's sequence
// (Trel::sequence), in order, so that no bus lock and no component lock is
// held while the platform answers; a bus handler answers at once with the
// job's future.
//
// A job posted once the sequence is stopping is refused: its future reports
// a broken promise. Jobs posted before the stop still run.

#include "foundation/sequence.h"

#include <functional>
#include <future>
#include <memory>

namespace gameservices {

template <class R>
std::shared_future<R> post_job(Trel::sequence& sequence, std::function<R()> job) {
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
  std::shared_future<R> result = task->get_future().share();
  sequence.post([task] { (*task)(); });
  return result;
}

}  // namespace gameservices
