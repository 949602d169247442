/*
 * Shows running work as a line redrawn in place, or passes it to a parent process that shows it.
 * Progress and StatusLine objects share an item with the one Display of the process, which stacks
 * the live items and runs a ticker thread while there are some. Workers update the atomic counters
 * without a lock; the rest of the display's state is under its mutex. A child calls
 * report_progress_to() before it creates items; its display then writes one text line per event,
 * and the parent's ProgressRelay::pump() turns these back into ordinary Progress and StatusLine
 * objects.
 */
#include "cli/progress.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "cli/console.hpp"
#include "cli/utils.hpp"

namespace zelvorn::cli {

using Clock = std::chrono::steady_clock;

namespace detail {

// Held by shared_ptr both by its owner and by the display's stack. The counters are atomic because
// worker threads change them while the ticker reads them; the description is plain, so it must be
// set before the item is handed to the display.
struct ProgressItem {
  std::string description;
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> has_total{false};
  std::function<std::uint64_t()> probe;  // guarded by the display's lock
  Clock::time_point started = Clock::now();
  bool figures = true;
  bool live = false;   // a redrawn line on a terminal
  bool ended = false;  // guarded by the display's lock
  // 0 means the item was never announced to a parent; real ids start at 1.
  unsigned relay_id = 0;          // sent to a parent process (report_progress_to)
  std::uint64_t relayed_done = 0;  // what the parent was told last
};

}  // namespace detail

namespace {

using detail::ProgressItem;
using State = ProgressView::State;

const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
const char* const kAsciiFrames[] = {"|", "/", "-", "\\"};
constexpr auto kRedraw = std::chrono::milliseconds(100);  // at most ten redraws a second
// The carriage return goes to the first column and the escape sequence clears the line; the
// sequence alone would leave the cursor where it was.
constexpr const char* kEraseLine = "\r\033[2K";

// Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx), so "…", three bytes long,
// counts as one column.
std::size_t columns_of(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `keep` columns of `text`, "…" (or "...") last when it was cut.
std::string cut(const std::string& text, std::size_t keep) {
  if (columns_of(text) <= keep) return text;
  if (keep == 0) return "";
  const std::string ellipsis = glyph("…", "...");
  const std::size_t ellipsis_columns = columns_of(ellipsis);
  const std::size_t kept = keep > ellipsis_columns ? keep - ellipsis_columns : 0;
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only the first byte of a character counts, and the loop stops at the start of the first one
    // too many, so a character is never split. With keep 8, "downloading" becomes "downloa…", or
    // "downl..." with the ASCII ellipsis.
    if ((c & 0xC0) != 0x80 && n++ == kept) break;
    out += text[i];
  }
  if (keep < ellipsis_columns) return out.substr(0, keep);
  return out + ellipsis;
}

std::string size_text(double bytes) { return human_readable_size(bytes, bytes < 1024 ? 0 : 1); }

std::string repeat(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

int stream_width(FILE* stream) {
  // A positive COLUMNS wins over the terminal's own answer. Text that is no number reads as 0 and
  // falls through; 80 is used when the stream is no terminal or reports no width.
  if (const char* cols = std::getenv("COLUMNS")) {
    const int n = std::atoi(cols);
    if (n > 0) return n;
  }
  struct winsize ws {};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The one display of the process. Live items form a stack: the innermost
// one is drawn; a finished item prints its last line and the one below it
// comes back.
class Display {
 public:
  static Display& get() { return *instance(); }
  // Never destroyed: it outlives every static that prints. A forked child
  // replaces it (the parent's ticker may have held its lock at the fork).
  static Display*& instance() {
    // The pointer is returned by reference so that report_progress_to() can put a new display in
    // its place.
    static Display* display = new Display;
    return display;
  }

  void relay_to(int fd) {
    std::lock_guard lock(mutex_);
    relay_fd_ = fd;
  }

  bool relaying() {
    std::lock_guard lock(mutex_);
    return relay_fd_ >= 0;
  }

  // In a reporting child: sends a message for the parent to print (so it
  // never lands on the parent's progress line); false elsewhere.
  bool relay_message(char kind, const std::string& header, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (relay_fd_ < 0) return false;
    // A record ends at its newline, so newlines in the text are escaped, and backslashes doubled
    // so that ProgressRelay::apply() can tell the two apart.
    std::string escaped;
    for (char c : text) {
      if (c == '\\') escaped += "\\\\";
      else if (c == '\n') escaped += "\\n";
      else escaped += c;
    }
    send(std::string(1, kind) + " " + header + " " + escaped);
    return true;
  }

  void begin(const std::shared_ptr<ProgressItem>& item) {
    // A ticker needs the mutex to notice that it should end, so joining it with the lock held
    // would deadlock. It is moved out here and joined after the block.
    std::thread old;
    {
      std::lock_guard lock(mutex_);
      if (relay_fd_ >= 0) {
        item->relay_id = ++relay_ids_;
        // The description comes last because it may contain spaces; "-" stands for an unknown
        // total.
        send(fmt::format("S {} {} {} {}", item->relay_id, item->figures ? 1 : 0,
                         item->has_total ? std::to_string(item->total.load()) : "-", item->description));
      }
      // --silent keeps the plain finished lines only, as on a pipe.
      item->live = relay_fd_ >= 0 || (!silent() && ::isatty(::fileno(stream_)) != 0);
      // An item that is not live never joins the stack and starts no ticker; its only output is
      // the line end() prints.
      if (!item->live) return;
      live_.push_back(item);
      if (relay_fd_ < 0) draw();
      if (!ticking_) {
        ticking_ = true;
        old = std::move(ticker_);
        ticker_ = std::thread([this, generation = ++generation_] { tick(generation); });
      }
    }
    if (old.joinable()) old.join();
  }

  void end(const std::shared_ptr<ProgressItem>& item, State state, bool print) {
    std::thread old;
    {
      std::lock_guard lock(mutex_);
      end_locked(item, state, print, old);
    }
    if (old.joinable()) old.join();
  }

  // The callback runs with the mutex held, and the mutex is not recursive, so it must not begin or
  // end an item or call around() again. Holding it keeps the ticker from drawing in the middle of
  // the message.
  void around(const std::function<void()>& write_message) {
    std::lock_guard lock(mutex_);
    if (relay_fd_ >= 0) {
      write_message();
      return;
    }
    if (drawn_) {
      write(kEraseLine);
      drawn_ = false;
    }
    // Drawing in a destructor brings the progress line back even when the callback throws.
    struct Redraw {
      Display* self;
      ~Redraw() {
        if (!self->live_.empty()) self->draw();
      }
    } redraw{this};
    write_message();
  }

  void set_probe(const std::shared_ptr<ProgressItem>& item, std::function<std::uint64_t()> probe) {
    std::lock_guard lock(mutex_);
    item->probe = std::move(probe);
  }

  void set_stream(FILE* stream) {
    std::lock_guard lock(mutex_);
    stream_ = stream ? stream : stdout;
  }

 private:
  ProgressView view(ProgressItem& item, State state) const {
    ProgressView v;
    v.description = item.description;
    v.done = item.done.load(std::memory_order_relaxed);
    if (item.has_total.load(std::memory_order_relaxed)) v.total = item.total.load(std::memory_order_relaxed);
    v.elapsed = std::chrono::duration<double>(Clock::now() - item.started).count();
    v.state = state;
    v.figures = item.figures;
    // One frame per 100 ms, taken from the clock rather than from a count of draws, so extra
    // redraws around messages do not speed up the spinner. After 2.35 s the frame is 23, which
    // render_progress() reduces to index 3 of either frame set.
    v.frame = static_cast<unsigned>(v.elapsed * 10);
    return v;
  }

  // Ends an item: its last line printed (when `print`), the line below it
  // drawn again. A ticker to be joined is left in `old`.
  void end_locked(const std::shared_ptr<ProgressItem>& item, State state, bool print, std::thread& old) {
    // Ending twice is normal: finish() is followed by the destructor, which must not print a
    // second line.
    if (item->ended) return;
    item->ended = true;
    // A last reading, so that the final figures include what moved since the last tick.
    if (item->probe) item->done = item->probe();
    if (relay_fd_ >= 0) {
      std::erase(live_, item);
      // The state sent is 2 for no line, 1 for done and 0 for failed. An item without an id was
      // never begun, as in Progress::skipped(), so the parent gets a single K record for it
      // instead of an end.
      if (item->relay_id)
        send(fmt::format("E {} {} {} {}", item->relay_id, !print ? 2 : state == State::Done ? 1 : 0,
                         item->done.load(), item->has_total ? std::to_string(item->total.load()) : "-"));
      else if (print)
        send("K " + item->description);
      stop_ticker(old);
      return;
    }
    // Width 0 means no limit: a finished line is never erased again, so it may be printed whole
    // even if it wraps.
    const std::string line = render_progress(view(*item, state), color_enabled(stream_), 0);
    if (item->live) std::erase(live_, item);
    if (drawn_) write(kEraseLine);
    drawn_ = false;
    if (print) write(line + "\n");
    if (!live_.empty()) {
      draw();
    } else {
      stop_ticker(old);
    }
  }

  // Once no item is live: the ticker notices the change of generation and
  // ends; the caller joins `old` after letting go of the lock.
  void stop_ticker(std::thread& old) {
    if (!live_.empty() || !ticking_) return;
    // A number rather than a flag, because begin() may start a new ticker before the old one has
    // woken. The old one still sees a generation other than its own and ends, where a flag set
    // again would keep both running.
    ++generation_;
    ticking_ = false;
    wake_.notify_all();
    old = std::move(ticker_);
  }

  // One line to the parent process; a parent that is gone is ignored.
  void send(std::string line) {
    // Called with the lock held, so records of several threads do not mix. A newline left in a
    // description would split the record in two, hence the space.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    // A pipe may take only part of the line, so the rest is written in further rounds; an
    // interrupted write is repeated and any other failure drops what remains.
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(relay_fd_, line.data() + at, line.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // Tells the parent the bytes of every item that moved.
  void relay_updates() {
    for (auto& item : live_) {
      if (!item->relay_id) continue;
      if (item->probe) item->done = item->probe();
      const std::uint64_t done = item->done.load(std::memory_order_relaxed);
      // Items that have not moved send nothing; a changed total travels with the next U or E
      // record.
      if (done == item->relayed_done) continue;
      item->relayed_done = done;
      send(fmt::format("U {} {} {}", item->relay_id, done,
                       item->has_total ? std::to_string(item->total.load()) : "-"));
    }
  }

  // Draws the innermost live item over the current line.
  void draw() {
    // Needs the lock and at least one live item.
    auto& item = *live_.back();
    if (item.probe) item.done = item.probe();
    const int width = stream_width(stream_);
    // The last column stays free, as a line that wrapped could not be cleared by erasing one line.
    write(kEraseLine + render_progress(view(item, State::Running), color_enabled(stream_), width - 1));
    drawn_ = true;
  }

  // Standard output goes through std::cout, like every other message.
  void write(const std::string& text) {
    if (stream_ == stdout) {
      std::cout << text << std::flush;
      return;
    }
    // Text still buffered in std::cout must come out before what goes to the other stream.
    std::cout.flush();
    std::fputs(text.c_str(), stream_);
    std::fflush(stream_);
  }

  void tick(unsigned generation) {
    std::unique_lock lock(mutex_);
    while (true) {
      // Waiting releases the mutex, so items can begin and end between ticks. The wait ends early
      // only when the generation changes, which lets stop_ticker() finish without waiting a full
      // interval.
      wake_.wait_for(lock, kRedraw, [&] { return generation_ != generation; });
      if (generation_ != generation || live_.empty()) return;
      if (relay_fd_ >= 0) {
        relay_updates();
      } else {
        draw();
      }
    }
  }

  // Guards the members below and the probe and ended fields of the items.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<ProgressItem>> live_;
  FILE* stream_ = stdout;
  bool drawn_ = false;  // a live line is on the screen
  bool ticking_ = false;
  unsigned generation_ = 0;
  std::thread ticker_;
  int relay_fd_ = -1;
  unsigned relay_ids_ = 0;
};

// Messages of the diagnostic log clear the progress line first.
class ProgressSafeSink final : public spdlog::sinks::sink {
 public:
  explicit ProgressSafeSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& message) override {
    // A child sends the bare payload and the numeric level, not a formatted line, since the
    // parent's own logger formats it.
    if (Display::get().relay_message('D', std::to_string(static_cast<int>(message.level)),
                                     std::string(message.payload.data(), message.payload.size())))
      return;
    around_progress_line([&] {
      inner_->log(message);
      inner_->flush();
    });
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

// ---- rendering ------------------------------------------------------------------

std::string progress_clock(std::optional<double> seconds) {
  // Unknown, negative and times of 100 hours or more show as dashes. Otherwise the time is rounded
  // to whole seconds: 3725.4 gives "1:02:05".
  if (!seconds || *seconds < 0 || *seconds >= 360000) return "-:--:--";
  const long s = static_cast<long>(*seconds + 0.5);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string render_progress(const ProgressView& v, bool color, int width) {
  std::string mark;
  switch (v.state) {
    case State::Running:
      mark = paint(unicode_output() ? kFrames[v.frame % 10] : kAsciiFrames[v.frame % 4], Color::Green, color);
      break;
    case State::Done:
      mark = paint(glyph("✓", "+"), Color::Green, color);
      break;
    case State::Failed:
      mark = paint(glyph("✗", "x"), Color::Red, color);
      break;
  }
  const std::size_t limit = width > 0 ? static_cast<std::size_t>(width) : std::string::npos;
  if (!v.figures) return mark + " " + cut(v.description, limit > 2 ? limit - 2 : 0);

  const double done = static_cast<double>(v.done);
  // The average since the start, not the current speed; without any bytes or time yet it is 0 and
  // shown as "--".
  const double rate = v.elapsed > 0 && v.done > 0 ? done / v.elapsed : 0;
  std::string figures = v.total ? size_text(done) + "/" + size_text(static_cast<double>(*v.total)) : size_text(done);
  figures += " " + (rate > 0 ? size_text(rate) : std::string("--")) + "/s";
  if (v.state == State::Running) {
    if (v.total) {
      std::optional<double> left;
      // With 30 MiB of 120 MiB done in 10 s the rate is 3 MiB/s, which leaves 90 / 3 = 30 s, shown
      // as "0:00:30 left". The lower bound of 0 covers a count that has passed its total.
      if (rate > 0) left = std::max(0.0, static_cast<double>(*v.total) - done) / rate;
      figures += " " + progress_clock(left) + " left";
    }
  } else {
    figures += " " + progress_clock(v.elapsed);
  }

  int bar = v.total ? 24 : 0;
  // Two columns for the mark and its space, one space before the bar and one before the figures. A
  // description of 20, a bar of 24 and figures of 30 make 2 + 20 + 25 + 1 + 30 = 78; a limit of 70
  // narrows the bar to 16.
  auto length = [&](int bar_width, std::size_t description) {
    return 2 + description + (bar_width ? 1 + static_cast<std::size_t>(bar_width) : 0) + 1 + columns_of(figures);
  };
  std::size_t description = columns_of(v.description);
  if (limit != std::string::npos && length(bar, description) > limit) {
    // Narrow the bar, then cut the description; give up the bar before the
    // description shrinks below a dozen columns, and the figures last.
    while (bar > 10 && length(bar, description) > limit) --bar;
    auto room = [&](int bar_width) { return limit > length(bar_width, 0) ? limit - length(bar_width, 0) : 0; };
    // With the same lengths and a limit of 50, the bar stops at 10 and leaves 50 - 44 = 6 columns
    // for the description. That is below 12, so the bar goes and the description gets 50 - 33 =
    // 17.
    if (room(bar) < std::min<std::size_t>(description, 12)) bar = 0;
    if (length(0, 0) + 2 > limit) return mark + " " + cut(v.description, limit > 2 ? limit - 2 : 0);
    description = std::min(description, room(bar));
  }

  std::string line = mark + " " + cut(v.description, description);
  if (bar) {
    int filled = bar;
    // A quarter done fills 6 of 24 cells, and a count beyond the total stops at a full bar. A
    // total of 0 skips the division and shows the bar full.
    if (*v.total > 0) filled = static_cast<int>(std::min(1.0, done / static_cast<double>(*v.total)) * bar);
    line += " " + paint(repeat(glyph("━", "#"), filled), v.state == State::Failed ? Color::Red : Color::Green, color) +
            paint(repeat(glyph("─", "-"), bar - filled), Color::Dim, color);
  }
  return line + " " + figures;
}

// ---- items ------------------------------------------------------------------------

Progress::Progress(std::string description, std::optional<std::uint64_t> total)
    : item_(std::make_shared<ProgressItem>()), exceptions_(std::uncaught_exceptions()) {
  // Description and total are set before begin(), which may send them to the parent, and after
  // which the ticker may read them.
  item_->description = std::move(description);
  if (total) set_total(*total);
  Display::get().begin(item_);
}

Progress::~Progress() {
  try {
    // More exceptions in flight than at construction means the scope is being left by a throw, so
    // the item ends as failed. Comparing with the stored count lets an item created during
    // unwinding still end as done.
    end(std::uncaught_exceptions() <= exceptions_);
  } catch (...) {
  }
}

void Progress::add(std::uint64_t bytes) noexcept { item_->done.fetch_add(bytes, std::memory_order_relaxed); }

void Progress::set(std::uint64_t done) noexcept { item_->done.store(done, std::memory_order_relaxed); }

void Progress::set_total(std::uint64_t total) noexcept {
  item_->total.store(total, std::memory_order_relaxed);
  item_->has_total.store(true, std::memory_order_relaxed);
}

void Progress::update(std::uint64_t done, std::optional<std::uint64_t> total) noexcept {
  if (total) set_total(*total);
  set(done);
}

// The probe runs with the display's lock held, often on the ticker thread, so it must not begin or
// end items. What it reads must stay valid until the item has ended; after that it is no longer
// called.
void Progress::watch(std::function<std::uint64_t()> probe) { Display::get().set_probe(item_, std::move(probe)); }

void Progress::finish() { end(true); }

void Progress::fail() { end(false); }

void Progress::end(bool ok) { Display::get().end(item_, ok ? State::Done : State::Failed, true); }

void Progress::skipped(const std::string& description) {
  // The item never passes through begin(), so it has no spinner and just leaves its finished line.
  auto item = std::make_shared<ProgressItem>();
  item->description = description;
  item->figures = false;
  Display::get().end(item, State::Done, true);
}

StatusLine::StatusLine(const std::string& message) : item_(std::make_shared<ProgressItem>()) {
  item_->description = message;
  item_->figures = false;
  Display::get().begin(item_);
}

StatusLine::~StatusLine() {
  try {
    end(false);
  } catch (...) {
  }
}

// Here ok decides whether a line is printed at all: true leaves the finished line, false removes
// the spinner without a trace, which is also what the destructor does.
void StatusLine::end(bool ok) { Display::get().end(item_, State::Done, ok); }

void around_progress_line(const std::function<void()>& write) { Display::get().around(write); }

bool detail::relaying() { return Display::get().relaying(); }

bool detail::relay_echo(const std::string& text, int color, bool to_stderr, bool newline) {
  return Display::get().relay_message('M', fmt::format("{} {} {}", color, to_stderr ? 1 : 0, newline ? 1 : 0), text);
}

// ---- a child's progress shown by its parent ----------------------------------------

void report_progress_to(int fd) {
  // The old display is not deleted: its std::thread may still count as joinable although no such
  // thread runs in the child, and destroying it would terminate the process.
  Display::instance() = new Display;  // the one inherited may be locked for ever
  Display::get().relay_to(fd);
}

// Both maps are keyed by the child's relay ids; the figures flag of the S record decides which one
// an item goes into.
struct ProgressRelay::Items {
  std::map<unsigned, std::unique_ptr<Progress>> items;
  std::map<unsigned, std::unique_ptr<StatusLine>> spinners;
};

ProgressRelay::ProgressRelay(int fd) : fd_(fd), items_(std::make_unique<Items>()) {}

ProgressRelay::~ProgressRelay() {
  try {
    close();
  } catch (...) {
  }
}

void ProgressRelay::close() {
  // Items the child never ended show as failed, while its spinners just vanish. A second call
  // finds both maps empty.
  for (auto& [id, item] : items_->items) item->fail();
  items_->items.clear();
  items_->spinners.clear();
}

bool ProgressRelay::pump(std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    // Once the child's end is closed there is nothing to poll, and the sleep keeps a caller that
    // loops on pump() from spinning.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd ready{fd_, POLLIN, 0};
  int waited = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  while (waited > 0) {
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input or a read error ends the relay; the descriptor is only forgotten here, not
      // closed.
      fd_ = -1;
      close();
      return false;
    }
    buffer_.append(buffer, static_cast<std::size_t>(n));
    // Applies each complete line and keeps an unfinished one in the buffer for the next read.
    for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, end + 1))
      apply(buffer_.substr(0, end));
    ready.revents = 0;
    // Only the first poll waits; this one returns at once, so the loop takes what is already
    // there.
    waited = ::poll(&ready, 1, 0);
  }
  return true;
}

void ProgressRelay::apply(const std::string& line) {
  std::istringstream in(line);
  char kind = 0;
  in >> kind;
  if (kind == 'K') {
    Progress::skipped(line.size() > 2 ? line.substr(2) : "");
    return;
  }
  if (kind == 'M' || kind == 'D') {
    // "M <colour> <stderr> <newline> text", "D <level> text"
    int a = 0, b = 0, c = 0;
    in >> a;
    if (kind == 'M') in >> b >> c;
    // Removes just the one separating space, so text that is itself indented keeps its
    // indentation.
    if (in.peek() == ' ') in.get();
    std::string raw, text;
    std::getline(in, raw);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        ++i;
        text += raw[i] == 'n' ? '\n' : raw[i];
      } else {
        text += raw[i];
      }
    }
    // The text is passed as an argument to "{}", so braces in it are not taken for format fields.
    if (kind == 'M')
      echo(text, static_cast<Color>(a), b != 0, c != 0);
    else
      spdlog::default_logger_raw()->log(static_cast<spdlog::level::level_enum>(a), "{}", text);
    return;
  }
  unsigned id = 0;
  in >> id;
  auto number = [&](std::optional<std::uint64_t>& value) {
    std::string word;
    in >> word;
    // "-" or a missing field leaves the value unset, and update() then keeps the total known
    // before.
    if (word != "-" && !word.empty()) value = std::strtoull(word.c_str(), nullptr, 10);
  };
  auto item = items_->items.find(id);
  if (kind == 'S') {
    int figures = 1;
    std::optional<std::uint64_t> total;
    in >> figures;
    number(total);
    std::string description;
    std::getline(in >> std::ws, description);
    if (figures)
      items_->items[id] = std::make_unique<Progress>(description, total);
    else
      items_->spinners[id] = std::make_unique<StatusLine>(description);
  } else if (kind == 'U' || kind == 'E') {
    int state = 0;
    if (kind == 'E') in >> state;
    std::optional<std::uint64_t> done, total;
    number(done);
    number(total);
    if (item != items_->items.end()) {
      // The counts are applied before the item is ended, so its last line shows the child's final
      // figures. Records with an unknown id are ignored.
      item->second->update(done.value_or(0), total);
      if (kind == 'E') {
        if (state == 1) item->second->finish();
        else item->second->fail();
        items_->items.erase(item);
      }
    } else if (auto spinner = items_->spinners.find(id); kind == 'E' && spinner != items_->spinners.end()) {
      spinner->second->end(state == 1);
      items_->spinners.erase(spinner);
    }
  }
}

void set_progress_stream(FILE* stream) { Display::get().set_stream(stream); }

std::shared_ptr<spdlog::logger> progress_safe_logger(const std::string& name) {
  // This sink has no lock of its own; its log calls take turns because they run inside
  // around_progress_line().
  auto inner = std::make_shared<spdlog::sinks::stderr_color_sink_st>();
  return std::make_shared<spdlog::logger>(name, std::make_shared<ProgressSafeSink>(std::move(inner)));
}

}  // namespace zelvorn::cli
