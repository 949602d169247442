// The progress display: the rendered line, finished lines off a terminal,
// redrawn lines on a pseudo-terminal, and messages that never share a line
// with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/console.hpp"
#include "cli/progress.hpp"

using namespace zelvorn::cli;
using State = ProgressView::State;

namespace {

// Matches do not overlap. The piece must not be empty, or the search would never move on.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// Carriage returns stay in the text, so tests can still see where a line was redrawn.
std::string without_escapes(const std::string& text) {
  return std::regex_replace(text, std::regex("\033\\[[0-9;]*[A-Za-z]"), "");
}

// Skips UTF-8 continuation bytes, so a glyph such as "━", three bytes long, counts as one column.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The display writes into a pipe (not a terminal) or a pseudo-terminal for
// the test's duration; read() drains what it wrote.
class Screen {
 public:
  // The write end goes to the display through a global setting; the read end stays here. Nothing
  // is drained while the display writes, so a test's output has to fit the kernel's buffer until
  // read() is called.
  explicit Screen(bool terminal, unsigned short width = 100) {
    if (terminal) {
      ::unsetenv("COLUMNS");
      struct winsize ws {};
      ws.ws_col = width;
      ws.ws_row = 24;
      int slave = -1;
      if (::openpty(&reader_, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
      stream_ = ::fdopen(slave, "w");
    } else {
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      reader_ = fds[0];
      stream_ = ::fdopen(fds[1], "w");
    }
    ::fcntl(reader_, F_SETFL, O_NONBLOCK);
    set_progress_stream(stream_);
  }
  ~Screen() {
    // The display must let go of the stream before it is closed; a later write would use a dead
    // FILE.
    set_progress_stream(nullptr);
    std::fclose(stream_);
    ::close(reader_);
  }
  FILE* stream() const { return stream_; }
  std::string read() {
    std::string out;
    char buffer[4096];
    while (true) {
      pollfd p{reader_, POLLIN, 0};
      // The write end stays open, so no end of file arrives: 50 ms of silence counts as the end of
      // the output.
      if (::poll(&p, 1, 50) <= 0) break;
      const ssize_t n = ::read(reader_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int reader_ = -1;
  FILE* stream_ = nullptr;
};

}  // namespace

TEST(ProgressLine, FiguresRateAndTimeLeft) {
  const std::uint64_t mb = 1024 * 1024;
  // The view holds the description, bytes done, total, seconds, state, whether figures are shown,
  // and the spinner frame. In the first row, 50 MB in 10 s is 5.0 MB/s, the other 50 MB need 10 s
  // more, and half of the 24 bar cells are filled. A finished item shows the time taken instead.
  // Frame 12 wraps round the ten glyphs to index 2, "⠹".
  struct Case {
    ProgressView view;
    std::string expected;
  } cases[] = {
      {{"disk.raw.gz", 50 * mb, 100 * mb, 10.0, State::Running, true, 3},
       "⠸ disk.raw.gz ━━━━━━━━━━━━──────────── 50.0 MB/100.0 MB 5.0 MB/s 0:00:10 left"},
      {{"disk.raw.gz", 100 * mb, 100 * mb, 20.0, State::Done},
       "✓ disk.raw.gz ━━━━━━━━━━━━━━━━━━━━━━━━ 100.0 MB/100.0 MB 5.0 MB/s 0:00:20"},
      {{"disk.raw.gz", 25 * mb, 100 * mb, 5.0, State::Failed},
       "✗ disk.raw.gz ━━━━━━────────────────── 25.0 MB/100.0 MB 5.0 MB/s 0:00:05"},
      // Unknown size: no bar and no time left.
      {{"disk.qcow2", 3 * mb, std::nullopt, 2.0, State::Running}, "⠋ disk.qcow2 3.0 MB 1.5 MB/s"},
      // Nothing moved yet: no rate, no time left.
      {{"core.qcow2", 0, 4 * mb, 0.0, State::Running}, "⠋ core.qcow2 ──────────────────────── 0 B/4.0 MB --/s -:--:-- left"},
      // A spinner or a skipped item has no figures.
      {{"Push the element to the repo...", 0, std::nullopt, 1.0, State::Running, false, 12},
       "⠹ Push the element to the repo..."},
      {{"Cached core.qcow2", 0, std::nullopt, 0.0, State::Done, false}, "✓ Cached core.qcow2"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_progress(c.view, false, 0), c.expected);

  // 3725 s is 1 h, 2 min and 5 s; an unknown or negative time gives dashes.
  EXPECT_EQ(progress_clock(3725), "1:02:05");
  EXPECT_EQ(progress_clock(std::nullopt), "-:--:--");
  EXPECT_EQ(progress_clock(-1), "-:--:--");
}

TEST(ProgressLine, ColoursOnlyWhenAskedAndFitsTheWidth) {
  ProgressView view{"a-rather-long-image-name-that-will-not-fit.raw.gz", 10, 100, 1.0, State::Running};
  const std::string coloured = render_progress(view, true, 0);
  EXPECT_NE(coloured.find("\033[32m"), std::string::npos);
  EXPECT_EQ(without_escapes(coloured), render_progress(view, false, 0));
  EXPECT_EQ(render_progress(view, false, 0).find('\033'), std::string::npos);

  for (int width : {79, 60, 50}) {
    const std::string line = render_progress(view, false, width);
    EXPECT_LE(columns(line), static_cast<std::size_t>(width)) << line;
    EXPECT_NE(line.find("…"), std::string::npos) << line;
    EXPECT_NE(line.find("10 B/100 B"), std::string::npos) << line;  // the figures stay
  }
  // Narrower than the figures: the description alone.
  EXPECT_EQ(render_progress(view, false, 12), "⠋ a-rather-…");
  ProgressView done{"a-rather-long-image-name-that-will-not-fit.raw.gz", 100, 100, 1.0, State::Done};
  EXPECT_EQ(render_progress(done, false, 0).find("…"), std::string::npos);  // finished lines are whole
}

TEST(ProgressDisplay, OffATerminalOneFinishedLinePerItemAndNoControlCharacters) {
  Screen screen(false);
  {
    // finish() has already ended the item, so leaving the scope must not print a second line. 3000
    // bytes show as 2.9 KB, since 3000 / 1024 is 2.93.
    Progress a("a.raw.gz", 3000);
    for (int i = 0; i < 3; ++i) a.add(1000);
    a.finish();
  }
  Progress::skipped("Cached b.qcow2");
  // The exception unwinds the Progress object with no finish() call, and this turns its line into
  // ✗; the count stays at the 1000 bytes moved.
  try {
    Progress c("c.raw.gz", 4000);
    c.add(1000);
    throw std::runtime_error("disk full");
  } catch (const std::runtime_error&) {
  }
  {
    Progress d("d.qcow2");
    std::uint64_t size = 0;
    d.watch([&] { return size; });
    size = 2048;
  }  // ends as done, its size taken from the probe
  const std::string out = screen.read();
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1)
    lines.push_back(out.substr(at, next - at));
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0].rfind("✓ a.raw.gz ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" 2.9 KB/2.9 KB "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "✓ Cached b.qcow2");
  EXPECT_EQ(lines[2].rfind("✗ c.raw.gz ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" 1000 B/3.9 KB "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("✓ d.qcow2 2.0 KB ", 0), 0u) << lines[3];
}

TEST(ProgressDisplay, SilentOnATerminalPrintsPlainFinishedLines) {
  Screen screen(true);
  set_silent(true);
  {
    Progress a("a.raw.gz", 10);
    // No finish() here: leaving the scope without an exception also ends the item as done.
    a.add(10);
  }
  Progress::skipped("Cached b");
  set_silent(false);
  const std::string out = screen.read();
  EXPECT_EQ(out.find("\033[2K"), std::string::npos) << out;
  const std::string plain = without_escapes(out);
  EXPECT_EQ(plain.rfind("✓ a.raw.gz ", 0), 0u) << plain;
  EXPECT_NE(plain.find("10 B/10 B"), std::string::npos) << plain;
  // The pseudo-terminal turns "\n" into "\r\n" on output.
  EXPECT_NE(plain.find("\r\n✓ Cached b\r\n"), std::string::npos) << plain;
}

TEST(ProgressDisplay, OnATerminalRedrawsAtMostTenTimesASecondAndEndsWithACheckMark) {
  Screen screen(true, 72);
  // The time is measured because the sleeps may take longer than the 0.6 s they add up to, and the
  // allowed number of redraws grows with it.
  const auto start = std::chrono::steady_clock::now();
  {
    Progress p("image.raw.gz", 1'000'000);
    // Far more updates than redraws: 1000 per 0.6 s.
    for (int i = 0; i < 1000; ++i) {
      p.add(1000);
      std::this_thread::sleep_for(std::chrono::microseconds(600));
    }
    p.finish();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out = screen.read();
  // A redraw begins with a carriage return and an erase of the line, so this pair marks one.
  const std::size_t redraws = count(out, "\r\033[2K");
  // The first draw, at most ten a second, and the erase before the last line.
  EXPECT_GE(redraws, 3u) << out;
  EXPECT_LE(static_cast<double>(redraws), seconds * 10 + 3) << out;
  // Every live line fits the terminal (a finished one is whole and may
  // wrap); the last line ends at the full count.
  std::vector<std::string> drawn;
  for (std::size_t at = out.find("\r\033[2K"); at != std::string::npos;) {
    // 5 is the length of the marker: the carriage return, ESC, "[", "2" and "K".
    const std::size_t from = at + 5;
    at = out.find("\r\033[2K", from);
    drawn.push_back(out.substr(from, at == std::string::npos ? std::string::npos : at - from));
  }
  // The bound leaves out the last piece, the finished line. On a terminal of 72 columns a live
  // line stays within 71.
  for (std::size_t i = 0; i + 1 < drawn.size(); ++i) {
    const std::string text = without_escapes(drawn[i]);
    EXPECT_LE(columns(text), 71u) << text;
  }
  const std::string last = without_escapes(drawn.back());
  EXPECT_EQ(last.rfind("✓ image.raw.gz ", 0), 0u) << last;
  // 1,000,000 / 1024 is 976.56, shown as 976.6 KB.
  EXPECT_NE(last.find("976.6 KB/976.6 KB"), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.size() - 2), "\r\n");  // the pty's newline
  EXPECT_NE(out.find("\033[32m✓"), std::string::npos);  // coloured on a terminal
}

TEST(ProgressDisplay, NoColourKeepsTheRedrawsButNotTheColours) {
  ::setenv("NO_COLOR", "1", 1);
  Screen screen(true);
  {
    Progress p("x.raw.zst", 10);
    p.add(10);
  }
  ::unsetenv("NO_COLOR");
  const std::string out = screen.read();
  EXPECT_NE(out.find("\r\033[2K"), std::string::npos) << out;
  // Colours such as "\033[32m" begin with "\033[3", while the erase "\033[2K" does not, so this
  // search passes over the redraws.
  EXPECT_EQ(out.find("\033[3"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ x.raw.zst"), std::string::npos) << out;
}

TEST(ProgressDisplay, MessagesAndFailuresNeverShareTheProgressLine) {
  Screen screen(true);
  auto print = [&](const char* message) {
    // The message has to be written inside around_progress_line, which clears the live line first;
    // the flush keeps it from lingering in the stdio buffer.
    around_progress_line([&] {
      std::fputs(message, screen.stream());
      std::fflush(screen.stream());
    });
  };
  try {
    Progress p("upload.qcow2", 100);
    p.add(40);
    print("a log message\n");
    throw std::runtime_error("connection reset");
  } catch (const std::runtime_error&) {
    // p was destroyed during unwinding, before this handler ran, so its ✗ line is already out and
    // no live line is left to redraw.
    print("Error: connection reset\n");
  }
  const std::string out = without_escapes(screen.read());
  // Each message starts on a cleared line and ends its own; the ✗ line too.
  EXPECT_NE(out.find("\ra log message\r\n"), std::string::npos) << out;
  const auto failed = out.find("\r✗ upload.qcow2 ");
  ASSERT_NE(failed, std::string::npos) << out;
  const auto end_of_failed = out.find("\r\n", failed);
  EXPECT_EQ(out.substr(end_of_failed), "\r\nError: connection reset\r\n") << out;
  EXPECT_NE(out.find(" 40 B/100 B "), std::string::npos) << out;
}

TEST(ProgressDisplay, AnItemInsideAStatusSpinnerGivesTheSpinnerItsLineBack) {
  Screen screen(true);
  status_done("Push the element to the repo...", [] {
    Progress p("app.raw.gz", 10);
    p.add(10);
    p.finish();
    // Gives the spinner time to draw itself again after the item's last line.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  const std::string out = without_escapes(screen.read());
  const auto item = out.find("✓ app.raw.gz");
  // Without a new spinner line, this search would hit the same words inside the final "✓" line,
  // four bytes after status, and the EXPECT_LT below would fail.
  const auto spinner_again = out.find("Push the element to the repo...", item);
  const auto status = out.find("✓ Push the element to the repo...");
  ASSERT_NE(item, std::string::npos) << out;
  EXPECT_LT(spinner_again, status) << out;
  EXPECT_NE(status, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
}

namespace {

// Runs `child` in a forked process that reports its progress through a
// pipe; the parent shows it with a relay until the stream ends.
void relayed(const std::function<void()>& child) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each process closes the pipe end it does not use; if the parent kept the write end, it would
  // never see the stream end. The child leaves through _exit, so it runs neither the rest of the
  // test program nor the exit handlers it inherited.
  if (pid == 0) {
    ::close(fds[0]);
    report_progress_to(fds[1]);
    child();
    ::_exit(0);
  }
  ::close(fds[1]);
  {
    ProgressRelay relay(fds[0]);
    // The deadline ends the loop if the stream stays open too long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay.pump(std::chrono::milliseconds(50)) && std::chrono::steady_clock::now() < deadline) {
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(ProgressRelay, AChildsItemsAreShownByItsParent) {
  Screen screen(false);
  force_color(false);
  std::stringstream messages;
  // The forked child inherits this redirection but writes to its own copy of the buffer, so its
  // text can reach messages only when the parent prints what came through the pipe.
  auto* old = std::cout.rdbuf(messages.rdbuf());
  relayed([] {
    // The backslash here and the newline in the last message must survive the transport: both come
    // out unchanged and split no report.
    echo("Backup of vm1\\ started");
    {
      Progress copy("vm1-disk.qcow2", 4096);
      for (int i = 0; i < 4; ++i) {
        copy.add(1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
      copy.finish();
    }
    Progress::skipped("Cached vm1.xml");
    StatusLine quiet("Snapshotting vm1");  // removed without a line
    quiet.end(false);
    try {
      Progress encrypt("vm2-disk.qcow2.encrypted", 8192);
      encrypt.add(2048);
      throw std::runtime_error("disk full");
    } catch (const std::runtime_error&) {
    }
    Progress cut("vm3-disk.qcow2", 100);
    // SIGKILL runs no destructors, so the child never reports how this item ended. The parent
    // marks it ✗ once the stream is over, with the last count it received, 10 B.
    cut.add(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // one update reaches the parent
    echo("two\nlines");
    ::kill(::getpid(), SIGKILL);  // the child dies mid-copy
  });
  std::cout.rdbuf(old);
  force_color(std::nullopt);
  // The child's messages are printed by the parent.
  EXPECT_EQ(messages.str(), "Backup of vm1\\ started\ntwo\nlines\n");
  const std::string out = screen.read();
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1)
    lines.push_back(out.substr(at, next - at));
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0].rfind("✓ vm1-disk.qcow2 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" 4.0 KB/4.0 KB "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "✓ Cached vm1.xml");
  EXPECT_EQ(lines[2].rfind("✗ vm2-disk.qcow2.encrypted ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" 2.0 KB/8.0 KB "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("✗ vm3-disk.qcow2 ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(" 10 B/100 B "), std::string::npos) << lines[3];
}

TEST(ProgressRelay, OnATerminalTheParentRedrawsTheChildsItem) {
  Screen screen(true);
  relayed([] {
    Progress copy("vm1-disk.qcow2", 1000);
    // Ten steps of 40 ms take at least 0.4 s, which leaves the parent time to redraw more than
    // once.
    for (int i = 0; i < 10; ++i) {
      copy.add(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  const std::string out = without_escapes(screen.read());
  // The glyphs form an alternation and not a bracket set, because std::regex works on single bytes
  // here and a glyph takes three.
  const std::regex redrawn("\r(⠋|⠙|⠹|⠸|⠼|⠴|⠦|⠧|⠇|⠏) vm1-disk\\.qcow2 ");
  EXPECT_GE(std::distance(std::sregex_iterator(out.begin(), out.end(), redrawn), std::sregex_iterator()), 2) << out;
  EXPECT_NE(out.find("\r✓ vm1-disk.qcow2 ━━━━━━━━━━━━━━━━━━━━━━━━ 1000 B/1000 B "), std::string::npos) << out;
}
