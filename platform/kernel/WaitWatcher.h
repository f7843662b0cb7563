// Tells a transport's host of a wait on the driver that lasts. A BINDER_WRITE_READ that waits
// for an answer takes no time limit, and bounding it from the waiting thread (a poll first) costs
// every call two more system calls. Instead a thread of its own looks at the waits in progress
// every kQuickAnswerMs, and calls TransportHost::beforeWait() for a wait it also saw at its
// previous look, which has lasted that long at least.
//
// A watched wait costs the waiting thread a lock and an unlock before it and after it, and no
// system call. The thread starts with the first wait and, once no wait has come for a while,
// sleeps until the next one. beforeWait() runs with the watcher's lock held, so a wait does not
// end (and its thread does not go on with what the host sent) until it has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Transport.h"

namespace android {

class WaitWatcher {
 public:
  explicit WaitWatcher(TransportHost& host) : host_(host) {}
  // Stops the thread.
  ~WaitWatcher();
  WaitWatcher(const WaitWatcher&) = delete;
  WaitWatcher& operator=(const WaitWatcher&) = delete;

  // One wait, watched while this object lives. Where no thread can be started, the host is told
  // at once instead: before a wait that has no limit.
  class Watch {
   public:
    explicit Watch(WaitWatcher& watcher);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    WaitWatcher& watcher_;
    bool watched_ = false;
  };

 private:
  // Looks at the waits in progress every kQuickAnswerMs until stopped.
  void run();

  TransportHost& host_;
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t begun_ = 0;  // waits begun so far
  uint64_t told_ = 0;   // the value of begun_ when the host was told last
  int waiting_ = 0;     // waits in progress
  bool idle_ = false;   // the thread sleeps until a wait begins
  bool stopping_ = false;
  bool startFailed_ = false;  // no thread could be started: the host is told at once
  std::thread thread_;
};

}  // namespace android
