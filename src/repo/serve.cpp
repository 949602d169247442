#include "repo/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::repo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How often a full acceptor looks again for a connection that waits on its
// client (connections do not report each wait, to keep requests cheap).
constexpr auto kFullRecheck = std::chrono::milliseconds(100);
constexpr std::string_view kMetaFile = "zelvorn-repo-meta.json";
constexpr std::string_view kElementsDir = "zelvorn-elements";
// What is still read of a request that is refused, before its connection closes.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
// Files up to this size are sent with their head in one write.
constexpr off_t kSmallFile = 32 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

// The threads that answer requests: one per CPU this process may run on
// (its affinity mask, which taskset or a container may narrow), not per CPU
// of the machine.
unsigned answering_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Blocks SIGPIPE in the calling thread and the threads it starts: a client
// that leaves in the middle of a file must not end the whole program;
// writes to its socket then fail with EPIPE instead.
void block_sigpipe() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

std::string ascii_lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_view(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded path; nothing when an escape is malformed or decodes to NUL.
std::optional<std::string> decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hex_value(path[i + 1]), low = hex_value(path[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Appends `length` bytes of the file from `offset`; false when it is shorter.
bool append_file_range(std::string& out, int file_fd, off_t offset, off_t length) {
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  while (length > 0) {
    ssize_t n = ::pread(file_fd, out.data() + at, static_cast<std::size_t>(length), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    offset += n;
    length -= n;
  }
  return true;
}

// Whether a path below the root (non-empty segments joined by "/") names a
// file of the repository layout: the meta file, or a file anywhere under the
// elements directory, with no name starting with a dot on the way.
bool in_layout(std::string_view relative) {
  std::string_view first;
  std::size_t slashes = 0;
  for (std::size_t pos = 0;; ++slashes) {
    const auto slash = relative.find('/', pos);
    const std::string_view segment = relative.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (segment.empty() || segment[0] == '.') return false;
    if (slashes == 0) first = segment;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return slashes == 0 ? first == kMetaFile : first == kElementsDir;
}

// What the acceptor sees of one accepted connection: whether its thread
// works on a request or waits on the client (for a request head, or for
// room to send because the client does not read), and since when. Only
// connections that wait on their client are closed to make room.
struct Connection {
  enum Phase : int { busy, idle, stalled };
  std::atomic<int> phase{idle};
  std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
  int fd = -1;
  int epoll_fd = -1;  // of the answering thread it belongs to
  bool closing = false;  // guarded by the server's mutex
  // Waiting in an answering thread's epoll set, rather than on a thread of
  // its own; guarded by the server's mutex.
  bool parked = true;
  // What has arrived of the next request heads; used by whichever thread
  // answers the connection, one at a time.
  std::string buffer;

  void wait_on_client(Phase waiting, Clock::time_point from) {
    since.store(from.time_since_epoch().count(), std::memory_order_relaxed);
    phase.store(waiting, std::memory_order_release);
  }
  void work() { phase.store(busy, std::memory_order_relaxed); }
  bool waits_on_client() const { return !closing && phase.load(std::memory_order_acquire) != busy; }
};

// The sending side of one connection. A send that the client takes nothing
// of for the timeout fails; while a send waits for room the connection
// counts as waiting on its client.
class Sender {
 public:
  Sender(int fd, Connection& connection, std::chrono::milliseconds timeout)
      : fd_(fd), connection_(connection), timeout_(timeout) {}

  // Whether a send failed, so that what is left in the socket's buffer is
  // to be discarded (the connection is reset, not closed in order).
  bool failed() const { return failed_; }

  bool send(std::string_view data, int flags = 0) {
    last_progress_ = Clock::now();
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT | flags);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        last_progress_ = Clock::now();
      } else if (!(n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && await_room())))) {
        return fail();
      }
    }
    return true;
  }

  bool send_file(int file_fd, off_t offset, off_t length) {
    // sendfile() has no per-call flag: the socket is non-blocking meanwhile.
    if (::fcntl(fd_, F_SETFL, O_RDWR | O_NONBLOCK) != 0) return fail();
    last_progress_ = Clock::now();
    bool ok = true;
    while (ok && length > 0) {
      ssize_t n = ::sendfile(fd_, file_fd, &offset, static_cast<std::size_t>(std::min<off_t>(length, 1 << 30)));
      if (n > 0) {
        length -= n;
        last_progress_ = Clock::now();
      } else if (!(n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && await_room())))) {
        ok = false;
      }
    }
    if (::fcntl(fd_, F_SETFL, O_RDWR) != 0) ok = false;
    return ok || fail();
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  // Waits until the socket takes data again; false when the client read
  // nothing for the timeout since the last progress, or the connection was
  // shut (to make room, or because the server stops).
  bool await_room() {
    connection_.wait_on_client(Connection::stalled, last_progress_);
    bool room = false;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(last_progress_ + timeout_ - Clock::now()).count();
      if (left <= 0) break;
      pollfd wait{fd_, POLLOUT, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        room = !(wait.revents & (POLLERR | POLLHUP | POLLNVAL));
        break;
      }
    }
    connection_.work();
    return room;
  }

  int fd_;
  Connection& connection_;
  std::chrono::milliseconds timeout_;
  Clock::time_point last_progress_{};
  bool failed_ = false;
};

// What a request is answered with: `head` (the status line, the header
// fields and a small body), then `length` bytes of `file` from `offset`
// when a file is open. A dropping reply closes the connection after a short
// read of what the client still sends.
struct Reply {
  std::string head;
  int file = -1;
  off_t offset = 0, length = 0;
  bool keep_alive = false;
  bool dropping = false;

  Reply() = default;
  Reply(Reply&& other) noexcept
      : head(std::move(other.head)), file(std::exchange(other.file, -1)), offset(other.offset),
        length(other.length), keep_alive(other.keep_alive), dropping(other.dropping) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() { close_file(); }

  static Reply text(std::string head, bool keep_alive) {
    Reply reply;
    reply.head = std::move(head);
    reply.keep_alive = keep_alive;
    return reply;
  }
  static Reply drop(std::string head) {
    Reply reply = text(std::move(head), false);
    reply.dropping = true;
    return reply;
  }
  void close_file() {
    if (file >= 0) ::close(file);
    file = -1;
  }
};

enum class HeadRead { complete, closed, too_large };

// Reads until `buffer` holds a whole request head, ending at `end`. The head
// must arrive within `timeout`; a connection that sends nothing, or a byte
// now and then, is dropped. The socket's receive timeout is `timeout` too.
HeadRead read_head(int fd, std::string& buffer, std::size_t& end, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t from = 0;
  while ((end = buffer.find("\r\n\r\n", from)) == std::string::npos) {
    if (buffer.size() > kMaxHead) return HeadRead::too_large;
    if (Clock::now() >= deadline) return HeadRead::closed;
    from = buffer.size() < 3 ? 0 : buffer.size() - 3;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HeadRead::closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return HeadRead::complete;
}

// The parts of a request head this server looks at.
struct Request {
  bool valid = false;
  std::string_view method, target, version, connection;
  std::optional<std::string_view> content_length, range;
  bool chunked = false;  // any Transfer-Encoding: a body of unknown length
};

Request parse_head(std::string_view head) {
  Request request;
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return request;
  const auto second_space = request_line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return request;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.version = request_line.substr(second_space + 1);
  for (auto pos = line_end; pos != std::string_view::npos && pos < head.size();) {
    const auto start = pos + 2;
    const auto next = head.find("\r\n", start);
    const std::string_view line = head.substr(start, next == std::string_view::npos ? next : next - start);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_view(line.substr(0, colon)), value = trim_view(line.substr(colon + 1));
    if (iequals(name, "connection")) request.connection = value;
    else if (iequals(name, "content-length")) request.content_length = value;
    else if (iequals(name, "range")) request.range = value;
    else if (iequals(name, "transfer-encoding")) request.chunked = true;
  }
  request.valid = true;
  return request;
}

// Sends `response` to a request whose rest will not be read, then shuts the
// sending side and reads at most kLingerBytes more for at most kLingerTime,
// so that the client can read the answer before the close resets the
// connection. The caller closes the socket.
void answer_and_drop(int fd, Sender& sender, const std::string& response) {
  if (!sender.send(response)) return;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

std::string error_response(int status, bool keep_alive, const std::string& extra = {}) {
  std::string body = fmt::format("{} {}\n", status, reason(status));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}"
                     "Connection: {}\r\n\r\n{}",
                     status, reason(status), body.size(), extra, keep_alive ? "keep-alive" : "close", body);
}

// One byte range of a file of `size` bytes: (first, length); nothing when
// the header asks for none this server honours (then the whole file goes
// out); length -1 when the range cannot be satisfied.
std::optional<std::pair<off_t, off_t>> parse_range(const std::string& header, off_t size) {
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string spec = cli::trim(header.substr(prefix.size()), " \t");
  if (spec.find(',') != std::string::npos) return std::nullopt;  // several ranges: the whole file
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto number = [](const std::string& text) -> std::optional<off_t> {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return static_cast<off_t>(std::stoll(text));
  };
  const std::string first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
  if (first_text.empty()) {  // the last N bytes
    auto suffix = number(last_text);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::make_pair(off_t{0}, off_t{-1});
    off_t length = std::min(*suffix, size);
    return std::make_pair(size - length, length);
  }
  auto first = number(first_text);
  if (!first) return std::nullopt;
  std::optional<off_t> last = last_text.empty() ? std::optional<off_t>(size - 1) : number(last_text);
  if (!last) return std::nullopt;
  if (*first >= size) return std::make_pair(off_t{0}, off_t{-1});
  if (*last < *first) return std::nullopt;
  return std::make_pair(*first, std::min(*last, size - 1) - *first + 1);
}

}  // namespace

std::string content_type_for(const std::string& file_name) {
  static const std::map<std::string, std::string> types{
      {"json", "application/json"},      {"yaml", "application/yaml"},     {"yml", "application/yaml"},
      {"txt", "text/plain; charset=utf-8"}, {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"xml", "application/xml"},        {"css", "text/css"},              {"js", "text/javascript"},
      {"md", "text/markdown"},           {"sh", "text/x-shellscript"},     {"j2", "text/plain; charset=utf-8"},
      {"gz", "application/gzip"},        {"tgz", "application/gzip"},      {"tar", "application/x-tar"},
      {"zst", "application/zstd"},       {"xz", "application/x-xz"},       {"zip", "application/zip"},
      {"iso", "application/x-iso9660-image"}, {"pem", "application/x-pem-file"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},              {"jpg", "image/jpeg"},            {"jpeg", "image/jpeg"},
  };
  auto slash = file_name.rfind('/');
  const std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  auto found = types.find(ascii_lower(base.substr(dot + 1)));
  return found == types.end() ? "application/octet-stream" : found->second;
}

struct ServedDirectory::State {
  ServeLimits limits;
  int root_fd = -1;
  std::string root_real;  // where a symbolic link may lead
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  // One per answering thread: its parked connections, and the wake pipe.
  std::vector<int> epoll_fds;
  std::size_t next_epoll = 0;  // the acceptor's round-robin
  std::vector<std::thread> workers;
  std::size_t workers_running = 0;
  std::string url;
  int port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable done_cv;
  std::condition_variable slot_cv;  // a connection ended
  bool acceptor_done = false;
  bool stopped = false;
  std::map<int, Connection> connections;
  std::size_t closing = 0;  // connections marked closing, still in the map
  std::atomic<bool> stopping{false};

  ~State() {
    // Connections still parked when the answering threads ended.
    for (const auto& entry : connections) {
      if (entry.second.parked) ::close(entry.first);
    }
    for (int fd : epoll_fds) ::close(fd);
    if (root_fd >= 0) ::close(root_fd);
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Opens a file of the repository layout below the root, never leaving
  // it; -1 otherwise. `relative` is in the layout already. A symbolic link
  // on the way is followed only when it leads to a file of the layout.
  int open_in_layout(const std::string& relative) const {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) return static_cast<int>(fd);
    int linked;
    if (errno == ELOOP) {
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      linked = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
    } else {  // a kernel without openat2
      linked = ::openat(root_fd, relative.c_str(), static_cast<int>(how.flags));
    }
    if (linked < 0) return -1;
    char target[4096];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", linked).c_str(), target, sizeof target - 1);
    const std::string_view resolved(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string prefix = root_real.ends_with('/') ? root_real : root_real + "/";
    if (root_real.empty() || !resolved.starts_with(prefix) || !in_layout(resolved.substr(prefix.size()))) {
      ::close(linked);
      errno = EXDEV;
      return -1;
    }
    return linked;
  }

  std::size_t open_locked() const { return connections.size() - closing; }

  bool has_room_locked() const {
    if (open_locked() < static_cast<std::size_t>(limits.max_connections)) return true;
    return std::any_of(connections.begin(), connections.end(),
                       [](const auto& entry) { return entry.second.waits_on_client(); });
  }

  // Closes the connection that has waited longest on its client; its thread
  // wakes from its read or its wait for room and ends. False when every
  // connection is busy.
  bool close_longest_waiting_locked() {
    auto oldest = connections.end();
    Clock::rep oldest_since = 0;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (!it->second.waits_on_client()) continue;
      const Clock::rep since = it->second.since.load(std::memory_order_relaxed);
      if (oldest == connections.end() || since < oldest_since) {
        oldest = it;
        oldest_since = since;
      }
    }
    if (oldest == connections.end()) return false;
    oldest->second.closing = true;
    ++closing;
    ::shutdown(oldest->first, SHUT_RDWR);
    return true;
  }

  // Closes parked connections whose next request head has not come within
  // the client timeout; the answering thread that sees the close ends them.
  void reap_idle_locked() {
    const Clock::rep limit = (Clock::now() - limits.client_timeout).time_since_epoch().count();
    for (auto& [fd, connection] : connections) {
      if (connection.parked && !connection.closing && connection.phase.load(std::memory_order_acquire) == Connection::idle &&
          connection.since.load(std::memory_order_relaxed) <= limit) {
        connection.closing = true;
        ++closing;
        ::shutdown(fd, SHUT_RDWR);
      }
    }
  }

  // Waits `time`, or less when the server stops.
  void pause(std::chrono::milliseconds time) const {
    pollfd wait{wake[0], POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(time.count()));
  }

  void accept_loop(const std::shared_ptr<State>& self) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    const int reap_tick = static_cast<int>(
        std::clamp<long long>(limits.client_timeout.count() / 4, 10, 1000));
    while (!stopping) {
      {
        // With every connection busy answering, new clients wait in the
        // listen queue until one is done or waits on its client.
        std::unique_lock lock(mutex);
        for (;;) {
          reap_idle_locked();
          if (stopping || has_room_locked()) break;
          slot_cv.wait_for(lock, kFullRecheck);
        }
        if (stopping) break;
      }
      int ready = ::poll(fds, 2, reap_tick);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0 || stopping || (fds[1].revents & POLLIN)) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      Connection* connection = nullptr;
      if (fd < 0) {
        // Out of descriptors or memory: the client stays queued and the
        // listening socket stays readable, so retrying at once would spin.
        // Free a descriptor if an idle connection holds one, and wait.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          {
            std::lock_guard lock(mutex);
            close_longest_waiting_locked();
          }
          pause(kAcceptPause);
        }
        continue;
      }
      {
        // The room seen before accepting may be gone (a connection that
        // waited got its request meanwhile): the client waits until there
        // is room again.
        std::unique_lock lock(mutex);
        while (!stopping && !has_room_locked()) slot_cv.wait_for(lock, kFullRecheck);
        if (stopping) {
          ::close(fd);
          break;
        }
        if (open_locked() >= static_cast<std::size_t>(limits.max_connections)) close_longest_waiting_locked();
        connection = &connections.try_emplace(fd).first->second;
        connection->fd = fd;
        connection->epoll_fd = epoll_fds[next_epoll++ % epoll_fds.size()];
      }
      prepare_socket(fd);
      if (!park(*connection)) finish(*connection, false);
    }
    {
      std::lock_guard lock(mutex);
      ::close(listen_fd);
      listen_fd = -1;
      acceptor_done = true;
    }
    done_cv.notify_all();
  }

  void prepare_socket(int fd) const {
    const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(limits.client_timeout).count();
    timeval receive{static_cast<time_t>(timeout_us / 1000000), static_cast<suseconds_t>(timeout_us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Puts a new connection into its answering thread's epoll set. Events
  // come on edges (new data, a close), so that a request costs no epoll
  // call; the thread reads until the socket has nothing more.
  static bool park(Connection& connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &connection;
    return ::epoll_ctl(connection.epoll_fd, EPOLL_CTL_ADD, connection.fd, &event) == 0;
  }

  // Ends a connection; `reset` discards what the client did not take
  // instead of keeping it queued for it in the kernel.
  void finish(Connection& connection, bool reset) {
    const int fd = connection.fd;
    if (reset) {
      linger drop{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(fd);
      if (it->second.closing) --closing;
      connections.erase(it);
    }
    slot_cv.notify_one();
    ::close(fd);
  }

  // One answering thread: serves parked connections as their requests
  // arrive, many connections per thread.
  void answer_loop(const std::shared_ptr<State>& self, int epoll_fd) {
    epoll_event events[16];
    for (bool woken = false; !woken && !stopping;) {
      const int ready = ::epoll_wait(epoll_fd, events, 16, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.ptr == nullptr) {
          woken = true;
        } else {
          answer_parked(self, *static_cast<Connection*>(events[i].data.ptr));
        }
      }
    }
    {
      std::lock_guard lock(mutex);
      --workers_running;
    }
    done_cv.notify_all();
  }

  // Reads what has arrived on a parked connection and answers every whole
  // request head, as long as each answer goes out at once; an answer that
  // cannot (a file body, a client that does not take it, a refusal that
  // waits for the client's rest) moves the connection to a thread of its
  // own.
  void answer_parked(const std::shared_ptr<State>& self, Connection& connection) {
    bool ended = false;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk || connection.buffer.size() > kMaxHead) break;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        ended = n == 0;  // the client is done sending, or the connection was shut or reset
        if (n < 0) return finish(connection, false);
        break;
      }
    }
    for (;;) {
      const std::size_t end = connection.buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (connection.buffer.size() > kMaxHead)
          return hand_off(self, connection, Reply::drop(error_response(431, false)));
        if (ended) finish(connection, false);
        return;
      }
      connection.work();
      Reply reply = prepare(connection.buffer, end);
      if (reply.dropping || reply.file >= 0) return hand_off(self, connection, std::move(reply));
      const ssize_t n = ::send(connection.fd, reply.head.data(), reply.head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return finish(connection, true);
      if (n < static_cast<ssize_t>(reply.head.size())) {
        reply.head.erase(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return hand_off(self, connection, std::move(reply));
      }
      connection.wait_on_client(Connection::idle, Clock::now());
      if (!reply.keep_alive) return finish(connection, false);
    }
  }

  // Gives a connection a thread of its own, which sends `pending` and then
  // serves the connection's further requests until it ends.
  void hand_off(const std::shared_ptr<State>& self, Connection& connection, Reply pending) {
    ::epoll_ctl(connection.epoll_fd, EPOLL_CTL_DEL, connection.fd, nullptr);
    {
      std::lock_guard lock(mutex);
      connection.parked = false;
    }
    try {
      std::thread([self, &connection, reply = std::move(pending)]() mutable {
        self->serve_connection(connection, reply);
      }).detach();
    } catch (const std::system_error&) {
      finish(connection, true);
    }
  }

  void serve_connection(Connection& connection, Reply& pending) {
    const int fd = connection.fd;
    const auto timeout = limits.client_timeout;
    Sender sender(fd, connection, timeout);
    bool keep = transmit(fd, sender, pending);
    connection.wait_on_client(Connection::idle, Clock::now());
    std::string& buffer = connection.buffer;
    while (keep && !stopping) {
      std::size_t end = 0;
      const HeadRead got = read_head(fd, buffer, end, timeout);
      if (got == HeadRead::too_large) answer_and_drop(fd, sender, error_response(431, false));
      if (got != HeadRead::complete) break;
      connection.work();
      Reply reply = prepare(buffer, end);
      keep = transmit(fd, sender, reply);
      connection.wait_on_client(Connection::idle, Clock::now());
    }
    finish(connection, sender.failed());
  }

  // Answers the request whose head ends at `end` in `buffer` (and takes it
  // out of the buffer); the reply is not sent yet.
  Reply prepare(std::string& buffer, std::size_t end) const {
    const std::string head = buffer.substr(0, end);  // the request's views point into it
    buffer.erase(0, end + 4);
    const Request request = parse_head(head);
    if (!request.valid) return Reply::drop(error_response(400, false));
    const bool keep_alive = request.version == "HTTP/1.1" ? !iequals(request.connection, "close")
                                                          : iequals(request.connection, "keep-alive");

    // No request carries a body this server wants: it is never read. The
    // answer goes out at once and the connection is closed after a short,
    // bounded read of what the client is still sending.
    bool has_body = request.chunked;
    if (request.content_length) {
      const std::string_view length = *request.content_length;
      if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos)
        return Reply::drop(error_response(400, false));
      has_body = has_body || length.find_first_not_of('0') != std::string_view::npos;
    }
    const bool readable = request.method == "GET" || request.method == "HEAD";
    if (!readable && has_body) return Reply::drop(error_response(405, false, "Allow: GET, HEAD\r\n"));
    if (!readable) return Reply::text(error_response(405, keep_alive, "Allow: GET, HEAD\r\n"), keep_alive);
    if (has_body) return Reply::drop(error_response(413, false));

    const bool head_only = request.method == "HEAD";
    auto respond_error = [&](int status, const std::string& extra = {}) {
      std::string response = error_response(status, keep_alive, extra);
      if (head_only) response.resize(response.find("\r\n\r\n") + 4);
      return Reply::text(std::move(response), keep_alive);
    };

    const std::string_view path = request.target.substr(0, request.target.find_first_of("?#"));
    if (path.empty() || path[0] != '/') return respond_error(400);
    auto decoded = decode_path(path);
    if (!decoded) return respond_error(400);
    std::string relative;
    for (std::size_t pos = 0; pos <= decoded->size();) {
      std::size_t slash = decoded->find('/', pos);
      std::string segment = decoded->substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (segment == "." || segment == "..") return respond_error(404);
      if (!segment.empty()) relative += (relative.empty() ? "" : "/") + segment;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    if (!in_layout(relative)) return respond_error(404);

    // Opened non-blocking so that a FIFO cannot hold the thread; reads of a
    // regular file ignore the flag.
    Reply reply;
    reply.file = open_in_layout(relative);
    if (reply.file < 0) return respond_error(404);
    struct stat info {};
    if (::fstat(reply.file, &info) != 0 || !S_ISREG(info.st_mode)) return respond_error(404);
    const off_t size = info.st_size;
    off_t offset = 0, length = size;
    int status = 200;
    std::string extra;
    if (request.range) {
      if (auto range = parse_range(std::string(*request.range), size)) {
        if (range->second < 0) return respond_error(416, fmt::format("Content-Range: bytes */{}\r\n", size));
        status = 206;
        offset = range->first;
        length = range->second;
        extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", offset, offset + length - 1, size);
      }
    }
    reply.keep_alive = keep_alive;
    reply.head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n{}Connection: {}\r\n\r\n",
        status, reason(status), content_type_for(relative), length, extra, keep_alive ? "keep-alive" : "close");
    if (head_only || length == 0) {
      reply.close_file();
    } else if (length <= kSmallFile) {
      // A small body goes out with the head in one write.
      if (!append_file_range(reply.head, reply.file, offset, length)) return Reply::drop({});
      reply.close_file();
    } else {
      reply.offset = offset;
      reply.length = length;
    }
    return reply;
  }

  // Sends a reply, waiting on the client as long as the limits allow; false
  // when the connection is to be closed.
  static bool transmit(int fd, Sender& sender, Reply& reply) {
    if (reply.dropping) {
      if (!reply.head.empty()) answer_and_drop(fd, sender, reply.head);
      return false;
    }
    bool ok = sender.send(reply.head, reply.file >= 0 ? MSG_MORE : 0);
    if (ok && reply.file >= 0) ok = sender.send_file(reply.file, reply.offset, reply.length);
    reply.close_file();
    return ok && reply.keep_alive;
  }
};
ServedDirectory::ServedDirectory(const std::string& directory, const std::string& host, int port,
                                 const ServeLimits& limits)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.limits = limits;
  s.root_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.root_fd < 0)
    throw ZelvornException(fmt::format("Cannot serve directory {}: {}", directory, errno_text(errno)));
  char real[PATH_MAX];
  if (::realpath(directory.c_str(), real)) s.root_real = real;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw ZelvornException(fmt::format("Cannot listen on {}:{}: {}", host, port, ::gai_strerror(rc)));
  std::string failure = "no address";
  for (addrinfo* a = found; a && s.listen_fd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      s.listen_fd = fd;
    } else {
      failure = errno_text(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (s.listen_fd < 0) throw ZelvornException(fmt::format("Cannot listen on {}:{}: {}", host, port, failure));

  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const bool v6 = host.find(':') != std::string::npos;
  s.url = fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", host, v6 ? "]" : "", s.port);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw ZelvornException("Cannot start the file server: " + errno_text(errno));
  for (unsigned i = 0, n = answering_threads(); i < n; ++i) {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw ZelvornException("Cannot start the file server: " + errno_text(errno));
    s.epoll_fds.push_back(epoll_fd);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;  // level-triggered: it stays readable for every thread
    wake_event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s.wake[0], &wake_event) != 0)
      throw ZelvornException("Cannot start the file server: " + errno_text(errno));
  }
  try {
    for (int epoll_fd : s.epoll_fds) {
      std::lock_guard lock(s.mutex);
      s.workers.emplace_back([self = state_, epoll_fd] {
        block_sigpipe();  // the connection threads it starts inherit the mask
        self->answer_loop(self, epoll_fd);
      });
      ++s.workers_running;
    }
    s.acceptor = std::thread([self = state_] {
      block_sigpipe();
      self->accept_loop(self);
    });
  } catch (const std::system_error& error) {
    stop();
    throw ZelvornException(std::string("Cannot start the file server: ") + error.what());
  }
}

ServedDirectory::~ServedDirectory() { stop(); }
ServedDirectory::ServedDirectory(ServedDirectory&&) noexcept = default;
ServedDirectory& ServedDirectory::operator=(ServedDirectory&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& ServedDirectory::url() const { return state_->url; }
int ServedDirectory::port() const { return state_->port; }
std::size_t ServedDirectory::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

void ServedDirectory::stop() {
  if (!state_) return;
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
  }
  s.slot_cv.notify_all();
  char byte = 1;
  [[maybe_unused]] auto written = ::write(s.wake[1], &byte, 1);
  bool done;
  {
    std::unique_lock lock(s.mutex);
    const auto deadline = Clock::now() + kStopWait;
    done = s.done_cv.wait_until(lock, deadline, [&] { return s.acceptor_done || !s.acceptor.joinable(); }) &&
           s.done_cv.wait_until(lock, deadline, [&] { return s.workers_running == 0; });
    for (const auto& entry : s.connections) ::shutdown(entry.first, SHUT_RDWR);
  }
  for (std::thread* thread : [&] {
         std::vector<std::thread*> all{&s.acceptor};
         for (auto& worker : s.workers) all.push_back(&worker);
         return all;
       }()) {
    if (!thread->joinable()) continue;
    if (done) {
      thread->join();
    } else {
      thread->detach();
    }
  }
}

ServedDirectory serve_directory(const std::string& directory, const std::string& host, int port,
                                const ServeLimits& limits) {
  return ServedDirectory(directory, host, port, limits);
}

}  // namespace zelvorn::repo
