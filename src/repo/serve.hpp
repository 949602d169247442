// The local repository server: a read-only static file server over one
// directory, on a background thread, for the time a deployment needs it.
//
//   {
//     ServedDirectory served = serve_directory("output", "10.20.0.5");
//     use(served.url());  // "http://10.20.0.5:<bound port>/"
//   }                     // stopped here, also when an exception leaves
//
// GET and HEAD of regular files of the repository layout under the root
// (the meta file "zelvorn-repo-meta.json" and files under "zelvorn-elements/"),
// with a content type from the file name, a length, and single byte ranges
// ("Range: bytes=…"). Anything else the directory holds (".env", ".git/…",
// sources beside the output) is not served: 404. Bodies are streamed from
// the file (sendfile), never held in memory. Requests are answered by one
// thread per CPU the process may run on (its affinity mask), each waiting on
// many connections at once (epoll); a connection whose answer cannot go out
// at once (a file body larger than 32 KiB, a client that does not take it)
// moves to a thread of its own, so several downloads run at once. Request
// paths are percent-decoded; "." and ".." segments and names starting with
// a dot are refused, and files are opened beneath the root only (a symbolic
// link is followed only when it leads to a file of the layout). Nothing is
// logged per request.
//
// The address is one the realm can reach, so clients are not trusted:
// request bodies are never read (a request with one is answered 405 or 413
// and its connection closed); a request head must arrive within the client
// timeout (60 seconds), and a send that makes no progress for as long (the
// client does not read) closes its connection; at most 512 connections are
// open, and when a new client finds them all taken, the one that has waited
// longest on its client (for a request, or for room to send) is closed;
// running out of descriptors pauses accepting instead of spinning.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace zelvorn::repo {

// How much the server grants its clients. Deployments use the defaults;
// tests shorten them.
struct ServeLimits {
  int max_connections = 512;
  // For a whole request head, and for each send to make progress.
  std::chrono::milliseconds client_timeout = std::chrono::seconds(60);
};

class ServedDirectory {
 public:
  ServedDirectory(const std::string& directory, const std::string& host, int port = 0,
                  const ServeLimits& limits = {});
  ~ServedDirectory();
  ServedDirectory(ServedDirectory&&) noexcept;
  ServedDirectory& operator=(ServedDirectory&&) noexcept;
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  // "http://<host>:<bound port>/" (an IPv6 host in brackets).
  const std::string& url() const;
  int port() const;
  // Connections accepted and not ended yet.
  std::size_t open_connections() const;
  // Closes the listening socket and ends open connections; waits for the
  // serving thread for at most 5 seconds. Called by the destructor.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts serving `directory` on (host, port); port 0 lets the system choose.
// Accepts connections from the moment it returns. ZelvornException when the
// directory cannot be opened or the address cannot be bound.
ServedDirectory serve_directory(const std::string& directory, const std::string& host, int port = 0,
                                const ServeLimits& limits = {});

// The content type served for a file name ("inventory.json" ->
// "application/json"; unknown extensions "application/octet-stream").
std::string content_type_for(const std::string& file_name);

}  // namespace zelvorn::repo
