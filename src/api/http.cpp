/*
 * Sends HTTP requests through libcurl and turns the outcomes into Response objects or exceptions.
 * A request is encoded into a URL, headers and a body, then sent hop by hop: each hop sets up the
 * client's one easy handle afresh, drives it to its end through a multi handle, and asks whether a
 * redirect follows. The libcurl callbacks reach the state of the running hop through a Transfer on
 * the caller's stack and park exceptions there, to be thrown again once libcurl has returned.
 * Downloads take the same path but write successful bodies to a file. The handle's mutex is held
 * for a whole redirect chain, since all hops share that handle.
 */
#include "api/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "api/crypto.hpp"
#include "cli/errors.hpp"
#include "cli/pyrepr.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"

namespace zelvorn::api {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets the variable that prepare() reads for every transfer, so it affects only requests made
// after it. A non-empty value from the environment wins; an empty one counts as unset.
void init_ssl_cert_file() {
  const char* current = std::getenv("SSL_CERT_FILE");
  if ((current == nullptr || *current == '\0') && fs::exists(SYSTEM_CA_BUNDLE))
    setenv("SSL_CERT_FILE", SYSTEM_CA_BUNDLE, 1);
}

// ---- helpers ----------------------------------------------------------------

namespace {

// "scheme://host:port" in lower case, the default port filled in: what
// decides whether two URLs are one origin.
std::string origin_of(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  std::string scheme = ascii_lower(url.substr(0, sep));
  auto start = sep + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = ascii_lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  // User info is cut before the port is looked for, because the colon in "user:pw@host" would
  // otherwise pass for a port separator.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has its last colon before the
  // bracket and gets a default port, while "[::1]:8080" keeps its own.
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

// next_hop() compares the zero-based hop number with this, so hops 0 to 29 may redirect and a
// redirect answering hop 30 throws.
constexpr int kMaxRedirects = 30;

// The process-wide connection pool, DNS cache and TLS session cache, shared by
// every HttpClient so that one run keeps one connection per server. Never
// freed: handles may outlive static destruction order.
struct Share {
  // Borrowed by each easy handle in prepare(). The mutexes are indexed by libcurl's kind of shared
  // data, so work on the DNS cache does not block work on the TLS sessions.
  CURLSH* handle;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    // Global initialisation has to precede the other libcurl calls, which is why the Handle
    // constructor calls share() before it creates its own handles.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_share_init();
    // libcurl does no locking of its own for a share; the callbacks must be in place before
    // several handles use it.
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      curl_share_setopt(handle, CURLSHOPT_SHARE, data);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Share& share() {
  // C++ runs the initialiser of a local static once even with concurrent first callers, so the
  // constructor's global initialisation is not repeated.
  static Share* instance = new Share();
  return *instance;
}

// Converts seconds to libcurl's milliseconds, cutting fractions: 2.5 becomes 2500. Zero and
// negative values become 0, which libcurl takes as its built-in default for the connect timeout,
// not as no limit.
long millis(double seconds) { return seconds > 0 ? static_cast<long>(seconds * 1000) : 0; }

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  // The pointers in this struct are borrowed. What they point to, and the Transfer itself, must
  // stay alive until perform() has returned, since callbacks run until then.
  CURL* curl = nullptr;
  Response* response = nullptr;
  Timeouts timeouts;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  bool active = false;  // the request went out
  // Bytes received plus bytes sent at the last progress call; a change in the sum counts as
  // activity.
  curl_off_t moved = 0;
  bool timed_out = false;
  // A stop signal ends the transfer unless it came before it started (a
  // request made while the run cleans up after itself).
  bool stoppable = !cli::stop_requested();

  // Streamed download: the body goes to `file` unless the status is an error.
  FILE* file = nullptr;
  // Empty until the first body byte of a file transfer arrives, then fixed for the rest of the
  // hop: true sends the body to the response's text, false sends it to `file`.
  std::optional<bool> error_status;
  // Called once, before the first byte of a file body is written, with the
  // status; prepares `file` for it (may throw to end the transfer).
  const std::function<void(long)>* before_file_body = nullptr;
  const ProgressCallback* progress = nullptr;
  // Starts at -1 so that the first progress call is reported even when it says 0 bytes.
  curl_off_t reported = -1;
  const ProgressCallback* upload_progress = nullptr;
  curl_off_t upload_total = 0, upload_reported = -1;
  // An exception must not travel through libcurl's C frames, so callbacks store it here and return
  // a value that ends the transfer; perform() throws it again.
  std::exception_ptr failure;
  off_t file_written = 0, file_flushed = 0;  // bytes written; bytes handed to write-back

  // Restarts the silence measured by read_timed_out(). The read limit therefore bounds the gap
  // between two signs of life, not the length of the whole transfer.
  void touch() {
    active = true;
    last_activity = Clock::now();
  }
  // Milliseconds until the read limit would pass (at most `cap`).
  int wait_ms(int cap) const {
    // Before the request is out, or without a read limit, there is no deadline to aim at and the
    // full cap applies.
    if (!active || timeouts.read <= 0) return cap;
    auto left = std::chrono::duration<double, std::milli>(last_activity - Clock::now()).count() +
                timeouts.read * 1000;
    // One is added to make up for the cut fraction, and the floor of 1 keeps the poll from
    // spinning. With a limit of 30 s and 29950 ms of silence about 50 ms are left, so the wait is
    // 51 ms.
    return std::clamp(static_cast<int>(left) + 1, 1, cap);
  }
};

// libcurl calls this once per header line, status lines included. Returning anything but the size
// received would end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->touch();
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a new response (redirect, interim answer)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = ascii_lower(cli::trim(line.substr(0, colon)));
    auto value = cli::trim(line.substr(colon + 1));
    // Names are stored in lower case, which Response::header() relies on. Repeated headers are
    // joined in order of arrival: "Via: a" and "Via: b" become "a, b".
    auto [it, fresh] = t->response->headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  return size * count;
}

// Receives the decoded body in pieces. For a file transfer the first piece decides where the whole
// body goes, so an error page or a redirect's text never lands in the file.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->touch();
  if (t->file) {
    if (!t->error_status) {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      t->error_status = status >= 300;  // redirects and errors are not the file's content
      // Runs before the first write, so the handler can still check the headers, seek or truncate.
      // The headers are complete by now because libcurl delivers them before the body.
      if (!*t->error_status && t->before_file_body && *t->before_file_body) {
        try {
          (*t->before_file_body)(status);
        } catch (...) {
          t->failure = std::current_exception();
          // Taking fewer bytes than offered makes libcurl stop with a write error; perform()
          // prefers the stored exception to that error.
          return 0;
        }
      }
    }
    if (!*t->error_status) {
      // A short write, for instance on a full disk, is returned as it is, and libcurl ends the
      // transfer because the count differs from what it offered.
      size_t written = std::fwrite(data, 1, n, t->file);
      t->file_written += static_cast<off_t>(written);
      // Start write-back of what came so far every few MiB, so that the
      // closing fsync waits for the last piece only.
      if (t->file_written - t->file_flushed >= (off_t{8} << 20) && std::fflush(t->file) == 0) {
        ::sync_file_range(::fileno(t->file), t->file_flushed, t->file_written - t->file_flushed,
                          SYNC_FILE_RANGE_WRITE);
        // sync_file_range only starts the writing and its result is not looked at; the fsync at
        // the end of a download is what reports a failure to store the data.
        t->file_flushed = t->file_written;
      }
      return written;
    }
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_upload_read(char* data, size_t size, size_t count, void* user) {
  return std::fread(data, 1, size * count, static_cast<FILE*>(user));
}

// libcurl calls this regularly, also while nothing moves, so activity is recognised by changed
// counters and not by the call itself. A non-zero result ends the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Counting sent bytes too keeps a long upload from running into the read limit while the server
  // is still silent.
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->touch();
  }
  // Reports only changed counts, and none once the body is known to be an error or redirect text,
  // since those bytes are not part of the file.
  if (t->progress && *t->progress && dlnow != t->reported && !t->error_status.value_or(false)) {
    t->reported = dlnow;
    try {
      (*t->progress)(static_cast<std::uint64_t>(dlnow),
                     dltotal > 0 ? std::optional<std::uint64_t>(dltotal) : std::nullopt);
    } catch (...) {
      t->failure = std::current_exception();
      return 1;
    }
  }
  if (t->upload_progress && ulnow != t->upload_reported) {
    t->upload_reported = ulnow;
    try {
      (*t->upload_progress)(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(t->upload_total));
    } catch (...) {
      t->failure = std::current_exception();
      return 1;
    }
  }
  return 0;
}

// True once the read limit has passed: the longest silence allowed after the
// request went out (the connection phase has a limit of its own).
bool read_timed_out(Transfer& t) {
  // A limit of zero or less turns the check off.
  if (t.timeouts.read <= 0) return false;
  auto now = Clock::now();
  if (!t.active) {
    // The pretransfer time is the microseconds from the start until libcurl was ready to send, and
    // 0 until then. If it is 120000, the silence is counted from 0.12 s after the start, so a slow
    // connect is not charged to the read limit.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return false;  // still connecting
    t.active = true;
    t.last_activity = t.started + std::chrono::microseconds(pretransfer);
  }
  return std::chrono::duration<double>(now - t.last_activity).count() > t.timeouts.read;
}

// Owns a header list for one hop. libcurl keeps the pointer without copying the lines, so the
// object must outlive the transfer that uses it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return true;
  return false;
}

}  // namespace

// ---- encoding ---------------------------------------------------------------

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string param_text(const json& value) { return cli::py_str(value); }

// Nulls are dropped and an array becomes one pair per non-null item: {"a": [1, null, 2], "b":
// null} gives a=1 and a=2. Anything but an object gives no parameters.
QueryParams encode_query(const json& filters) {
  QueryParams out;
  if (!filters.is_object()) return out;
  for (const auto& [name, value] : filters.items()) {
    if (value.is_array()) {
      for (const auto& item : value)
        if (!item.is_null()) out.emplace_back(name, param_text(item));
    } else if (!value.is_null()) {
      out.emplace_back(name, param_text(value));
    }
  }
  return out;
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9". Characters in `safe` pass unchanged; "/"
// becomes "%2F" unless it is listed there.
std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  // Spaces pass the first step untouched and turn into "+" afterwards. A literal plus is already
  // "%2B" by then, so "a b+c" gives "a+b%2Bc" and the two stay distinct.
  std::string out = percent_encode(text, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string encode_params(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += url_encode(name) + "=" + url_encode(value);
  }
  return out;
}

std::string append_query(const std::string& url, const QueryParams& params) {
  if (params.empty()) return url;
  auto hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  // The zero character means that no separator is needed, as the URL already ends in "?" or "&".
  char sep = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep) base += sep;
  return base + encode_params(params) + fragment;
}

// Matches parts of names, so "X-Auth-Token" and "api_key" count, and so does "monkey". Both the
// masking of URLs for messages and the dropping of headers on a redirect to another origin depend
// on this list.
bool is_sensitive_name(std::string_view name) {
  auto n = ascii_lower(name);
  for (const char* word : {"password", "passwd", "secret", "token", "otp", "key", "authorization"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

std::string mask_url(const std::string& url) {
  std::string out = url;
  // user:password@ in the authority
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    auto start = scheme + 3;
    auto end = out.find_first_of("/?#", start);
    auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at > start) {
      // The first colon after the scheme splits user and password; a user name without a password
      // is left readable.
      auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  auto hash = out.find('#', q);
  std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string masked;
  std::size_t pos = 0;
  // The end position is included so that an empty last part is still visited: "a=1&" keeps its
  // trailing "&".
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (eq != std::string::npos && is_sensitive_name(part.substr(0, eq)))
      part = part.substr(0, eq + 1) + "***";
    masked += (pos ? "&" : "") + part;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + masked + (hash == std::string::npos ? "" : out.substr(hash));
}

// ---- errors and responses ---------------------------------------------------

void raise_for_status(int status, const std::string& body) {
  switch (status) {
    case 400: throw BadRequest(body);
    case 401: throw Unauthorized(body);
    case 404: throw NotFound(body);
    case 409: throw Conflict(body);
    default:
      if (status >= 400) throw HttpError(status, body);
  }
}

std::optional<std::string> Response::header(std::string_view name) const {
  auto it = headers.find(ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string Response::media_type() const {
  auto value = header("content-type").value_or("");
  // Cuts parameters and folds case: "Application/JSON; charset=utf-8" gives "application/json". A
  // missing header gives an empty text.
  return ascii_lower(cli::trim(value.substr(0, value.find(';'))));
}

json Response::json_body() const {
  // Parsing with exceptions turned off returns a discarded value on bad input, which is reported
  // as InvalidValue with the masked URL in place of a parser error.
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded())
    throw InvalidValue(fmt::format("The answer of {} is not JSON", mask_url(url)));
  return parsed;
}

// ---- client -----------------------------------------------------------------

struct HttpClient::Handle {
  // Guards the handles and the error buffer. It is not recursive, and run(), prepare(), next_hop()
  // and perform() expect the caller to hold it.
  std::mutex mutex;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // drives the transfer so the read limit is exact
  std::array<char, CURL_ERROR_SIZE> error{};

  Handle() {
    share();
    curl = curl_easy_init();
    multi = curl_multi_init();
    if (!curl || !multi) throw std::runtime_error("Cannot initialise the HTTP client");
  }
  ~Handle() {
    // The easy handle goes first, which libcurl allows because run() has already taken it out of
    // the multi handle.
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
  }

  // Drives one transfer until it ends, a stop signal arrives or the read limit passes. The early
  // exits set rc themselves, and perform() turns the recorded reason into an exception.
  CURLcode run(Transfer& t) {
    curl_multi_add_handle(multi, curl);
    int running = 1;
    CURLcode rc = CURLE_OK;
    while (running) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (!running) break;
      if (t.stoppable && cli::stop_requested()) {
        t.failure = std::make_exception_ptr(Abort());
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (read_timed_out(t)) {
        t.timed_out = true;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // Sleeps until the socket has something to do, for at most 100 ms, so stop signals and the
      // read limit are noticed soon even on a silent connection.
      curl_multi_poll(multi, nullptr, 0, t.wait_ms(100), nullptr);
    }
    int left = 0;
    // In a multi transfer the result arrives as a message, not as the return value of
    // curl_multi_perform.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
    // Must happen on every way out of the loop, or the next hop could not add the handle again.
    curl_multi_remove_handle(multi, curl);
    return rc;
  }

  // Options common to every transfer; the handle keeps its connections.
  void prepare(Transfer& t, const std::string& url) {
    // The reset clears every option, so nothing leaks from the previous hop, such as an upload or
    // a custom method. Connections survive it.
    curl_easy_reset(curl);
    // perform() reads an empty buffer as "no details" and falls back to libcurl's general text for
    // the error code.
    error[0] = '\0';
    t.curl = curl;
    curl_easy_setopt(curl, CURLOPT_SHARE, share().handle);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Keeps libcurl to these two schemes; next_hop() checks redirect targets for them as well,
    // with a clearer message.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed by next_hop()
    // Not brotli: servers compress it slowly at their default quality.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zelvorn-cli");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, millis(t.timeouts.connect));
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  }

  // After a response: the URL to request next when it is a redirect, with
  // the method, body and headers adjusted for it; nullopt for a final answer.
  // A redirect to another origin is refused when `same_origin_only`, and
  // otherwise carries no credentials: sensitive headers are dropped, and a
  // request whose body would be sent again there is refused.
  std::optional<std::string> next_hop(int hop, const std::string& origin, bool same_origin_only, std::string& method,
                                      std::optional<std::string>& body, Headers& headers) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
    char* location = nullptr;
    // libcurl has already resolved the Location header against the current URL, so relative
    // targets arrive here as absolute ones.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!location || !*location) return std::nullopt;
    std::string next = location;
    if (hop >= kMaxRedirects) throw TransportError(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    std::string scheme = ascii_lower(next.substr(0, next.find("://")));
    if (scheme != "http" && scheme != "https") throw TransportError("Refused a redirect to " + mask_url(next));
    // A POST answered with 302 goes on as a GET without a body, as does a PUT answered with 303; a
    // PUT answered with 302, or any method with 307 or 308, is repeated unchanged. HEAD stays
    // HEAD.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
    }
    // Compared with the origin of the first URL, not of the previous hop. This comes after the
    // body may have been dropped, so a POST turned into a GET may still cross origins. Headers
    // erased here stay gone even if a later hop returns.
    if (origin_of(next) != origin) {
      if (same_origin_only) throw TransportError("Refused a redirect to another origin: " + mask_url(next));
      if (body) throw TransportError("Refused to send the request body to another origin: " + mask_url(next));
      std::erase_if(headers, [](const auto& h) { return is_sensitive_name(h.first) || ascii_lower(h.first) == "cookie"; });
    }
    spdlog::debug("HTTP redirect {} -> {}", status, mask_url(next));
    return next;
  }

  // Runs the transfer; TransportError when it did not complete.
  void perform(Transfer& t, const std::string& method, const std::string& url) {
    CURLcode rc = run(t);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t.response->status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    t.response->url = effective ? effective : url;
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t.started).count();
    // A stored exception comes before libcurl's code, which would only say that a callback ended
    // the transfer.
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc == CURLE_OK) {
      spdlog::debug("HTTP {} {} -> {} ({:.0f} ms)", method, mask_url(url), status, ms);
      return;
    }
    std::string description =
        t.timed_out ? fmt::format("Read timed out. (read timeout={})", t.timeouts.read)
                    : (error[0] ? std::string(error.data()) : curl_easy_strerror(rc));
    spdlog::debug("HTTP {} {} failed after {:.0f} ms: {}", method, mask_url(url), ms, description);
    // Once a status line has arrived, the exception carries the status and the body text received
    // so far.
    if (status > 0) throw TransportError(description, static_cast<int>(status), t.response->body);
    throw TransportError(description);
  }
};

HttpClient::HttpClient(Timeouts timeouts)
    : timeouts_(timeouts), handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

Response HttpClient::request(const Request& req) {
  std::string url = append_query(req.url, req.params);
  Headers headers = req.headers;
  std::optional<std::string> body;
  // The first of data, json and body that is set wins. The content type is added only when the
  // caller gave none.
  if (req.data) {
    body = encode_params(*req.data);
    if (!has_header(headers, "Content-Type"))
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (req.json) {
    body = req.json->dump();
    if (!has_header(headers, "Content-Type"))
      headers.emplace_back("Content-Type", "application/json");
  } else if (req.body) {
    body = *req.body;
  }
  // An empty body makes libcurl send a length of 0, which servers may require for these methods.
  if (!body && !req.body_file && (req.method == "POST" || req.method == "PUT")) body = "";

  std::unique_ptr<FILE, int (*)(FILE*)> upload(nullptr, &std::fclose);
  curl_off_t upload_size = 0;
  if (req.body_file) {
    std::error_code ec;
    // Size and file are taken before anything is sent, so a missing file fails without network
    // traffic.
    auto size = std::filesystem::file_size(*req.body_file, ec);
    upload.reset(ec ? nullptr : std::fopen(req.body_file->c_str(), "rb"));
    if (!upload) throw FileNotFound(fmt::format("File {} not found", *req.body_file));
    upload_size = static_cast<curl_off_t>(size);
  }

  std::lock_guard lock(handle_->mutex);
  Response response;
  const std::string origin = origin_of(url);
  std::string method = req.method;
  for (int hop = 0;; ++hop) {
    // Response and Transfer start afresh per hop, so the caller sees only the final answer and
    // each hop gets its own read limit.
    response = Response{};
    Transfer t;
    t.response = &response;
    t.timeouts = req.timeouts.value_or(timeouts_);
    CURL* curl = handle_->curl;
    handle_->prepare(t, url);

    HeaderList list;
    for (const auto& [name, value] : headers) list.add(name + ": " + value);
    // A header with nothing after the colon tells libcurl to leave it out; otherwise it would
    // label the body as form data by itself.
    if (body && !has_header(headers, "Content-Type")) list.add("Content-Type:");
    // Suppresses "Expect: 100-continue", with which libcurl would pause before sending larger
    // bodies.
    list.add("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);

    if (upload) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      // An upload is a PUT by default in libcurl, so only other methods have to be named.
      if (method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_upload_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, upload.get());
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, upload_size);
      if (req.upload_progress) {
        t.upload_progress = &req.upload_progress;
        t.upload_total = upload_size;
      }
    } else if (method == "GET" && !body) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") curl_easy_setopt(curl, CURLOPT_POST, 1L);
      else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body) {
        // libcurl does not copy this data. `body` must stay unchanged until perform() returns;
        // next_hop() resets it only after that.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
    }
    handle_->perform(t, method, url);
    auto next = handle_->next_hop(hop, origin, same_origin_redirects_, method, body, headers);
    if (!next) break;
    if (upload) {
      // A file body goes again from its start, within the origin only, and
      // not at all once the redirect turned the request into a GET.
      if (method == "GET" || method == "HEAD") {
        upload.reset();
      } else if (origin_of(*next) != origin) {
        // next_hop() sees only bodies held in memory, so a file body needs its own origin check
        // here.
        throw TransportError("Refused to send the request body to another origin: " + mask_url(*next));
      } else {
        std::rewind(upload.get());
      }
    }
    url = *next;
  }
  if (req.raise_for_status) raise_for_status(response.status, response.body);
  return response;
}

Response HttpClient::get(const std::string& url, QueryParams params, Headers headers) {
  return request({.method = "GET", .url = url, .params = std::move(params), .headers = std::move(headers)});
}

// Without a body, request() still sends an empty one and no JSON content type; the same holds for
// put().
Response HttpClient::post(const std::string& url, std::optional<json> body, Headers headers) {
  return request({.method = "POST", .url = url, .headers = std::move(headers), .json = std::move(body)});
}

Response HttpClient::put(const std::string& url, std::optional<json> body, Headers headers) {
  return request({.method = "PUT", .url = url, .headers = std::move(headers), .json = std::move(body)});
}

Response HttpClient::del(const std::string& url, Headers headers) {
  return request({.method = "DELETE", .url = url, .headers = std::move(headers)});
}

// Leaves locking and the judgement of the status to its callers: both download methods take the
// handle's mutex first. An error body ends up in `response`, not in `file`.
void HttpClient::stream_get(const std::string& url, Response& response, FILE* file, const ProgressCallback* progress,
                            const std::function<void(long)>* before_body, Headers headers,
                            std::optional<Timeouts> timeouts, bool identity) {
  const std::string origin = origin_of(url);
  std::string hop_url = url;
  std::string method = "GET";
  std::optional<std::string> no_body;
  for (int hop = 0;; ++hop) {
    response = Response{};
    Transfer t;
    t.response = &response;
    t.timeouts = timeouts.value_or(timeouts_);
    t.file = file;
    t.progress = progress;
    t.before_file_body = before_body;
    handle_->prepare(t, hop_url);
    HeaderList list;
    for (const auto& [name, value] : headers) list.add(name + ": " + value);
    curl_easy_setopt(handle_->curl, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(handle_->curl, CURLOPT_HTTPGET, 1L);
    // Large reads: a file body costs far fewer system calls than with the
    // 16 KiB default.
    curl_easy_setopt(handle_->curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    // Withdraws the offer of compressed answers made by prepare(), so that byte offsets and
    // lengths refer to the file itself.
    if (identity) curl_easy_setopt(handle_->curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    handle_->perform(t, "GET", hop_url);
    auto next = handle_->next_hop(hop, origin, same_origin_redirects_, method, no_body, headers);
    if (!next) break;
    hop_url = *next;
  }
}

void HttpClient::download(const std::string& url, const std::string& path,
                          const ProgressCallback& progress, Headers headers,
                          std::optional<Timeouts> timeouts) {
  fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // A fresh name beside the target, so a failed download leaves nothing.
  fs::path partial;
  int fd = -1;
  // O_EXCL makes open fail when the name is taken, and only that case is retried with another
  // suffix. Six random bytes give twelve hex digits.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    std::string suffix;
    for (unsigned char c : random_bytes(6)) suffix += fmt::format("{:02x}", c);
    partial = target;
    partial += "." + suffix + ".part";
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    throw ZelvornException(fmt::format("Cannot write {}: {}", partial.string(), std::strerror(errno)));
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    ::close(fd);
    fs::remove(partial);
    throw ZelvornException(fmt::format("Cannot write {}: {}", partial.string(), std::strerror(errno)));
  }

  bool done = false;
  try {
    std::lock_guard lock(handle_->mutex);
    Response response;
    stream_get(url, response, file, &progress, nullptr, headers, timeouts, false);
    raise_for_status(response.status, response.body);
    // Catches answers such as a 304 or a redirect without a target, which raise_for_status() lets
    // pass but whose body was not written to the file.
    if (response.status >= 300) throw HttpError(static_cast<int>(response.status), response.body);
    // Data is flushed and synced before the rename, so the target name never stands for contents
    // that were not yet stored. Being in the same directory, the rename replaces an old target in
    // one step.
    if (std::fflush(file) != 0 || ::fsync(fd) != 0)
      throw ZelvornException(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
    std::fclose(file);
    // Tells the handler below that the file is closed already, should the rename fail.
    file = nullptr;
    fs::rename(partial, target);
    done = true;
  } catch (...) {
    if (file) std::fclose(file);
    if (!done) fs::remove(partial);
    throw;
  }
}

// Fetches into `part` and keeps what has arrived when the transfer breaks off, so a later call
// with the same validator can continue from there.
PartDownload HttpClient::download_part(const std::string& url, const std::string& part, const std::string& validator,
                                       const std::function<void(const Response&)>& on_answer,
                                       const ProgressCallback& progress, std::optional<Timeouts> timeouts) {
  PartDownload result;
  std::error_code ec;
  const auto kept = fs::file_size(part, ec);
  const bool resume = !ec && kept > 0 && !validator.empty();
  // Opened without truncation, since the kept bytes may be discarded only once the answer shows
  // that they are of no use.
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw ZelvornException(fmt::format("Cannot write {}: {}", part, std::strerror(errno)));
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "r+b"), &std::fclose);
  if (!file) {
    ::close(fd);
    throw ZelvornException(fmt::format("Cannot write {}: {}", part, std::strerror(errno)));
  }
  Headers headers;
  if (resume) {
    // With 300 bytes kept this asks for "bytes=300-". If-Range makes the server send the rest only
    // while the validator still matches, and the whole file otherwise.
    headers.emplace_back("Range", fmt::format("bytes={}-", kept));
    headers.emplace_back("If-Range", validator);
  }
  std::lock_guard lock(handle_->mutex);
  Response response;
  const std::function<void(long)> before_body = [&](long status) {
    if (status == 206) {
      // Only the rest of the very bytes we hold may be appended.
      const auto range = response.header("content-range").value_or("");
      unsigned long long first = 0, last = 0, total = 0;
      // With 300 bytes kept, "bytes 300-999/1000" passes and sets offset 300 and total 1000.
      // Another start, an unknown total ("*") or a 206 that was not asked for ends the transfer
      // before anything is written.
      if (!resume || std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 || first != kept)
        throw TransportError(fmt::format("The server answered a resumed download of {} with the range '{}'",
                                         mask_url(url), range));
      result.offset = kept;
      result.total = total;
      if (::fseeko(file.get(), static_cast<off_t>(kept), SEEK_SET) != 0)
        throw ZelvornException(fmt::format("Cannot write {}: {}", part, std::strerror(errno)));
    } else {
      // The whole file: the server cannot resume, or it changed since.
      result.restarted = kept > 0;
      if (::ftruncate(fd, 0) != 0 || ::fseeko(file.get(), 0, SEEK_SET) != 0)
        throw ZelvornException(fmt::format("Cannot write {}: {}", part, std::strerror(errno)));
      if (auto length = response.header("content-length")) {
        try {
          // A length that cannot be parsed leaves the total as it was; it does not fail the
          // download.
          result.total = std::stoull(*length);
        } catch (const std::exception&) {
        }
      }
    }
    if (on_answer) on_answer(response);
  };
  // libcurl counts only this transfer. With an offset of 300, 50 of 700 bytes are reported as 350
  // of 1000.
  const ProgressCallback shifted = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    if (progress) progress(result.offset + done, total ? std::optional<std::uint64_t>(result.offset + *total) : std::nullopt);
  };
  try {
    // A range of encoded bytes would not continue the file we hold.
    stream_get(url, response, file.get(), &shifted, &before_body, headers, timeouts, true);
  } catch (const TransportError&) {
    // Hands buffered bytes to the file so that they count as kept when the download is resumed.
    std::fflush(file.get());
    throw;
  }
  if (response.status == 416) {
    // The part is no prefix of what the server holds now: start again.
    file.reset();
    fs::remove(part, ec);
    return download_part(url, part, "", on_answer, progress, timeouts);
  }
  raise_for_status(response.status, response.body);
  if (response.status >= 300) throw HttpError(static_cast<int>(response.status), response.body);
  if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0)
    throw ZelvornException(fmt::format("Cannot write {}: {}", part, std::strerror(errno)));
  // The write position is the full size, kept bytes included: 300 kept and 700 received give 1000.
  result.size = static_cast<std::uint64_t>(::ftello(file.get()));
  return result;
}

}  // namespace zelvorn::api
