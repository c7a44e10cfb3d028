/*
 * Keeps the process's one kit under a mutex: current_kit returns a copy of it, and install_kit
 * swaps in a new kit and returns the old one.
 */
#include "download/bt_kit.h"

#include <mutex>

namespace bt {

namespace {
std::mutex g_kitMutex;
std::shared_ptr<Kit> g_kit;
}  // namespace

std::shared_ptr<Kit> current_kit() {
  std::lock_guard lock(g_kitMutex);
  return g_kit;
}

std::shared_ptr<Kit> install_kit(std::shared_ptr<Kit> kit) {
  std::lock_guard lock(g_kitMutex);
  std::swap(kit, g_kit);
  return kit;
}

}  // namespace bt
