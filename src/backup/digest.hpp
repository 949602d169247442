// SHA-256 of data streaming past: in the caller's thread, or on a worker
// thread so that a copy or a cipher does not wait for the digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/crypto.hpp"

namespace zelvorn::backup {

using api::Sha256;

// A Sha256 fed on its own thread. submit() hands over a block and returns at
// once; the block must stay unchanged until the next submit() (which waits
// for the previous block) or finish(). With two buffers used in turn, the
// producer fills one while the other is digested.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  void submit(const void* data, std::size_t size);
  // Waits for the last block; the digest in lower-case hex.
  std::string finish();

 private:
  void wait_idle(std::unique_lock<std::mutex>& lock);
  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable cv_;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
  bool quit_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace zelvorn::backup
