// The library's own serving threads. Kept apart from ProcessState so that a program that never
// starts them links no thread code.
#include <system_error>
#include <thread>

#include "platform/ProcessState.h"
#include "platform/ServiceManager.h"

namespace android {
namespace {

bool startServing(ProcessState& state, bool spawned) {
  try {
    std::thread([&state, spawned] {
      spawned ? state.transport().serveSpawned() : state.serve();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had: the calls wait for the threads that serve already.
    return false;
  }
}

}  // namespace

status_t ProcessState::startThreadPool(size_t maxThreads) {
  if (maxThreads == 0) return BAD_VALUE;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (startThread_.load() != nullptr) return INVALID_OPERATION;
    startThread_.store(&startServing);
  }
  // The first thread joins on its own; the transport asks for the rest.
  status_t status = transport_->setMaxThreads(maxThreads - 1);
  if (status == OK && !startServing(*this, false)) {
    transport_->setMaxThreads(0);
    status = NO_MEMORY;
  }
  if (status != OK) startThread_.store(nullptr);  // no pool after all: a later call may try again
  return status;
}

status_t startThreadPool(size_t maxThreads) {
  ProcessState* process = ProcessState::self();
  return process == nullptr ? NO_INIT : process->startThreadPool(maxThreads);
}

}  // namespace android
