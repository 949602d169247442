/*
 * Reads a repository of elements over HTTP: versions from directory listings, inventories as JSON,
 * manifests and artifacts as YAML. join_url turns names and versions into URLs, and fetch makes
 * the request and applies the address and size limits. resolve links the steps for one element:
 * reach the repository, settle the version, read its inventory, then read the manifest the
 * inventory names. Failures are typically rethrown as ManifestNotFound with the URL and the cause.
 * The methods share the base URL, the options and one HTTP client, and keep no answers between
 * calls.
 */
#include "element/http_repository.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "api/http.hpp"
#include "element/version.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/yaml.hpp"
#include "jsonschema/load.hpp"
#include "jsonschema/uri.hpp"
#include "element/driver.hpp"

namespace zelvorn::repo {

namespace fs = std::filesystem;

namespace {

// Longest piece of a page quoted in a message.
constexpr std::size_t kQuotedListing = 500;

// Path text percent-encoded, keeping the characters a path may hold as they
// are (unreserved, sub-delimiters, "@" and "/").
std::string encode_path_text(std::string_view text) { return api::percent_encode(text, "!$&'()*+,;=@/"); }

// Both "a/b" and "a/b//" become "a/b/", and empty text becomes "/".
std::string with_one_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/";
}

// A listing link as a name: without one trailing "/", percent-decoded.
std::string link_name(std::string link) {
  // The slash is removed before decoding, so an encoded one at the end survives: "a%2F/" gives
  // "a/".
  if (!link.empty() && link.back() == '/') link.pop_back();
  return jsonschema::percent_decode(link);
}

// "manifests/app.yaml" gives "app.yaml"; a path ending in a slash gives an empty name.
std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its last extension, leading dots not counting as one
// ("app.yaml" -> "app", ".yaml" -> ".yaml").
std::string stem_of(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos) return file_name;
  // The first character other than a dot must stand before the last dot. In "app.yaml" that is 0
  // against 3, so the name is cut; in ".yaml" it is 1 against 0, so the name stays whole.
  if (file_name.find_first_not_of('.') >= dot) return file_name;
  return file_name.substr(0, dot);
}

std::string quote_listing(const std::string& html) {
  if (html.size() <= kQuotedListing) return html;
  // html[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back, so no character is split: one filling bytes 499 to 501 moves the cut to 499. The size
  // appended is that of the full page.
  std::size_t cut = kQuotedListing;
  while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
  return html.substr(0, cut) + fmt::format("… ({} bytes)", html.size());
}

// Other statuses give an empty string, which failure_text omits together with its space.
const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The text of a failure of one fetch of `url`: an HTTP error status as
// "404 Client Error: Not Found for url: <url>" (never the body, which a
// server may fill with anything), everything else as its own message.
std::string failure_text(const std::exception& e, const std::string& url) {
  // The dynamic type picks the wording, so catch blocks must pass the exception by reference; a
  // sliced copy would lose the status.
  if (const auto* http = dynamic_cast<const HttpError*>(&e)) {
    int status = http->status();
    std::string reason = reason_phrase(status);
    return fmt::format("{} {} Error: {}for url: {}", status, status >= 500 ? "Server" : "Client",
                       reason.empty() ? "" : reason + " ", url);
  }
  return e.what();
}

// A file name for one download, removed when the object goes away.
class TempTarget {
 public:
  // mkstemp creates the file along with the name, so two downloads cannot be given the same one.
  // The descriptor is closed at once because the download writes by path.
  TempTarget() {
    std::string pattern = (fs::temp_directory_path() / "zelvorn-http-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw ZelvornException("Cannot create a temporary file in " + fs::temp_directory_path().string());
    ::close(fd);
    path_ = pattern;
  }
  ~TempTarget() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// ---- URL and listing helpers ---------------------------------------------------

std::string join_url(std::string_view base, const std::vector<std::string>& parts) {
  // Each part is resolved as a relative reference, which would replace the last segment of a base
  // without a trailing slash; with_one_slash makes it append. Base "r" with "app" and "1.0.0"
  // gives "r/app/1.0.0". Encoding stops a "?" or "#" in a name from starting a query or fragment.
  // A part such as ".." can still lead out of the base, which is for fetch to refuse.
  std::string url(base);
  for (const auto& part : parts) url = jsonschema::resolve_uri(with_one_slash(url), encode_path_text(part));
  return url;
}

bool url_within(std::string_view url, std::string_view base) {
  // Including the slash keeps siblings out: for base "r/lib", "r/lib/x" is inside and "r/library"
  // is not. The base without its slash passes as well. The comparison is plain text, so case and
  // encoding matter.
  std::string root = with_one_slash(base);
  std::string_view bare(root.data(), root.size() - 1);
  return url == bare || url.substr(0, root.size()) == root;
}

// Collects quoted href values in page order, duplicates included and still encoded: href="1.0.0/"
// yields "1.0.0/". Unquoted and empty values are skipped.
std::vector<std::string> listing_links(std::string_view html) {
  std::vector<std::string> links;
  const std::size_t n = html.size();
  std::size_t pos = 0;
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (pos + 5 < n) {
    // Next "href=" in any letter case.
    std::size_t at = std::string_view::npos;
    for (std::size_t i = pos; i + 5 <= n; ++i) {
      if ((html[i] | 0x20) == 'h' && (html[i + 1] | 0x20) == 'r' && (html[i + 2] | 0x20) == 'e' &&
          (html[i + 3] | 0x20) == 'f' && html[i + 4] == '=') {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) break;
    std::size_t open = at + 5;
    if (open >= n || !is_quote(html[open])) {
      pos = at + 1;
      continue;
    }
    std::size_t end = open + 1;
    while (end < n && !is_quote(html[end])) ++end;
    if (end >= n) break;  // no closing quote: no later attribute can close either
    if (end == open + 1) {
      pos = at + 1;
      continue;
    }
    links.emplace_back(html.substr(open + 1, end - open - 1));
    pos = end + 1;
  }
  return links;
}

// Keeps well-formed UTF-8 sequences and drops other bytes without putting a replacement character
// in their place.
std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    // The narrowed ranges reject what a plain continuation test would accept: overlong forms after
    // E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {  // never a lead byte
      ++i;
      continue;
    }
    // Take the well-formed prefix; an incomplete sequence is dropped whole.
    std::size_t good = 1;
    while (good < len && i + good < n) {
      auto next = static_cast<unsigned char>(bytes[i + good]);
      unsigned char min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
      if (next < min || next > max) break;
      ++good;
    }
    if (good == len) out.append(bytes.substr(i, len));
    // Skips just the bytes that matched, so the byte that broke the sequence is examined again as
    // a possible start: E2 82 41 loses two bytes and keeps "A". good is at least 1, so the loop
    // always advances.
    i += good;
  }
  return out;
}

// ---- the reader ----------------------------------------------------------------

Repository::Repository(std::string base_url, RepositoryOptions options)
    : base_url_(std::move(base_url)),
      options_(options),
      http_(std::make_unique<api::HttpClient>(api::Timeouts{options.timeout, options.timeout})) {
  // The check in fetch sees only the URL it is given, so redirects need this separate limit.
  http_->set_same_origin_redirects(true);  // a redirect must not lead out of the repository's server
}

// Defined here, where HttpClient is a complete type, which deleting it requires.
Repository::~Repository() = default;

std::string Repository::element_url(const std::string& name) const { return join_url(base_url_, {name}); }

std::string Repository::get_inventory_url(const std::string& element_url, const std::string& version) const {
  return join_url(element_url, {version, "inventory.json"});
}

// file_name is expected to be a bare name, as get_manifest_path_from_inventory returns it; the
// directory is fixed here.
std::string Repository::get_manifest_url(const std::string& element_url, const std::string& version,
                                         const std::string& file_name) const {
  return join_url(element_url, {version, "manifests/", file_name});
}

std::string Repository::get_artifact_url(const std::string& element_url, const std::string& version,
                                         const std::string& file_name) const {
  return join_url(element_url, {version, "artifacts/", file_name});
}

std::string Repository::repository_inventory_url() const { return join_url(base_url_, {"inventory.json"}); }

// A URL outside the base is refused before any request is made. Errors from the client are not
// reworded here; that is left to the callers, which know what was being read.
std::string Repository::fetch(const std::string& url) {
  if (!url_within(url, base_url_))
    throw ManifestNotFound(fmt::format("{} is outside the repository {}", url, base_url_));
  // Streamed into a file so that the size limit holds while reading.
  TempTarget target;
  const std::size_t limit = options_.max_document_size;
  auto too_large = [&] {
    return ZelvornException(fmt::format("The answer of {} is larger than {} bytes", url, limit));
  };
  http_->download(
      url, target.path(),
      [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        // An announced total can stop the transfer early, while the received count covers answers
        // that announce none. A body of exactly the limit passes.
        if (received > limit || (total && *total > limit)) throw too_large();
      },
      {{"User-Agent", HTTP_REPO_USER_AGENT}});
  std::error_code ec;
  auto size = fs::file_size(target.path(), ec);
  // Checking the finished file as well means the limit does not depend on how often the progress
  // callback ran.
  if (!ec && size > limit) throw too_large();
  return cli::try_read_file(target.path()).value_or("");
}

std::string Repository::element_html(const std::string& element_url) {
  return drop_invalid_utf8(fetch(with_one_slash(element_url)));
}

std::vector<std::string> Repository::get_versions(const std::string& name,
                                                  const std::optional<std::string>& listing,
                                                  bool skip_latest, bool stable) {
  // The listing is requested with one trailing "/": that is the URL named.
  const std::string url = with_one_slash(element_url(name));
  std::string html;
  if (listing) {
    html = *listing;
  } else {
    try {
      html = element_html(url);
    } catch (const std::exception& e) {
      throw ManifestNotFound(fmt::format("Element not found at {}: {}", url, failure_text(e, url)));
    }
  }
  auto links = listing_links(html);
  if (links.empty())
    throw ManifestNotFound(fmt::format("No version directories found for element '{}' at {}, (html: {})", name,
                                       url, quote_listing(html)));
  std::vector<std::string> versions;
  versions.reserve(links.size());
  for (auto& link : links) versions.push_back(link_name(std::move(link)));
  if (skip_latest) {
    if (auto it = std::find(versions.begin(), versions.end(), LATEST_DIR); it != versions.end()) versions.erase(it);
  }
  if (stable) {
    // is_version comes first, so is_stable_version is asked only about text already accepted as a
    // version.
    std::erase_if(versions, [](const std::string& v) { return !(build::is_version(v) && build::is_stable_version(v)); });
  }
  return versions;
}

// The body is discarded; only the success of the request counts.
void Repository::check_repo() {
  try {
    fetch(base_url_);
  } catch (const std::exception& e) {
    throw ManifestNotFound(fmt::format("Failed to access repository: {}: {}", base_url_, failure_text(e, base_url_)));
  }
}

std::string Repository::choose_version(const std::string& name, const std::string& element_url) {
  try {
    auto versions = get_versions(name);
    return *std::max_element(versions.begin(), versions.end());
  } catch (const std::exception& e) {
    throw ManifestNotFound(
        fmt::format("Failed to parse versions for '{}' at {}: {}", name, with_one_slash(element_url), e.what()));
  }
}

json Repository::fetch_inventory(const std::string& url) {
  json inventory;
  try {
    inventory = jsonschema::parse_json(fetch(url), file_name_of(url));
    // Thrown inside the try so that a non-object gets the same wrapped message as a failed
    // download or a syntax error.
    if (!inventory.is_object()) throw ZelvornException("the inventory is not a JSON object");
  } catch (const std::exception& e) {
    throw ManifestNotFound(fmt::format("Failed to download or parse inventory at {}: {}", url, failure_text(e, url)));
  }
  return inventory;
}

std::string Repository::get_manifest_path_from_inventory(const json& inventory, const std::string& name,
                                                         const std::string& inventory_url) const {
  // Stems are compared, so "x/manifests/app.yaml" matches the name "app" and the result is
  // "app.yaml", without its directory. Entries that are not strings are ignored. The loop does not
  // stop at a match, so the last of several wins.
  std::optional<std::string> found;
  if (auto it = inventory.find("manifests"); it != inventory.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_string()) continue;
      auto file = file_name_of(entry.get<std::string>());
      if (stem_of(file) == name) found = file;
    }
  }
  if (!found) throw ManifestNotFound(fmt::format("Manifest '{}' not found in inventory at {}", name, inventory_url));
  return *found;
}

json Repository::get_manifest_by_url(const std::string& url) {
  json manifest;
  try {
    manifest = cli::parse_yaml(fetch(url), file_name_of(url));
  } catch (const std::exception& e) {
    throw ManifestNotFound(fmt::format("Failed to download or parse manifest at {}: {}", url, failure_text(e, url)));
  }
  // Outside the try, so a document that parses but is not a mapping keeps its own message.
  if (!manifest.is_object()) throw ManifestNotFound(fmt::format("Manifest at {} is not a YAML mapping", url));
  return manifest;
}

// The base is probed first, so an unreachable repository is reported as such and not as a missing
// element. An empty version counts as none. A given version costs three requests (base, inventory,
// manifest); without one, the listing adds a fourth.
Repository::Resolved Repository::resolve(const std::string& name, const std::optional<std::string>& version) {
  check_repo();
  Resolved r;
  r.element_url = element_url(name);
  r.version = version && !version->empty() ? *version : choose_version(name, r.element_url);
  r.inventory_url = get_inventory_url(r.element_url, r.version);
  r.inventory = fetch_inventory(r.inventory_url);
  auto file = get_manifest_path_from_inventory(r.inventory, name, r.inventory_url);
  r.manifest = get_manifest_by_url(get_manifest_url(r.element_url, r.version, file));
  return r;
}

json Repository::get_manifest(const std::string& name, const std::optional<std::string>& version) {
  return resolve(name, version).manifest;
}

std::pair<json, json> Repository::get_element_inventory(const std::string& name,
                                                        const std::optional<std::string>& version) {
  auto r = resolve(name, version);
  return {std::move(r.manifest), std::move(r.inventory)};
}

// Because it goes through resolve, a missing manifest fails the call even though only the
// inventory is used afterwards.
json Repository::openapi_spec(const std::string& name, const std::optional<std::string>& version) {
  auto r = resolve(name, version);
  std::optional<std::string> artifact;
  if (auto it = r.inventory.find("artifacts"); it != r.inventory.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_string()) continue;
      auto file = file_name_of(entry.get<std::string>());
      // The match is case-sensitive and may fall anywhere in the file name; the first hit ends the
      // search.
      if (file.find("openapi") != std::string::npos) {
        artifact = file;
        break;
      }
    }
  }
  // Having no such artifact is a normal outcome and gives an empty object, as an empty document
  // does below; a failed download throws instead.
  if (!artifact) return json::object();
  const std::string url = get_artifact_url(r.element_url, r.version, *artifact);
  json spec;
  try {
    spec = cli::parse_yaml(fetch(url), *artifact);
    if (spec.is_null()) spec = json::object();
    if (!spec.is_object()) throw ZelvornException("the document is not a mapping");
  } catch (const std::exception& e) {
    throw ManifestNotFound(fmt::format("Failed to download or parse artifact at {}: {}", url, failure_text(e, url)));
  }
  return spec;
}

json Repository::repository_elements() {
  const std::string url = repository_inventory_url();
  std::string body;
  // Only NotFound is reworded here; other failures of fetch reach the caller with their own type.
  try {
    body = fetch(url);
  } catch (const NotFound& e) {
    throw ManifestNotFound(fmt::format("Failed to access repository: {}: {}", url, failure_text(e, url)));
  }
  json inventory;
  try {
    inventory = jsonschema::parse_json(body, file_name_of(url));
  } catch (const std::exception& e) {
    throw ManifestNotFound(fmt::format("Failed to download or parse inventory at {}: {}", url, e.what()));
  }
  // find runs on objects only. For other JSON the iterator is a placeholder that is never
  // dereferenced, because the test below checks is_object first.
  auto it = inventory.is_object() ? inventory.find("elements") : inventory.end();
  if (!inventory.is_object() || it == inventory.end() || !it->is_object())
    throw ManifestNotFound(
        fmt::format("Failed to download or parse inventory at {}: no 'elements' mapping in the inventory", url));
  return std::move(*it);
}

std::vector<std::string> Repository::get_all_elements() {
  // The named local keeps the mapping alive through the loop; items() refers to its object, so
  // calling it on a temporary would dangle.
  const json elements = repository_elements();
  std::vector<std::string> names;
  for (const auto& [name, versions] : elements.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes versions from the directory listing, in page order and without checking that they are
// versions. Unlike get_versions, it probes the base first and leaves the page out of its message.
std::vector<std::string> Repository::get_element_versions(const std::string& name) {
  check_repo();
  const std::string url = with_one_slash(element_url(name));
  std::string html;
  try {
    html = element_html(url);
  } catch (const std::exception& e) {
    throw ManifestNotFound(fmt::format("Element '{}' not found at {}: {}", name, url, failure_text(e, url)));
  }
  auto links = listing_links(html);
  if (links.empty())
    throw ManifestNotFound(fmt::format("No version directories found for element '{}' at {}", name, url));
  std::vector<std::string> versions;
  for (auto& link : links) versions.push_back(link_name(std::move(link)));
  if (auto it = std::find(versions.begin(), versions.end(), LATEST_DIR); it != versions.end()) versions.erase(it);
  return versions;
}

// Relies on the repository inventory alone, so it needs one request and no listing. Sorting is by
// text: "1.10.0" comes before "1.9.0".
std::vector<std::string> Repository::get_element_versions_by_inventory(const std::string& name) {
  auto elements = repository_elements();
  auto it = elements.find(name);
  if (it == elements.end() || !it->is_object())
    throw ManifestNotFound(
        fmt::format("Element '{}' not found in inventory at {}", name, repository_inventory_url()));
  std::vector<std::string> versions;
  for (const auto& [version, inventory] : it->items()) versions.push_back(version);
  std::sort(versions.begin(), versions.end());
  return versions;
}

}  // namespace zelvorn::repo
