/*
 * Turns a byte stream into gzip output by passing ring blocks between the calling thread and a
 * worker pool. write and write_from fill a block through block_space and block_filled; submit
 * queues it, a worker deflates it, and write_ready passes the results to the sink in input order.
 * The calling thread alone moves next_, written_ and filled_, while mutex_ covers the queue, the
 * done flags and stopping_. finish must come last, as it submits the final block and adds the
 * trailer.
 */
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
  std::unique_ptr<unsigned char[]> in;
  size_t in_size = 0;
  std::unique_ptr<unsigned char[]> out;
  size_t out_capacity = 0;
  size_t out_size = 0;
  const Block* previous = nullptr;  // its input's tail is the dictionary; null for the first block
  bool last = false;
  bool done = false;
  uint32_t crc = 0;
  std::exception_ptr error;
};

namespace {

// Blocks in the ring per compressing thread: enough queued work that a
// worker never waits on a caller that is briefly descheduled, or on a slow
// block ahead of fast ones (zeros compress many times faster than text).
constexpr size_t kBlocksPerThread = 6;

}  // namespace

// The header goes to the sink before any thread starts, so a sink that throws here leaves no
// worker to join.
GzipWriter::GzipWriter(Sink sink, Options options) : sink_(std::move(sink)), options_(std::move(options)) {
  if (options_.level < 0 || options_.level > 9)
    throw InvalidValue("Invalid gzip compression level: " + std::to_string(options_.level));
  // With at least 32 KiB per block, every block but the last can give its successor a full
  // dictionary; a requested 1000 becomes 32768.
  options_.block_size = std::max<size_t>(options_.block_size, kWindow);
  unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into one
  // worker.
  threads = std::clamp(threads, 1u, 64u);

  std::vector<unsigned char> header{0x1f, 0x8b, 8, 0};
  // The header's name field ends at its first zero byte, so a longer name is cut there; without a
  // zero byte, find returns npos and the whole name stays.
  std::string name = options_.name.substr(0, options_.name.find('\0'));
  if (!name.empty()) header[3] |= 0x08;  // FNAME
  put_le32(header, options_.mtime.value_or(0));
  header.push_back(options_.level == 9 ? 2 : options_.level == 1 ? 4 : 0);  // XFL
  header.push_back(3);                                                     // OS: Unix
  header.insert(header.end(), name.begin(), name.end());
  if (!name.empty()) header.push_back(0);
  sink_(header.data(), header.size());

  crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  // One thread gets 6 blocks and eight get 48. The blocks start without buffers, which block_space
  // allocates when it first reaches each slot.
  ring_.resize(std::max<size_t>(4, kBlocksPerThread * threads));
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
  // Negative window bits select raw deflate without a zlib wrapper, since the constructor and
  // finish write the gzip header and trailer themselves.
  if (deflateInit2(&stream, options_.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::lock_guard lock(mutex_);
    // A worker that cannot start wakes the waiting writer, which rethrows this error in
    // write_ready instead of waiting for a block that may never be done.
    if (!error_) error_ = std::make_exception_ptr(ZelvornException("Unable to start the gzip compressor"));
    block_done_.notify_all();
    return;
  }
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
      deflateReset(&stream);
      if (const Block* previous = block->previous) {
        // The previous input is read without the lock, even while another worker compresses it;
        // neither changes it, and block_space does not refill it before this block is written.
        size_t dict = std::min(kWindow, previous->in_size);
        deflateSetDictionary(&stream, previous->in.get() + previous->in_size - dict, static_cast<uInt>(dict));
      }
      stream.next_in = block->in.get();
      stream.avail_in = static_cast<uInt>(block->in_size);
      size_t produced = 0;
      // Only the last block may set deflate's final flag. The others end in a sync flush, whose
      // byte-aligned output can simply be followed by the next block's.
      int flush = block->last ? Z_FINISH : Z_SYNC_FLUSH;
      while (true) {
        stream.next_out = block->out.get() + produced;
        stream.avail_out = static_cast<uInt>(block->out_capacity - produced);
        int rc = deflate(&stream, flush);
        produced = block->out_capacity - stream.avail_out;
        if (rc == Z_STREAM_ERROR) throw ZelvornException("gzip compression failed");
        // For a sync flush, consumed input is not enough: a completely full output buffer may mean
        // that zlib still holds bytes, so the loop goes on with more space.
        bool complete = block->last ? rc == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0;
        if (complete) break;
        // Not reached with the bound the buffer is sized to; kept for safety.
        auto larger = std::make_unique_for_overwrite<unsigned char[]>(2 * block->out_capacity);
        std::memcpy(larger.get(), block->out.get(), produced);
        block->out = std::move(larger);
        block->out_capacity *= 2;
      }
      block->out_size = produced;
      block->crc = static_cast<uint32_t>(crc32_z(0L, block->in.get(), block->in_size));
    } catch (...) {
      // The exception travels with its block and is rethrown on the calling thread when that
      // block's turn to be written comes.
      block->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      // Setting done under the mutex also makes the block's output, CRC and error visible to the
      // thread that sees the flag in write_ready.
      block->done = true;
    }
    block_done_.notify_all();
  }
  deflateEnd(&stream);
}

// The free space of the block being filled. Its buffer is reused only once
// the block that last held it and the next one, which read it as their
// dictionary, are written.
unsigned char* GzipWriter::block_space(size_t& room) {
  Block& block = *ring_[next_ % ring_.size()];
  // The wait happens only at the start of a block. With 6 slots and next_ at 6, slot 0 is needed
  // again, so written_ must reach 2: blocks 0 and 1 are out.
  if (filled_ == 0) {
    while (written_ + ring_.size() < next_ + 2) write_ready(true);
    if (!block.in) {
      block.in = std::make_unique_for_overwrite<unsigned char[]>(options_.block_size);
      // Sync flush and stored-block overhead on top of deflate's bound.
      block.out_capacity = compressBound(static_cast<uLong>(options_.block_size)) + 64;
      block.out = std::make_unique_for_overwrite<unsigned char[]>(block.out_capacity);
    }
  }
  room = options_.block_size - filled_;
  return block.in.get() + filled_;
}

void GzipWriter::block_filled(size_t size) {
  filled_ += size;
  // A full block is submitted at once, so block_space never reports zero room. Input that exactly
  // fills its blocks therefore ends with an empty last block from finish.
  if (filled_ == options_.block_size) submit(false);
}

void GzipWriter::write(const void* data, size_t size) {
  if (finished_) throw std::logic_error("GzipWriter: write after finish");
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
  while (true) {
    size_t room = 0;
    unsigned char* space = block_space(room);
    ssize_t n = ::read(fd, space, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Unable to read " + what);
    }
    // The room passed to read is never zero, so a result of 0 can only mean the end of the input.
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
  // All fields are set before the block enters the queue, because from then on a worker may read
  // and change it.
  Block* block = ring_[next_ % ring_.size()].get();
  block->in_size = filled_;
  block->previous = next_ > 0 ? ring_[(next_ - 1) % ring_.size()].get() : nullptr;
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
  // Blocks that are already compressed are written now without waiting, which frees slots early
  // and keeps the sink on the calling thread.
  while (write_ready(false)) {
  }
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
  if (block->error) std::rethrow_exception(block->error);
  // Combining needs the uncompressed length of the appended block, and works only in input order,
  // which written_ ensures.
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, block->crc, static_cast<z_off_t>(block->in_size)));
  if (block->out_size > 0) sink_(block->out.get(), block->out_size);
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
