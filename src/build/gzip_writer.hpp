// A streaming gzip writer that compresses on the CPUs the process may use.
//
// The input is cut into blocks; each block is deflated on its own by a pool
// of worker threads, primed with the last 32 KiB of the block before it as
// the dictionary, so the ratio stays that of a single stream. Blocks end on a
// byte boundary (sync flush), each worker computes its block's CRC and the
// CRCs are combined in order, and the result is one ordinary gzip member
// (RFC 1952) that any gzip reader accepts. The output depends on the level
// and the block size only, never on the number of threads.
//
// Memory is bounded whatever the number of CPUs: a fixed ring of block
// buffers, one per block in flight, plus one scratch buffer and one deflate
// state per worker, all allocated on first use and reused. A worker deflates
// a block into its scratch buffer and swaps the two, so the block's buffer
// then holds its output until the sink has taken it and is filled again
// after that. The ring holds two blocks per worker, more while a fixed
// budget (kMemoryBudget in the source, 20 MiB) has room, and the pool never
// has more workers than the budget lets the ring keep busy: past that, more
// threads would only wait.
//
// The output goes to a sink, a callback that takes the compressed bytes in
// order, called on the thread that writes into the writer. write_from()
// reads a descriptor straight into the blocks. archive_write()/
// archive_close() let a libarchive writer stream through it:
//
//   GzipWriter gz(GzipWriter::fd_sink(fd), {.name = "backup.tar"});
//   archive_write_open(a, &gz, nullptr, GzipWriter::archive_write, GzipWriter::archive_close);
//   ... archive_write_header / archive_write_data ...
//   archive_write_close(a);   // finishes the gzip member
//   gz.finish();              // no-op then; rethrows a failure of the sink
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct archive;

namespace zelvorn::build {

class GzipWriter {
 public:
  // Receives the compressed stream in order; throws to stop the writer.
  using Sink = std::function<void(const void* data, size_t size)>;

  struct Options {
    int level = 6;                 // 0 (stored) to 9
    std::string name;              // original file name for the header; none when empty
    std::optional<uint32_t> mtime;  // seconds since the epoch; 0 ("unknown") when absent
    // Compressing threads; 0 = one per CPU the process may run on. Either
    // way no more than the memory budget keeps busy.
    unsigned threads = 0;
    // At least 32 KiB and at most 4 MiB. Each block primes its dictionary
    // with 32 KiB, about 4 % of the work at 128 KiB blocks and 2 % at 256 KiB.
    size_t block_size = 256 * 1024;
  };

  explicit GzipWriter(Sink sink, Options options);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  // Stops the workers; a writer that was not finished leaves its output
  // incomplete.
  ~GzipWriter();

  void write(const void* data, size_t size);
  // Reads the descriptor to its end straight into the blocks; `what` names
  // it in the error message of a failed read. `on_read` gets the size of
  // every read.
  void write_from(int fd, const std::string& what, const std::function<void(size_t)>& on_read = {});
  // Compresses what is left and writes the trailer. Rethrows the first
  // failure of a worker or of the sink; later calls do nothing.
  void finish();

  uint64_t bytes_in() const { return total_in_; }
  // The threads that compress and the blocks the writer keeps in flight.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  size_t ring_size() const { return ring_.size(); }

  // A sink writing to a file descriptor (the descriptor stays open).
  static Sink fd_sink(int fd);

  // libarchive client callbacks; `client_data` is the GzipWriter. A failure
  // is kept and rethrown by finish().
  static ssize_t archive_write(struct archive*, void* client_data, const void* buffer,
                               size_t length);
  static int archive_close(struct archive*, void* client_data);

 private:
  struct Block;
  unsigned char* block_space(size_t& room);
  void block_filled(size_t size);
  void submit(bool last);
  bool write_ready(bool wait);
  void rethrow_failure();
  void worker();

  Sink sink_;
  Options options_;
  uint32_t crc_ = 0;
  uint64_t total_in_ = 0;
  bool finished_ = false;
  std::exception_ptr error_;

  // Block n lives in ring_[n % ring_.size()]; next_ is the block being
  // filled, written_ the number of blocks handed to the sink. tail_ holds the
  // last 32 KiB of the block submitted last, the next block's dictionary.
  std::vector<std::unique_ptr<Block>> ring_;
  uint64_t next_ = 0;
  uint64_t written_ = 0;
  size_t filled_ = 0;  // bytes in the block being filled
  size_t buffer_size_ = 0;  // of every block and scratch buffer
  std::unique_ptr<unsigned char[]> tail_;
  size_t tail_size_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  std::deque<Block*> queue_;  // submitted, not yet taken by a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Compresses the file `source` into `target` (written under a temporary
// name beside it and renamed when complete; removed on failure); `on_read`
// gets the size of every read of the source.
void gzip_file(const std::string& source, const std::string& target, GzipWriter::Options options,
               const std::function<void(size_t)>& on_read = {});

}  // namespace zelvorn::build
