// The parallel gzip writer, read back by the real gzip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "build/gzip_writer.hpp"
#include "build_support.hpp"
#include "cli/utils.hpp"

using namespace zelvorn::buildtest;
using zelvorn::build::GzipWriter;
using zelvorn::build::gzip_file;

namespace {

// Random bytes, then text, then zeros: a small picture of a disk image.
std::string mixed_content(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size / 3) out.push_back(static_cast<char>(rng() & 0xff));
  while (out.size() < 2 * size / 3) out += "line " + std::to_string(rng() % 1000) + " of some text\n";
  out.resize(size, '\0');
  return out;
}

std::string compress(const std::string& content, GzipWriter::Options options, size_t chunk = 1 << 20) {
  std::string out;
  GzipWriter writer([&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); },
                    std::move(options));
  for (size_t at = 0; at < content.size(); at += chunk)
    writer.write(content.data() + at, std::min(chunk, content.size() - at));
  writer.finish();
  return out;
}

// Decompresses `gz` with the program `tool` ("gzip" or "pigz") and tells
// whether that gives `plain` back.
bool decompresses_to(const ScratchDir& dir, const std::string& tool, const std::string& gz, const std::string& plain) {
  write_file(dir / "check.gz", gz);
  write_file(dir / "check.plain", plain);
  return sh(tool + " -dc " + shell_quote(dir / "check.gz") + " | cmp - " + shell_quote(dir / "check.plain") +
            " && echo same") == "same";
}

}  // namespace

TEST(GzipWriter, FilesOfEverySizeRoundTripThroughGzip) {
  ScratchDir dir;
  // Sizes around the block boundaries, empty included; small blocks so that
  // many blocks and dictionaries are exercised.
  for (size_t size : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{65536}, size_t{65537},
                      size_t{1000000}}) {
    for (int level : {0, 1, 5, 9}) {
      SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level));
      std::string source = dir / "disk.raw";
      write_file(source, mixed_content(size, static_cast<unsigned>(size + level)));
      gzip_file(source, dir / "disk.raw.gz",
                {.level = level, .name = "disk.raw", .mtime = 1700000000, .threads = 2, .block_size = 32768});
      EXPECT_FALSE(fs::exists(dir / "disk.raw.gz.part"));
      sh("gzip -t " + shell_quote(dir / "disk.raw.gz"));
      EXPECT_EQ(sh("gzip -dc " + shell_quote(dir / "disk.raw.gz") + " | cmp - " + shell_quote(source) +
                   " && echo same"),
                "same");
    }
  }
}

TEST(GzipWriter, HeaderCarriesNameTimeAndSizeAndOneMember) {
  ScratchDir dir;
  std::string source = dir / "img.raw";
  write_file(source, mixed_content(3 * 1024 * 1024, 7));
  gzip_file(source, dir / "out.gz", {.level = 5, .name = "core.raw", .mtime = 1700000000});
  // -lN: the stored name and the uncompressed size.
  std::string listing = sh("gzip -lN " + shell_quote(dir / "out.gz"));
  EXPECT_NE(listing.find(std::to_string(3 * 1024 * 1024)), std::string::npos) << listing;
  EXPECT_NE(listing.find("core.raw"), std::string::npos) << listing;
  // -N restores the stored name and time on decompression.
  sh("cd " + shell_quote(dir.path()) + " && mkdir x && cp out.gz x/ && cd x && gzip -dN out.gz");
  ASSERT_TRUE(fs::exists(dir / "x/core.raw"));
  EXPECT_EQ(sh("stat -c %Y " + shell_quote(dir / "x/core.raw")), "1700000000");
  EXPECT_EQ(read_file(dir / "x/core.raw"), read_file(source));
  // One member: the trailer's size field is the whole input (a second member
  // would make gzip -l report only the last one).
  std::string gz = read_file(dir / "out.gz");
  ASSERT_GT(gz.size(), 18u);
  uint32_t isize = 0;
  for (int i = 0; i < 4; ++i) isize |= static_cast<uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + i])) << (8 * i);
  EXPECT_EQ(isize, 3u * 1024 * 1024);
  EXPECT_EQ(gz[3] & 0x08, 0x08);  // FNAME
}

TEST(GzipWriter, RatioMatchesSingleStreamGzip) {
  // The dictionary carried over from block to block keeps the ratio close to
  // gzip's own on repetitive data.
  ScratchDir dir;
  std::string text;
  for (int i = 0; text.size() < 4 * 1024 * 1024; ++i) text += "entry " + std::to_string(i % 5000) + " value\n";
  write_file(dir / "t", text);
  gzip_file(dir / "t", dir / "t.gz", {.level = 5, .block_size = 64 * 1024});
  size_t ours = fs::file_size(dir / "t.gz");
  size_t theirs = std::stoul(sh("gzip -5 -c " + shell_quote(dir / "t") + " | wc -c"));
  EXPECT_LT(static_cast<double>(ours), theirs * 1.02) << ours << " vs " << theirs;
}

TEST(GzipWriter, StreamsThroughASinkAndReportsSinkFailures) {
  std::string out;
  {
    GzipWriter writer([&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); },
                      {.level = 5});
    std::string chunk = mixed_content(100000, 3);
    for (int i = 0; i < 10; ++i) writer.write(chunk.data(), chunk.size());
    writer.finish();
    writer.finish();  // a second call does nothing
    EXPECT_EQ(writer.bytes_in(), 1000000u);
  }
  ScratchDir dir;
  write_file(dir / "s.gz", out);
  EXPECT_EQ(sh("gzip -dc " + shell_quote(dir / "s.gz") + " | wc -c"), "1000000");

  int calls = 0;
  GzipWriter failing(
      [&](const void*, size_t) {
        if (++calls > 1) throw std::runtime_error("disk full");
      },
      {.level = 1, .block_size = 32768});
  std::string chunk = mixed_content(1 << 20, 4);
  EXPECT_THROW(
      {
        failing.write(chunk.data(), chunk.size());
        failing.finish();
      },
      std::runtime_error);
}

TEST(GzipWriter, BlockBuffersAreReusedWithoutCorruptingTheStream) {
  // Many more blocks than the writer keeps buffers for, an input that ends
  // exactly on a block boundary, and writes of odd sizes that straddle the
  // boundaries: every block buffer is refilled several times, and a block's
  // dictionary is the tail of the buffer before it.
  ScratchDir dir;
  const size_t block = 32768;
  std::string content = mixed_content(50 * block, 11);
  write_file(dir / "r.raw", content);
  for (unsigned threads : {1u, 3u}) {
    for (size_t chunk : {size_t{1} << 20, size_t{7777}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " chunk " + std::to_string(chunk));
      std::string out;
      GzipWriter writer([&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); },
                        {.level = 6, .threads = threads, .block_size = block});
      for (size_t at = 0; at < content.size(); at += chunk)
        writer.write(content.data() + at, std::min(chunk, content.size() - at));
      writer.finish();
      write_file(dir / "r.gz", out);
      sh("gzip -t " + shell_quote(dir / "r.gz"));
      EXPECT_EQ(sh("gzip -dc " + shell_quote(dir / "r.gz") + " | cmp - " + shell_quote(dir / "r.raw") +
                   " && echo same"),
                "same");
    }
  }
  // The same through a descriptor, as the build converts images.
  gzip_file(dir / "r.raw", dir / "r.raw.gz", {.level = 5, .threads = 2, .block_size = block});
  EXPECT_EQ(sh("gzip -dc " + shell_quote(dir / "r.raw.gz") + " | cmp - " + shell_quote(dir / "r.raw") +
               " && echo same"),
            "same");
}

TEST(GzipWriter, MissingSourceLeavesNothingBehind) {
  ScratchDir dir;
  EXPECT_THROW(gzip_file(dir / "missing.raw", dir / "m.gz", {}), std::exception);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_THROW(GzipWriter([](const void*, size_t) {}, {.level = 10}), std::exception);
}

TEST(GzipWriter, OutputIsTheSameWhateverTheNumberOfThreads) {
  // Blocks are cut by size alone: one thread, a few, and far more than any
  // machine's budget allows all write the same bytes, which gzip and pigz
  // both read back. Many small blocks, and a single block larger than the
  // input.
  ScratchDir dir;
  const std::string content = mixed_content(3 * 1024 * 1024 + 123, 21);
  for (size_t block : {size_t{32768}, size_t{64} << 20}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const std::string one = compress(content, {.level = 5, .threads = 1, .block_size = block}, 100000);
    for (unsigned threads : {3u, 512u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      EXPECT_TRUE(compress(content, {.level = 5, .threads = threads, .block_size = block}, 100000) == one);
    }
    EXPECT_TRUE(decompresses_to(dir, "gzip", one, content));
    if (!sh("command -v pigz || true").empty()) {
      EXPECT_TRUE(decompresses_to(dir, "pigz", one, content));
    }
  }
}

TEST(GzipWriter, WorkersNeverOutnumberTheBlocksInFlight) {
  // However many threads are asked for, the pool is no larger than its ring
  // of blocks keeps busy, so a machine with many CPUs holds no more blocks.
  GzipWriter many([](const void*, size_t) {}, {.threads = 4096});
  EXPECT_GE(many.threads(), 1u);
  EXPECT_LT(many.threads(), 4096u);
  EXPECT_GE(many.ring_size(), 2 * size_t{many.threads()});
  GzipWriter more([](const void*, size_t) {}, {.threads = 8192});
  EXPECT_EQ(more.threads(), many.threads());
  EXPECT_EQ(more.ring_size(), many.ring_size());
  // Larger blocks, fewer of them.
  GzipWriter large([](const void*, size_t) {}, {.threads = 4096, .block_size = 4 << 20});
  EXPECT_LT(large.threads(), many.threads());
}

TEST(GzipWriter, DefaultThreadsFollowTheCpusTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(zelvorn::cli::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  // A thread bound to one CPU (as under `taskset -c 0`) sees one CPU and
  // compresses with one worker.
  unsigned seen = 0, workers = 0;
  std::string out;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = zelvorn::cli::usable_cpus();
    GzipWriter writer([&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); },
                      {.level = 1});
    workers = writer.threads();
    writer.write("abc", 3);
    writer.finish();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(workers, 1u);
  ScratchDir dir;
  EXPECT_TRUE(decompresses_to(dir, "gzip", out, "abc"));
}

TEST(GzipWriter, AFailureMidStreamStopsEveryLaterCall) {
  // The sink fails after a few blocks while many are in flight: the failure
  // reaches the caller, later writes and finish() fail alike instead of
  // writing past the gap, and the writer shuts down cleanly.
  const std::string content = mixed_content(4 * 1024 * 1024, 5);
  int calls = 0;
  GzipWriter writer(
      [&](const void*, size_t) {
        if (++calls == 6) throw std::runtime_error("disk full");
      },
      {.level = 1, .threads = 4, .block_size = 32768});
  EXPECT_THROW(writer.write(content.data(), content.size()), std::runtime_error);
  const int at_failure = calls;
  EXPECT_THROW(writer.write("x", 1), std::runtime_error);
  EXPECT_THROW(writer.finish(), std::runtime_error);
  EXPECT_THROW(writer.finish(), std::runtime_error);
  EXPECT_EQ(calls, at_failure);
}

TEST(GzipWriter, AFileThatCannotGrowLeavesNoPartialOutput) {
  // A file-size limit makes the output's writes fail with EFBIG part way
  // through a large image, as a full disk would.
  ScratchDir dir;
  const std::string source = dir / "big.raw";
  std::string random;
  std::mt19937 rng(9);
  while (random.size() < 6 * 1024 * 1024) random.push_back(static_cast<char>(rng() & 0xff));
  write_file(source, random);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string message;
  try {
    gzip_file(source, dir / "big.raw.gz", {.level = 1, .threads = 3, .block_size = 65536});
  } catch (const std::exception& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  EXPECT_NE(message.find("Unable to write the compressed output"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir / "big.raw.gz"));
  EXPECT_FALSE(fs::exists(dir / "big.raw.gz.part"));
  // The next run, without the limit, works.
  gzip_file(source, dir / "big.raw.gz", {.level = 1, .threads = 3, .block_size = 65536});
  EXPECT_EQ(sh("gzip -dc " + shell_quote(dir / "big.raw.gz") + " | cmp - " + shell_quote(source) + " && echo same"),
            "same");
}
