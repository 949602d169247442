/*
 * Client for REST collections: it builds collection, resource and action URLs and sends JSON calls
 * to them. The public operations go through request(), which adds the authentication headers and
 * repeats a call once after a 401. request() hands each attempt to send(), which passes it on
 * plainly or, when an encryptor is set, encrypts the body and decrypts the answer. Errors surface
 * as exceptions, so the operations parse a body only after a successful call.
 */
#include "api/client.hpp"

#include <cctype>

#include "api/crypto.hpp"

namespace zelvorn::api {

namespace {

// Sets `name` to `value`, replacing an earlier header of that name.
void set_header(Headers& headers, const std::string& name, const std::string& value) {
  // Header names compare without regard to case, so "content-type" from a caller gives way to
  // "Content-Type" instead of being sent beside it.
  std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == ascii_lower(name); });
  headers.emplace_back(name, value);
}

}  // namespace

std::string encode_path_segment(const std::string& text) {
  // "." and ".." would climb when resolved; a dot is only escaped there.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return percent_encode(text, "!$&'()*+,;=:@");
}

std::string collection_url(const std::string& base_url, const std::string& collection) {
  bool slash = (!base_url.empty() && base_url.back() == '/') ||
               (!collection.empty() && collection.front() == '/');
  return base_url + (slash ? "" : "/") + collection;
}

std::string resource_url(const std::string& collection_url, const std::string& reference) {
  std::string base = collection_url.substr(0, collection_url.find_first_of("?#"));
  auto scheme = base.find("://");
  auto path_start = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string segment = encode_path_segment(reference);
  if (path_start == std::string::npos) return base + "/" + segment;
  return base.substr(0, base.rfind('/') + 1) + segment;
}

// A null http gets a client of its own. Without an authenticator calls carry no added credentials,
// and without an encryptor they go out plain.
CollectionBaseClient::CollectionBaseClient(std::string base_url, std::shared_ptr<HttpClient> http,
                                           std::shared_ptr<AbstractAuthenticator> authenticator,
                                           std::optional<Encryptor> encryptor)
    : base_url_(std::move(base_url)),
      http_(http ? std::move(http) : std::make_shared<HttpClient>()),
      authenticator_(std::move(authenticator)),
      encryptor_(std::move(encryptor)) {}

std::string CollectionBaseClient::collection_url(const std::string& collection) const {
  // The api:: qualifier is needed: the member of the same name hides the free function.
  return api::collection_url(base_url_, collection);
}

std::string CollectionBaseClient::resource_url(const std::string& collection,
                                               const std::string& uuid) const {
  return api::resource_url(collection_url(collection), uuid);
}

std::string CollectionBaseClient::action_url(const std::string& collection,
                                             const std::string& action, const std::string& uuid,
                                             bool invoke) const {
  auto url = resource_url(collection, uuid) + "/" + ACTIONS_KEY + "/" + action;
  return invoke ? url + "/" + INVOKE_KEY : url;
}

json CollectionBaseClient::get(const std::string& collection, const std::string& uuid) {
  return request("GET", resource_url(collection, uuid)).json_body();
}

json CollectionBaseClient::filter(const std::string& collection, const json& filters) {
  return request("GET", collection_url(collection), {.params = encode_query(filters)}).json_body();
}

json CollectionBaseClient::create(const std::string& collection, const json& body) {
  return request("POST", collection_url(collection), {.json = body}).json_body();
}

json CollectionBaseClient::update(const std::string& collection, const std::string& uuid,
                                  const json& fields) {
  return request("PUT", resource_url(collection, uuid), {.json = fields}).json_body();
}

void CollectionBaseClient::delete_(const std::string& collection, const std::string& uuid) {
  // The answer's body is not parsed, so an empty one is fine.
  request("DELETE", resource_url(collection, uuid));
}

// Strips all trailing slashes, since the callers append a path that starts with one.
static std::string trimmed_base(const std::string& base_url) {
  auto end = base_url.find_last_not_of('/');
  return end == std::string::npos ? "" : base_url.substr(0, end + 1);
}

json CollectionBaseClient::me(const std::string& client) {
  return request("GET", trimmed_base(base_url_) + "/v1/iam/clients/" + client + "/actions/me")
      .json_body();
}

json CollectionBaseClient::introspect(const std::string& client) {
  return request("GET",
                 trimmed_base(base_url_) + "/v1/iam/clients/" + client + "/actions/introspect")
      .json_body();
}

// Returns nullopt when the body is not JSON, an empty body included. A literal null is valid JSON
// and comes back as a null value, so the two stay distinct.
std::optional<json> CollectionBaseClient::do_action(const std::string& collection,
                                                    const std::string& action,
                                                    const std::string& uuid, bool invoke,
                                                    const json& arguments) {
  auto url = action_url(collection, action, uuid, invoke);
  // Invoking posts a JSON object, {} when there are no arguments; otherwise the arguments travel
  // in the query of a GET.
  Response response =
      invoke ? request("POST", url, {.json = arguments.is_null() ? json::object() : arguments})
             : request("GET", url, {.params = encode_query(arguments)});
  auto parsed = json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// options is taken by value because its headers are changed here and the same copy serves the
// second attempt.
Response CollectionBaseClient::request(const std::string& method, const std::string& url,
                                       CallOptions options) {
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    throw InvalidValue(fmt::format("Method {} is not supported", method));
  if (authenticator_)
    for (const auto& [name, value] : authenticator_->get_auth_header())
      set_header(options.headers, name, value);
  try {
    return send(method, url, options);
  } catch (const Unauthorized&) {
    if (!authenticator_) throw;
  }
  // The token was refused (expired or revoked): authenticate again and send
  // the same call once more; a second 401 surfaces.
  authenticator_->authenticate();
  // The new token replaces the refused one in the copied headers. The explicit authenticate() is
  // needed first, as get_auth_header() may simply return a token it already holds.
  for (const auto& [name, value] : authenticator_->get_auth_header())
    set_header(options.headers, name, value);
  return send(method, url, options);
}

Response CollectionBaseClient::send(const std::string& method, const std::string& url,
                                    const CallOptions& options) {
  Request req{.method = method, .url = url, .params = options.params, .headers = options.headers};
  if (!encryptor_) {
    req.data = options.data;
    req.json = options.json;
    return http_->request(req);
  }

  if (options.data && options.json) throw InvalidValue("data and json are mutually exclusive");
  // Made anew for each send, so a repeat after a 401 does not reuse a nonce under the same key,
  // which ChaCha20-Poly1305 forbids.
  auto [nonce, nonce_b64] = generate_nonce_base64();
  if (options.json || options.data) {
    // Form fields are sent as a JSON object of strings here. A repeated name keeps its last value:
    // a=1 and a=2 become {"a":"2"}.
    json plain = options.json ? *options.json : json::object();
    if (options.data)
      for (const auto& [name, value] : *options.data) plain[name] = value;
    req.body = encrypt_chacha20_poly1305(encryptor_->key, plain.dump(), nonce);
  }
  // Set even when there is no body, so a GET also carries the node and the nonce.
  set_header(req.headers, "Content-Type", ENCRYPTED_JSON_CONTENT_TYPE);
  set_header(req.headers, NODE_UUID_HEADER, encryptor_->node_uuid);
  set_header(req.headers, NONCE_HEADER, nonce_b64);
  // Raising is put off until the answer is decrypted, so that the error is built from readable
  // text.
  req.raise_for_status = false;
  Response response = http_->request(req);

  if (response.media_type() == ENCRYPTED_JSON_CONTENT_TYPE) {
    auto answer_nonce = base64_decode(response.header(NONCE_HEADER).value_or(""));
    response.body = decrypt_chacha20_poly1305(encryptor_->key, answer_nonce, response.body);
    // Relabelled to match the body, which is now plain text.
    response.headers["content-type"] = "application/json";
  } else if (response.status < 400) {
    // An unencrypted success is refused, while an unencrypted error goes on to raise_for_status:
    // 200 with text/html throws here, 502 with text/html does not.
    throw InvalidValue(fmt::format("Not suitable content type {} for encrypted response",
                                   response.header("content-type").value_or("None")));
  }
  raise_for_status(response.status, response.body);
  return response;
}

}  // namespace zelvorn::api
