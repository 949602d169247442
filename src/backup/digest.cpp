#include "backup/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace zelvorn::backup {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() {
  if (ctx_->md) EVP_MD_CTX_free(ctx_->md);
}

void Sha256::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(ctx_->md, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string Sha256::of(const void* data, std::size_t size) {
  Sha256 sha;
  sha.update(data, size);
  return sha.hex();
}

BackgroundSha256::BackgroundSha256() {
  worker_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || quit_; });
      if (!pending_) return;
      const void* data = data_;
      const std::size_t size = size_;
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
