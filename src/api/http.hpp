// The HTTP transport of the platform API client: libcurl underneath, one
// connection pool per process (kept alive across the calls of a run),
// per-call connect and read time-outs, typed errors by status and streamed
// downloads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/errors.hpp"

namespace zelvorn::api {

using json = nlohmann::ordered_json;
// Query parameters and form fields, in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr double CONNECT_TIMEOUT = 5;
inline constexpr double READ_TIMEOUT = 5;
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Points SSL_CERT_FILE at the system CA bundle when the variable is unset, so
// that this process and its children verify TLS servers against it.
void init_ssl_cert_file();

struct Timeouts {
  double connect = CONNECT_TIMEOUT;
  double read = READ_TIMEOUT;  // longest silence while waiting for data
};

struct Response {
  int status = 0;
  std::string url;  // the URL that answered (after redirects)
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(std::string_view name) const;
  // The media type of Content-Type, lower case, without parameters.
  std::string media_type() const;
  // The body decoded as JSON; InvalidValue when it is not JSON.
  json json_body() const;
};

// (bytes received so far, total size when the server announced it); for an
// upload, (bytes sent so far, size of the file).
using ProgressCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

struct Request {
  std::string method = "GET";
  std::string url = {};
  QueryParams params = {};  // added to the URL's query
  Headers headers = {};
  std::optional<QueryParams> data = {};                    // form body, URL-encoded
  std::optional<nlohmann::ordered_json> json = {};    // JSON body
  std::optional<std::string> body = {};  // raw body; its Content-Type comes from `headers`
  // Streams this file as the body of a PUT (uploads of any size).
  std::optional<std::string> body_file = {};
  ProgressCallback upload_progress = {};  // bytes of `body_file` sent
  std::optional<Timeouts> timeouts = {};
  bool raise_for_status = true;  // typed error for a status of 400 or above
};

// How a download_part() went.
struct PartDownload {
  std::uint64_t offset = 0;             // bytes kept from the earlier attempt
  bool restarted = false;               // an earlier part was dropped for the whole file
  std::optional<std::uint64_t> total;   // the whole file's size, when announced
  std::uint64_t size = 0;               // the part's size at the end
};

class HttpClient {
 public:
  explicit HttpClient(Timeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Timeouts& timeouts() const { return timeouts_; }

  // Redirects are followed (up to 30) within the origin (scheme, host and
  // port) of the URL asked for. To another origin they are followed without
  // the sensitive headers (authorization, one-time code, cookies, tokens)
  // and never with a request body; with `same_origin_only` they are refused
  // (TransportError).
  void set_same_origin_redirects(bool same_origin_only) { same_origin_redirects_ = same_origin_only; }

  // Sends one request. Calls from several threads are serialised.
  // Throws TransportError below HTTP and, with `raise_for_status`, the typed
  // HttpError of the status.
  Response request(const Request& request);

  Response get(const std::string& url, QueryParams params = {}, Headers headers = {});
  Response post(const std::string& url, std::optional<json> body = {}, Headers headers = {});
  Response put(const std::string& url, std::optional<json> body = {}, Headers headers = {});
  Response del(const std::string& url, Headers headers = {});

  // Streams the body of a GET into `path` (written under a temporary name
  // beside it and renamed when complete). A status of 400 or above raises its
  // typed error and leaves no file behind.
  void download(const std::string& url, const std::string& path,
                const ProgressCallback& progress = {}, Headers headers = {},
                std::optional<Timeouts> timeouts = {});

  // One attempt at a download that may continue an earlier one: `part`
  // holds the bytes received so far, `validator` the ETag or Last-Modified
  // of the answer they came from. With both, only the rest is asked for
  // (Range, guarded by If-Range); an answer with the whole file (the server
  // cannot resume, or the file changed) replaces the part. `on_answer` sees
  // the answer's headers before its first byte is written, so that the
  // caller can keep its validator. A failed transfer leaves the part with
  // what came (TransportError); the part is never renamed here.
  PartDownload download_part(const std::string& url, const std::string& part, const std::string& validator,
                             const std::function<void(const Response&)>& on_answer = {},
                             const ProgressCallback& progress = {}, std::optional<Timeouts> timeouts = {});

 private:
  // A GET whose body streams into `file` (unless its status is an error),
  // following redirects; the caller holds the handle's lock. With
  // `identity` the body is asked for unencoded.
  void stream_get(const std::string& url, Response& response, FILE* file, const ProgressCallback* progress,
                  const std::function<void(long)>* before_body, Headers headers, std::optional<Timeouts> timeouts,
                  bool identity);

  struct Handle;
  Timeouts timeouts_;
  bool same_origin_redirects_ = false;
  std::unique_ptr<Handle> handle_;
};

// Throws the typed error of a status of 400 or above; returns otherwise.
void raise_for_status(int status, const std::string& body);

// Text of a typed value as a query parameter or form field: a text
// unchanged, an integer in decimal, a boolean "True"/"False", a real number in
// its shortest round-trip form with at least one decimal ("600.0"), lists and
// mappings in literal form.
std::string param_text(const json& value);
// Query parameters from typed values: a list gives one parameter per item
// under the same name; null values (and null items) are left out.
QueryParams encode_query(const json& filters);

// ASCII lower case (header names, error codes, field names).
std::string ascii_lower(std::string_view text);

// Percent-encoding: letters, digits, "-._~" and the characters of `safe`
// stay, every other byte becomes "%XX".
std::string percent_encode(std::string_view text, std::string_view safe = "");
// Percent-encoding of one query or form component ("+" for a blank).
std::string url_encode(std::string_view text);
// "a=1&b=2".
std::string encode_params(const QueryParams& params);
// The URL with the parameters added to its query ("?" or "&").
std::string append_query(const std::string& url, const QueryParams& params);

// True for names of fields that hold secrets (password, token, secret,
// one-time code, key): their values never reach a log line or a message.
bool is_sensitive_name(std::string_view name);
// The URL with user-info passwords and sensitive query values replaced by
// "***", for log lines.
std::string mask_url(const std::string& url);

}  // namespace zelvorn::api
