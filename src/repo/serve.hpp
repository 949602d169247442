// The local repository server: a read-only static file server over one
// directory, on a background thread, for the time a deployment needs it.
//
//   {
//     ServedDirectory served = serve_directory("output", "10.20.0.5");
//     use(served.url());  // "http://10.20.0.5:<bound port>/"
//   }                     // stopped here, also when an exception leaves
//
// GET and HEAD of regular files under the root, with a content type from the
// file name, a length, and single byte ranges ("Range: bytes=…"). Bodies are
// streamed from the file (sendfile), never held in memory; every connection
// has its own thread, so several downloads run at once. Request paths are
// percent-decoded; "." and ".." segments are refused and files are opened
// beneath the root only (a symbolic link that leads out of it is not
// followed). Nothing is logged per request.
//
// The address is one the realm can reach, so clients are not trusted:
// request bodies are never read (a request with one is answered 405 or 413
// and its connection closed); at most 512 connections are open, and when a
// new client finds them all taken the one that has waited longest for a
// request is closed; a request head must arrive within 60 seconds; running
// out of descriptors pauses accepting instead of spinning.
#pragma once

#include <memory>
#include <string>

namespace zelvorn::repo {

class ServedDirectory {
 public:
  ServedDirectory(const std::string& directory, const std::string& host, int port = 0);
  ~ServedDirectory();
  ServedDirectory(ServedDirectory&&) noexcept;
  ServedDirectory& operator=(ServedDirectory&&) noexcept;
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  // "http://<host>:<bound port>/" (an IPv6 host in brackets).
  const std::string& url() const;
  int port() const;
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
ServedDirectory serve_directory(const std::string& directory, const std::string& host, int port = 0);

// The content type served for a file name ("inventory.json" ->
// "application/json"; unknown extensions "application/octet-stream").
std::string content_type_for(const std::string& file_name);

}  // namespace zelvorn::repo
