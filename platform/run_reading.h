#pragma once
// Runs a program whose output the caller reads as it comes, and that the
// caller may stop: a tool such as 7-Zip that reports progress on its output
// and must not hold a quit for as long as its work takes.

#include "platform/process.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct run_result {
  int code = -1;         // the exit code, -1 when the program did not start
  bool stopped = false;  // the stop came while it ran and it did not finish its work
};

// Starts argv with `options` (standard output and error go to a pipe read
// here: stdout_fd and stderr_to_stdout are set by this call; the program
// leads a process group of its own), hands each piece of output to `chunk`
// on the calling thread and returns once the program has ended.
//
// A stop (from any thread) asks the program to end (SIGTERM) and kills it
// once `grace` has passed; its output is read until it ends either way, so
// its exit code is known when this returns. A program that ends with code 0
// as the stop comes has done its work whole and is not counted as stopped.
run_result run_reading(const std::vector<std::string>& argv, spawn_options options,
                       const std::function<void(std::string_view)>& chunk, const std::stop_token& stop,
                       std::chrono::milliseconds grace);

}  // namespace platform
