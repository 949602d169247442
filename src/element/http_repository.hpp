// The reader of element repositories published over HTTP in the file-system
// layout (see fs_driver.hpp), with the elements directory as the base URL.
// Versions come from the directory listings the web server generates;
// inventories, manifests and artifacts are fetched by their paths. No
// credentials, no platform API.
//
// Every failure is a ManifestNotFound with a message naming the URL, except
// where a method says otherwise.
//
// Safety: every URL the reader fetches must lie under the base URL. Link
// texts and inventory entries are percent-encoded as path text before they
// are joined (so "?", "#", ":" and "%" cannot change what is requested), and
// a joined URL that climbs out of the base ("..", "//host/…") is refused
// before any request. Bodies are read up to a size limit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::api {
class HttpClient;
}

namespace zelvorn::repo {

using json = nlohmann::ordered_json;

inline constexpr const char* HTTP_REPO_USER_AGENT = "zelvorn/1.0";
inline constexpr double HTTP_REPO_TIMEOUT = 10;                              // seconds
inline constexpr std::size_t HTTP_REPO_MAX_DOCUMENT_SIZE = 64 * 1024 * 1024;  // bytes

struct RepositoryOptions {
  // Connect time-out and longest silence while reading, in seconds.
  double timeout = HTTP_REPO_TIMEOUT;
  // Largest body accepted for one listing or document.
  std::size_t max_document_size = HTTP_REPO_MAX_DOCUMENT_SIZE;
};

// ---- URL and listing helpers ---------------------------------------------------

// Joins `parts` to `base` one after another: each part is resolved as a
// relative reference (RFC 3986) against the current URL with exactly one
// trailing "/". Parts are taken as path text: characters outside the
// unreserved, sub-delimiter, "@" and "/" sets (including "%", ":", "?", "#")
// are percent-encoded first.
std::string join_url(std::string_view base, const std::vector<std::string>& parts);

// Whether `url` is `base` itself or lies below it ("<base>/…").
bool url_within(std::string_view url, std::string_view base);

// The values of every href="…" or href='…' attribute (the name in any
// letter case, the value one or more characters other than quotes), in
// document order. Linear in the size of the page.
std::vector<std::string> listing_links(std::string_view html);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// dropped.
std::string drop_invalid_utf8(std::string_view bytes);

// ---- the reader ----------------------------------------------------------------

class Repository {
 public:
  explicit Repository(std::string base_url, RepositoryOptions options = {});
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const std::string& base_url() const { return base_url_; }

  // "<base>/<name>".
  std::string element_url(const std::string& name) const;
  // "<element URL>/<version>/inventory.json".
  std::string get_inventory_url(const std::string& element_url, const std::string& version) const;
  // "<element URL>/<version>/manifests/<file name>".
  std::string get_manifest_url(const std::string& element_url, const std::string& version,
                               const std::string& file_name) const;
  // "<element URL>/<version>/artifacts/<file name>".
  std::string get_artifact_url(const std::string& element_url, const std::string& version,
                               const std::string& file_name) const;
  // "<base>/inventory.json".
  std::string repository_inventory_url() const;

  // The listing of an element directory, decoded as UTF-8 with undecodable
  // bytes dropped. Throws the transport or HTTP error of the fetch.
  std::string element_html(const std::string& element_url);

  // The link texts of the element's listing (fetched unless given), each
  // percent-decoded and without one trailing "/", in listing order (parent
  // links such as ".." included). `skip_latest` removes the first "latest";
  // `stable` keeps only texts that match the version pattern and are stable.
  std::vector<std::string> get_versions(const std::string& name,
                                        const std::optional<std::string>& listing = std::nullopt,
                                        bool skip_latest = false, bool stable = false);

  // Fetches the base URL: "Failed to access repository: <base>: <error>".
  void check_repo();

  // The manifest mapping of one element version; without a version (or with
  // an empty one) the greatest listed version by plain text comparison, so
  // that "latest" wins when present.
  json get_manifest(const std::string& name, const std::optional<std::string>& version = std::nullopt);
  // (manifest mapping, element inventory mapping) of one element version.
  std::pair<json, json> get_element_inventory(const std::string& name,
                                              const std::optional<std::string>& version = std::nullopt);
  // The element's API description: the first artifact whose name contains
  // "openapi", parsed as YAML (so JSON too); an empty mapping without one.
  json openapi_spec(const std::string& name, const std::optional<std::string>& version = std::nullopt);

  // File name of the last `manifests` entry named "<name>.<extension>".
  std::string get_manifest_path_from_inventory(const json& inventory, const std::string& name,
                                               const std::string& inventory_url) const;
  // The manifest at `url`, parsed as YAML; must be a mapping.
  json get_manifest_by_url(const std::string& url);

  // Sorted element names of the repository inventory. An HTTP 404 is
  // "Failed to access repository: <URL>: <error>"; other transport and HTTP
  // errors are passed on unchanged.
  std::vector<std::string> get_all_elements();
  // The version directories of the element's listing, without the first
  // "latest".
  std::vector<std::string> get_element_versions(const std::string& name);
  // The element's versions from the repository inventory, sorted by text.
  std::vector<std::string> get_element_versions_by_inventory(const std::string& name);

 private:
  struct Resolved {
    std::string element_url;
    std::string version;
    std::string inventory_url;
    json manifest;
    json inventory;
  };
  // The steps shared by get_manifest, get_element_inventory and openapi_spec.
  Resolved resolve(const std::string& name, const std::optional<std::string>& version);
  std::string choose_version(const std::string& name, const std::string& element_url);
  json fetch_inventory(const std::string& url);
  json repository_elements();
  // One GET within the base URL, the body capped at the size limit.
  std::string fetch(const std::string& url);

  std::string base_url_;
  RepositoryOptions options_;
  std::unique_ptr<api::HttpClient> http_;
};

}  // namespace zelvorn::repo
