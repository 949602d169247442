/*
 * Hashes a stream of blocks on one worker thread, with a single slot for the block in hand.
 * pending_ turns true in submit() and false once the worker has hashed the block; both sides sleep
 * on cv_ until it changes. An error in the worker is kept in failure_ and rethrown by a later
 * submit() or finish().
 */
#include "backup/digest.hpp"


#include <stdexcept>

namespace zelvorn::backup {

BackgroundSha256::BackgroundSha256() {
  worker_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || quit_; });
      if (!pending_) return;
      const void* data = data_;
      const std::size_t size = size_;
      // Hashing runs unlocked; pending_ stays true meanwhile, which keeps submit() and finish()
      // away from sha_.
      lock.unlock();
      std::exception_ptr failure;
      try {
        sha_.update(data, size);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !failure_) failure_ = failure;
      pending_ = false;
      cv_.notify_all();
    }
  });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    quit_ = true;
    cv_.notify_all();
  }
  worker_.join();
}

void BackgroundSha256::wait_idle(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return !pending_; });
}

void BackgroundSha256::submit(const void* data, std::size_t size) {
  if (size == 0) return;
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  if (failure_) std::rethrow_exception(failure_);
  data_ = data;
  size_ = size;
  pending_ = true;
  cv_.notify_all();
}

std::string BackgroundSha256::finish() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  if (failure_) std::rethrow_exception(failure_);
  return sha_.hex();
}

}  // namespace zelvorn::backup
