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

void put_le32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

struct GzipWriter::Job {
  std::shared_ptr<std::vector<unsigned char>> in;
  std::shared_ptr<const std::vector<unsigned char>> prev;  // dictionary source; null for the first
  bool last = false;
  std::vector<unsigned char> out;
  uint32_t crc = 0;
  bool done = false;
  std::exception_ptr error;
};

GzipWriter::GzipWriter(Sink sink, Options options) : sink_(std::move(sink)), options_(std::move(options)) {
  if (options_.level < 0 || options_.level > 9)
    throw InvalidValue("Invalid gzip compression level: " + std::to_string(options_.level));
  options_.block_size = std::max<size_t>(options_.block_size, kWindow);
  unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  threads = std::clamp(threads, 1u, 64u);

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
  current_ = std::make_shared<std::vector<unsigned char>>();
  current_->reserve(options_.block_size);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

GzipWriter::~GzipWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : workers_) thread.join();
}

void GzipWriter::worker() {
  z_stream stream{};
  if (deflateInit2(&stream, options_.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::make_exception_ptr(ZelvornException("Unable to start the gzip compressor"));
    job_done_.notify_all();
    return;
  }
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = queue_.front();
      queue_.pop_front();
    }
    try {
      const auto& in = *job->in;
      deflateReset(&stream);
      if (job->prev && !job->prev->empty()) {
        size_t dict = std::min(kWindow, job->prev->size());
        deflateSetDictionary(&stream, job->prev->data() + job->prev->size() - dict,
                             static_cast<uInt>(dict));
      }
      job->out.resize(deflateBound(&stream, in.size()) + 64);
      stream.next_in = const_cast<Bytef*>(in.data());
      stream.avail_in = static_cast<uInt>(in.size());
      size_t produced = 0;
      int flush = job->last ? Z_FINISH : Z_SYNC_FLUSH;
      while (true) {
        stream.next_out = job->out.data() + produced;
        stream.avail_out = static_cast<uInt>(job->out.size() - produced);
        int rc = deflate(&stream, flush);
        produced = job->out.size() - stream.avail_out;
        if (rc == Z_STREAM_ERROR) throw ZelvornException("gzip compression failed");
        bool complete = job->last ? rc == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0;
        if (complete) break;
        job->out.resize(job->out.size() * 2);
      }
      job->out.resize(produced);
      job->crc = static_cast<uint32_t>(crc32(0L, in.data(), static_cast<uInt>(in.size())));
    } catch (...) {
      job->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      job->done = true;
      job->prev.reset();  // the dictionary's block may go as soon as no job needs it
    }
    job_done_.notify_all();
  }
  deflateEnd(&stream);
}

void GzipWriter::write(const void* data, size_t size) {
  if (finished_) throw std::logic_error("GzipWriter: write after finish");
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t room = options_.block_size - current_->size();
    size_t take = std::min(room, size);
    current_->insert(current_->end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (current_->size() == options_.block_size) submit(false);
  }
}

void GzipWriter::submit(bool last) {
  auto job = std::make_shared<Job>();
  job->in = std::move(current_);
  job->prev = previous_;
  job->last = last;
  total_in_ += job->in->size();
  previous_ = job->in;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    pending_.push_back(job);
  }
  work_ready_.notify_one();
  current_ = std::make_shared<std::vector<unsigned char>>();
  current_->reserve(options_.block_size);
  drain(false);
}

// Writes finished blocks in order. Waits while too many blocks are in
// flight, or, with `all`, until every block is written.
void GzipWriter::drain(bool all) {
  const size_t max_in_flight = 2 * workers_.size() + 2;
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      if (pending_.empty()) return;
      bool must_wait = all || pending_.size() >= max_in_flight;
      if (!pending_.front()->done) {
        if (!must_wait) return;
        job_done_.wait(lock, [this] { return pending_.front()->done || error_; });
      }
      if (error_) std::rethrow_exception(error_);
      job = pending_.front();
      pending_.pop_front();
    }
    if (job->error) std::rethrow_exception(job->error);
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->in->size())));
    if (!job->out.empty()) sink_(job->out.data(), job->out.size());
  }
}

void GzipWriter::finish() {
  if (finished_) {
    if (error_) std::rethrow_exception(error_);
    return;
  }
  finished_ = true;
  try {
    submit(true);
    drain(true);
    std::vector<unsigned char> trailer;
    put_le32(trailer, crc_);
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

void gzip_file(const std::string& source, const std::string& target, GzipWriter::Options options) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail_errno("Unable to open " + source);
  std::string temporary = target + ".part";
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    fail_errno("Unable to create " + temporary);
  }
  try {
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    GzipWriter writer(GzipWriter::fd_sink(out), options);
    std::vector<unsigned char> buffer(1 << 20);
    while (true) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("Unable to read " + source);
      }
      if (n == 0) break;
      writer.write(buffer.data(), static_cast<size_t>(n));
    }
    writer.finish();
    if (::close(out) != 0) {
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
