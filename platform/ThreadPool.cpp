// The library's own serving threads. Kept apart from ProcessState so that a program that never
// starts them links no thread code.
#include <system_error>
#include <thread>

#include "platform/ProcessState.h"
#include "platform/ServiceManager.h"

namespace android {
namespace {

void startServing(ProcessState& state, bool spawned) {
  try {
    std::thread([&state, spawned] {
      spawned ? state.transport().serveSpawned() : state.serve();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the calls wait for the threads that serve already.
  }
}

}  // namespace

status_t ProcessState::startThreadPool(size_t maxThreads) {
  if (maxThreads == 0) return BAD_VALUE;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (startThread_ != nullptr) return INVALID_OPERATION;
    startThread_ = &startServing;
  }
  // The first thread joins on its own; the transport asks for the rest.
  if (status_t status = transport_->setMaxThreads(maxThreads - 1); status != OK) return status;
  startServing(*this, false);
  return OK;
}

status_t startThreadPool(size_t maxThreads) {
  ProcessState* process = ProcessState::self();
  return process == nullptr ? NO_INIT : process->startThreadPool(maxThreads);
}

}  // namespace android
