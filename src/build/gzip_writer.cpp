#include "build/gzip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::build {

namespace {

constexpr size_t kWindow = 32 * 1024;  // deflate's window: the dictionary size

[[noreturn]] void fail_errno(const std::string& what) {
  throw ZelvornException(what + ": " + std::strerror(errno));
}

// Shifting out the low byte first gives the order gzip needs on any host: 0x01020304 becomes 04 03
// 02 01.
void put_le32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

struct GzipWriter::Block {
  // Holds the input while the block is filled and compressed, and its output
  // once a worker has swapped it for its scratch buffer.
  std::unique_ptr<unsigned char[]> data;
  size_t in_size = 0;
  size_t out_size = 0;
  std::unique_ptr<unsigned char[]> dict;  // the tail of the block before; empty for the first
  size_t dict_size = 0;
  bool last = false;
  bool done = false;
  uint32_t crc = 0;
  std::exception_ptr error;
};

namespace {

// What the block buffers and the workers' buffers and deflate states may
// take together. With two blocks in flight per worker at 256 KiB blocks this
// keeps 18 workers busy, and the writer stays near 20 MiB whatever the number
// of CPUs.
constexpr size_t kMemoryBudget = 20 * 1024 * 1024;
// Blocks in the ring per worker: one being compressed and one compressed or
// queued, so that a worker rarely waits on the caller writing out a slow
// block ahead of fast ones (zeros compress many times faster than text).
constexpr size_t kBlocksPerThread = 2;
// The ring grows to this many blocks while the budget has room, so that the
// workers have queued work while the caller is held up writing out (the
// kernel throttles a writer of much dirty data) or reading.
constexpr size_t kRingTarget = 32;
// deflate's own memory at windowBits 15 and memLevel 8 (window, hash chains,
// pending buffer), with the stream state on top.
constexpr size_t kDeflateState = 272 * 1024;
constexpr size_t kMaxBlock = 4 * 1024 * 1024;

}  // namespace

GzipWriter::GzipWriter(Sink sink, Options options) : sink_(std::move(sink)), options_(std::move(options)) {
  if (options_.level < 0 || options_.level > 9)
    throw InvalidValue("Invalid gzip compression level: " + std::to_string(options_.level));
  options_.block_size = std::clamp(options_.block_size, kWindow, kMaxBlock);
  // Sync flush and stored-block overhead on top of deflate's bound.
  buffer_size_ = compressBound(static_cast<uLong>(options_.block_size)) + 64;

  // As many workers as asked for or as the CPUs the process may use, but no
  // more than the budget keeps busy, each with its blocks in flight.
  unsigned threads = options_.threads ? options_.threads : cli::usable_cpus();
  const size_t per_worker = buffer_size_ + kDeflateState + kBlocksPerThread * (buffer_size_ + kWindow);
  const size_t affordable = std::max<size_t>(1, kMemoryBudget / per_worker);
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, affordable));

  std::vector<unsigned char> header{0x1f, 0x8b, 8, 0};
  std::string name = options_.name.substr(0, options_.name.find('\0'));
  if (!name.empty()) header[3] |= 0x08;  // FNAME
  put_le32(header, options_.mtime.value_or(0));
  header.push_back(options_.level == 9 ? 2 : options_.level == 1 ? 4 : 0);  // XFL
  header.push_back(3);                                                     // OS: Unix
  header.insert(header.end(), name.begin(), name.end());
  if (!name.empty()) header.push_back(0);
  sink_(header.data(), header.size());

  crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  // Two blocks per worker, or up to kRingTarget while the budget has room.
  const size_t per_block = buffer_size_ + kWindow;
  const size_t spare = (kMemoryBudget - std::min(kMemoryBudget, threads * (buffer_size_ + kDeflateState))) / per_block;
  ring_.resize(std::max<size_t>(kBlocksPerThread * threads, std::min(kRingTarget, spare)));
  for (auto& block : ring_) block = std::make_unique<Block>();
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

// Clearing the queue drops blocks nobody has started, so each worker ends after the one in hand.
// The joins must precede the destruction of the ring and the mutex, which the workers use.
GzipWriter::~GzipWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  for (auto& thread : workers_) thread.join();
}

void GzipWriter::worker() {
  z_stream stream{};
  if (deflateInit2(&stream, options_.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::make_exception_ptr(ZelvornException("Unable to start the gzip compressor"));
    block_done_.notify_all();
    return;
  }
  std::unique_ptr<unsigned char[]> scratch;  // allocated with the first block
  while (true) {
    Block* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      block = queue_.front();
      queue_.pop_front();
    }
    try {
      if (!scratch) scratch = std::make_unique_for_overwrite<unsigned char[]>(buffer_size_);
      deflateReset(&stream);
      if (block->dict_size > 0)
        deflateSetDictionary(&stream, block->dict.get(), static_cast<uInt>(block->dict_size));
      stream.next_in = block->data.get();
      stream.avail_in = static_cast<uInt>(block->in_size);
      stream.next_out = scratch.get();
      stream.avail_out = static_cast<uInt>(buffer_size_);
      const int rc = deflate(&stream, block->last ? Z_FINISH : Z_SYNC_FLUSH);
      // The buffer holds deflate's bound for a block, so one call finishes it.
      const bool complete =
          block->last ? rc == Z_STREAM_END : rc == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
      if (!complete) throw ZelvornException("gzip compression failed");
      block->crc = static_cast<uint32_t>(crc32_z(0L, block->data.get(), block->in_size));
      block->out_size = buffer_size_ - stream.avail_out;
      std::swap(block->data, scratch);
    } catch (...) {
      block->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      block->done = true;
    }
    block_done_.notify_all();
  }
  deflateEnd(&stream);
}

// The free space of the block being filled. Its buffer is filled again
// once the block that last held it is written.
unsigned char* GzipWriter::block_space(size_t& room) {
  Block& block = *ring_[next_ % ring_.size()];
  if (filled_ == 0) {
    while (written_ + ring_.size() <= next_) write_ready(true);
    if (!block.data) block.data = std::make_unique_for_overwrite<unsigned char[]>(buffer_size_);
  }
  room = options_.block_size - filled_;
  return block.data.get() + filled_;
}

void GzipWriter::block_filled(size_t size) {
  filled_ += size;
  // A full block is submitted at once, so block_space never reports zero room. Input that exactly
  // fills its blocks therefore ends with an empty last block from finish.
  if (filled_ == options_.block_size) submit(false);
}

void GzipWriter::write(const void* data, size_t size) {
  if (finished_) throw std::logic_error("GzipWriter: write after finish");
  rethrow_failure();
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t room = 0;
    unsigned char* space = block_space(room);
    size_t take = std::min(room, size);
    std::memcpy(space, bytes, take);
    bytes += take;
    size -= take;
    block_filled(take);
  }
}

void GzipWriter::write_from(int fd, const std::string& what, const std::function<void(size_t)>& on_read) {
  if (finished_) throw std::logic_error("GzipWriter: write after finish");
  rethrow_failure();
  while (true) {
    size_t room = 0;
    unsigned char* space = block_space(room);
    ssize_t n = ::read(fd, space, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Unable to read " + what);
    }
    if (n == 0) return;
    block_filled(static_cast<size_t>(n));
    if (on_read) on_read(static_cast<size_t>(n));
  }
}

void GzipWriter::submit(bool last) {
  if (filled_ == 0) {  // the last block may be empty; it still needs a buffer
    size_t room = 0;
    block_space(room);
  }
  Block* block = ring_[next_ % ring_.size()].get();
  block->in_size = filled_;
  // The dictionary is copied out now: a worker takes the block's buffer for
  // its next output as soon as the block is compressed.
  if (!block->dict && tail_size_ > 0) block->dict = std::make_unique_for_overwrite<unsigned char[]>(kWindow);
  if (tail_size_ > 0) std::memcpy(block->dict.get(), tail_.get(), tail_size_);
  block->dict_size = tail_size_;
  if (!last) {
    // Every block but the last is full, and a block is at least a window.
    if (!tail_) tail_ = std::make_unique_for_overwrite<unsigned char[]>(kWindow);
    tail_size_ = std::min(kWindow, filled_);
    std::memcpy(tail_.get(), block->data.get() + filled_ - tail_size_, tail_size_);
  }
  block->last = last;
  block->done = false;
  block->error = nullptr;
  total_in_ += filled_;
  ++next_;
  filled_ = 0;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(block);
  }
  work_ready_.notify_one();
  while (write_ready(false)) {
  }
}

void GzipWriter::rethrow_failure() {
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
}

// Writes the oldest unwritten block if it is compressed, waiting for it with
// `wait`. Returns whether a block was written.
bool GzipWriter::write_ready(bool wait) {
  if (written_ == next_) return false;
  Block* block = ring_[written_ % ring_.size()].get();
  {
    std::unique_lock lock(mutex_);
    if (!block->done && !error_) {
      if (!wait) return false;
      block_done_.wait(lock, [&] { return block->done || error_; });
    }
    if (error_) std::rethrow_exception(error_);
  }
  // A failed block or sink leaves the stream cut short: every later call
  // fails the same way rather than write past the gap.
  std::exception_ptr failure = block->error;
  if (!failure) {
    try {
      if (block->out_size > 0) sink_(block->data.get(), block->out_size);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = failure;
    std::rethrow_exception(error_);
  }
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, block->crc, static_cast<z_off_t>(block->in_size)));
  ++written_;
  return true;
}

void GzipWriter::finish() {
  if (finished_) {
    if (error_) std::rethrow_exception(error_);
    return;
  }
  // Set before the work starts, so a failed finish is not run again; a second call rethrows the
  // kept error instead.
  finished_ = true;
  try {
    submit(true);
    while (write_ready(true)) {
    }
    std::vector<unsigned char> trailer;
    put_le32(trailer, crc_);
    // The trailer holds the input length modulo 2^32: 5 GiB of input is recorded as 1 GiB.
    put_le32(trailer, static_cast<uint32_t>(total_in_ & 0xffffffffu));
    sink_(trailer.data(), trailer.size());
  } catch (...) {
    if (!error_) error_ = std::current_exception();
    throw;
  }
}

GzipWriter::Sink GzipWriter::fd_sink(int fd) {
  return [fd](const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd, bytes, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("Unable to write the compressed output");
      }
      bytes += n;
      size -= static_cast<size_t>(n);
    }
  };
}

ssize_t GzipWriter::archive_write(struct archive*, void* client_data, const void* buffer, size_t length) {
  auto* self = static_cast<GzipWriter*>(client_data);
  try {
    self->write(buffer, length);
    return static_cast<ssize_t>(length);
  } catch (...) {
    // Exceptions must not pass through libarchive's C code, so the failure becomes -1. While
    // error_ is set, write_ready rethrows it for a pending block before the sink gets more data.
    if (!self->error_) self->error_ = std::current_exception();
    return -1;
  }
}

int GzipWriter::archive_close(struct archive*, void* client_data) {
  auto* self = static_cast<GzipWriter*>(client_data);
  try {
    self->finish();
    return ARCHIVE_OK;
  } catch (...) {
    if (!self->error_) self->error_ = std::current_exception();
    return ARCHIVE_FATAL;
  }
}

void gzip_file(const std::string& source, const std::string& target, GzipWriter::Options options,
               const std::function<void(size_t)>& on_read) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail_errno("Unable to open " + source);
  std::string temporary = target + ".part";
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // close may change errno, and the message must give the reason open failed.
    int saved = errno;
    ::close(in);
    errno = saved;
    fail_errno("Unable to create " + temporary);
  }
  try {
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    GzipWriter writer(GzipWriter::fd_sink(out), options);
    writer.write_from(in, source, on_read);
    writer.finish();
    if (::close(out) != 0) {
      // Marks the descriptor as gone so the handler below does not close it twice. A failed close
      // also prevents the rename, since it can report a late write error.
      out = -1;
      fail_errno("Unable to write " + temporary);
    }
    out = -1;
    std::filesystem::rename(temporary, target);
  } catch (...) {
    if (out >= 0) ::close(out);
    ::close(in);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  ::close(in);
}

}  // namespace zelvorn::build
