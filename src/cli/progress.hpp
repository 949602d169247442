// The progress display of long work: downloads, image conversions, copies
// and uploads.
//
// Each item of work is one `Progress` object. On a terminal the item's line
// is redrawn in place by one display thread, at most ten times a second:
// the status spinner's frames, the description, a bar, bytes done/total,
// the rate and the time left. It ends with a green ✓ (or a red ✗ when the
// item failed) and a newline, so whatever is printed next starts on a line
// of its own. Elsewhere (output not a terminal, or --silent) each item
// prints one finished line and no control characters.
//
// Feeding an item costs one relaxed atomic add, so copy loops may call
// add() for every chunk:
//
//   cli::Progress progress(file_name, size);
//   while (...) { ...; progress.add(n); }
//   progress.finish();
//
// An item that goes out of scope unfinished ends as failed when an
// exception is unwinding the stack, as done otherwise.
//
// The status spinner (status_done) and every message printed through echo()
// and the diagnostic log share the display: a message clears the live line
// first and the line is drawn again below it, so the two never mix on one
// line. Nested items show the innermost one; the outer line comes back when
// it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvorn::cli {

namespace detail {
struct ProgressItem;
// In a child reporting to its parent (report_progress_to): sends a message
// of echo() for the parent to print, and returns true; false elsewhere.
bool relay_echo(const std::string& text, int color, bool to_stderr, bool newline);
// Whether this process reports to a parent (report_progress_to).
bool relaying();
}  // namespace detail

class Progress {
 public:
  // Starts an item; `total` is its size in bytes when known.
  explicit Progress(std::string description, std::optional<std::uint64_t> total = std::nullopt);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts `bytes` more as done.
  void add(std::uint64_t bytes) noexcept;
  // Sets the bytes done (for sources that report a running total).
  void set(std::uint64_t done) noexcept;
  void set_total(std::uint64_t total) noexcept;
  // set() and, when given, set_total(): the form of a transfer's callback.
  void update(std::uint64_t done, std::optional<std::uint64_t> total) noexcept;
  // Takes the bytes done from `probe` at every redraw and at the end (the
  // size of a file another program writes, for one).
  void watch(std::function<std::uint64_t()> probe);

  // Ends the item with ✓.
  void finish();
  // Ends the item with ✗.
  void fail();

  // One finished line (✓ and the description, no figures) for an item that
  // needed no work, a file found in a cache for one.
  static void skipped(const std::string& description);

 private:
  void end(bool ok);
  std::shared_ptr<detail::ProgressItem> item_;
  int exceptions_;
};

// Runs `write` (which prints a message) with the live progress line cleared
// and draws the line again after it.
void around_progress_line(const std::function<void()>& write);

// The diagnostic logger (standard error, coloured on a terminal) whose
// messages never land on a progress line.
std::shared_ptr<spdlog::logger> progress_safe_logger(const std::string& name);

// ---- a child process's progress, shown by its parent -------------------------------

// Called in a child process right after fork(), with the write end of a
// pipe: from then on the child's items (Progress, StatusLine,
// Progress::skipped) are sent over it, each at most ten times a second,
// instead of being drawn, and so are its messages (echo() and the logger
// on it, the diagnostic log): the parent prints them, never on a progress
// line. Text the child writes to its streams by other means goes out as is.
void report_progress_to(int fd);

// The parent's end: shows the items a child reports through the read end
// `fd` as its own. Items still open when the stream ends (the child died)
// end as failed.
class ProgressRelay {
 public:
  explicit ProgressRelay(int fd);  // `fd` stays the caller's to close
  ~ProgressRelay();
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;
  // Shows what arrived, waiting up to `timeout` for something (this wait
  // can stand in for the sleep of a polling loop). False once the stream
  // has ended.
  bool pump(std::chrono::milliseconds timeout);
  // Ends the open items as failed.
  void close();

 private:
  struct Items;
  void apply(const std::string& line);
  int fd_;
  std::string buffer_;
  std::unique_ptr<Items> items_;
};

// ---- rendering (exposed for tests) --------------------------------------------

struct ProgressView {
  enum class State { Running, Done, Failed };
  std::string description;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  double elapsed = 0;  // seconds since the item started
  State state = State::Running;
  bool figures = true;  // bar, bytes, rate and time; off for spinners and skipped items
  unsigned frame = 0;   // spinner frame
};

// One line of the display, fitted into `width` columns (0: no limit).
std::string render_progress(const ProgressView& view, bool color, int width);
// "H:MM:SS"; "-:--:--" for an unknown time.
std::string progress_clock(std::optional<double> seconds);

// Where the display writes (stdout by default; a test's pty or pipe).
void set_progress_stream(FILE* stream);

// A live line without figures: the status spinner of status_done, or a
// transient line while a short request runs. end(true) prints
// "✓ <message>"; end(false), or going out of scope, removes it.
class StatusLine {
 public:
  explicit StatusLine(const std::string& message);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  void end(bool ok);

 private:
  std::shared_ptr<detail::ProgressItem> item_;
};

}  // namespace zelvorn::cli
