#include "platform/kernel/WaitWatcher.h"

#include <chrono>
#include <system_error>

namespace android {
namespace {

// Looks without a wait in progress after which the thread sleeps until the next wait begins.
constexpr int kIdleLooks = 100;

}  // namespace

WaitWatcher::~WaitWatcher() {
  {
    const std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

WaitWatcher::Watch::Watch(WaitWatcher& watcher) : watcher_(watcher) {
  {
    const std::lock_guard<std::mutex> lock(watcher_.lock_);
    if (!watcher_.thread_.joinable() && !watcher_.startFailed_) {
      try {
        watcher_.thread_ = std::thread([&w = watcher_] { w.run(); });
      } catch (const std::system_error&) {
        watcher_.startFailed_ = true;
      }
    }
    if (!watcher_.startFailed_) {
      ++watcher_.begun_;
      ++watcher_.waiting_;
      watched_ = true;
      if (watcher_.idle_) watcher_.wake_.notify_one();
    }
  }
  if (!watched_) watcher_.host_.beforeWait();
}

WaitWatcher::Watch::~Watch() {
  if (!watched_) return;
  const std::lock_guard<std::mutex> lock(watcher_.lock_);
  --watcher_.waiting_;
}

void WaitWatcher::run() {
  std::unique_lock<std::mutex> lock(lock_);
  uint64_t seen = 0;  // begun_ at the last look that found a wait in progress, else 0
  int quiet = 0;      // looks in a row without a wait
  while (!stopping_) {
    if (waiting_ == 0) {
      seen = 0;
      if (++quiet >= kIdleLooks) {
        idle_ = true;
        wake_.wait(lock, [this] { return stopping_ || waiting_ > 0; });
        idle_ = false;
        quiet = 0;
      }
    } else {
      quiet = 0;
      // No wait has begun since the last look, and one was in progress then: it still is.
      if (begun_ == seen && told_ != begun_) {
        told_ = begun_;
        host_.beforeWait();
      }
      seen = begun_;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(kQuickAnswerMs), [this] { return stopping_; });
  }
}

}  // namespace android
