/*
 * Keeps element versions on a web server through HTTP and WebDAV requests. The constructor settles
 * the root and elements URLs, and the methods append encoded names to them. Requests go through
 * send(), which adds the login and turns unexpected statuses into exceptions; only the file
 * downloads in pull() use the client directly. push() leaves the transfer to upload_version(),
 * which writes the files first and the inventory after them. push() and list() take that inventory
 * as the sign that a version exists, so the order of writes and deletes has to be kept.
 */
#include "repo/nginx_driver.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/crypto.hpp"
#include "api/http.hpp"
#include "element/json_file.hpp"
#include "element/version.hpp"
#include "cli/errors.hpp"
#include "cli/progress.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"
#include "jsonschema/uri.hpp"
#include "element/errors.hpp"
#include "element/fs_driver.hpp"
#include "element/http_repository.hpp"

namespace zelvorn::repo {

namespace fs = std::filesystem;

namespace {

// Digests of the files a push is putting up, removed once its inventory is up.
constexpr const char* PUSH_RECORD = ".zelvorn-push.json";

std::string with_one_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

// Takes one name at a time; the slashes between names are added by the callers.
std::string segment(const std::string& text) { return api::encode_path_segment(text); }

// The inventory mapping as stored in a repository: every category list
// replaced by the base names of its files.
json stored_inventory(const ElementInventory& inventory) {
  json mapping = inventory.to_dict();
  for (const auto& category : ElementInventory::categories()) {
    json names = json::array();
    // "/out/images/a.raw" is stored as "a.raw", the same base name upload_version() puts in the
    // file's URL, so pull() can rebuild that URL from category and name. A category without files
    // is stored as an empty list.
    for (const auto& path : inventory.paths(category)) names.push_back(build::path_file_name(path));
    mapping[category] = names;
  }
  return mapping;
}

}  // namespace

NginxRepoDriver::NginxRepoDriver(std::string url, std::string name,
                                 std::optional<std::pair<std::string, std::string>> auth,
                                 std::shared_ptr<cli::AbstractLogger> logger)
    : name_(std::move(name)), logger_(std::move(logger)),
      http_(std::make_unique<api::HttpClient>(api::Timeouts{.connect = 10, .read = 60})) {
  // The prefix is compared as written, so a scheme in capitals is refused too.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    throw InvalidValue(fmt::format("nginx: the repository url must be an http:// or https:// URL, not '{}'", url));
  url = with_one_slash(std::move(url));
  const std::string suffix = std::string("/") + ELEMENTS_DIR + "/";
  if (url.size() > suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
    elements_url_ = url;
    root_url_ = url.substr(0, url.size() - suffix.size() + 1);
  } else {
    root_url_ = url;
    elements_url_ = url + ELEMENTS_DIR + "/";
  }
  // Left unset without credentials, and then no Authorization header is sent at all.
  if (auth) authorization_ = "Basic " + api::base64_encode(auth->first + ":" + auth->second);
}

// Defined here because the header only forward-declares HttpClient, and destroying the unique_ptr
// needs the complete type.
NginxRepoDriver::~NginxRepoDriver() = default;

// The fallback is looked up at each call, not stored when the driver is made.
cli::AbstractLogger& NginxRepoDriver::log() const { return logger_ ? *logger_ : cli::logger(); }

std::string NginxRepoDriver::version_url(const std::string& element, const std::string& version) const {
  // Both names are checked before they become part of a URL that may later be written to or
  // deleted. The result ends in a slash, so callers append file names directly.
  check_path_component(element, "element name");
  check_path_component(version, "version");
  return elements_url_ + segment(element) + "/" + segment(version) + "/";
}

api::Response NginxRepoDriver::send(const std::string& method, const std::string& url,
                                    std::initializer_list<int> accepted, const std::optional<std::string>& file,
                                    cli::Progress* progress) {
  // With raise_for_status off, an error status comes back as a response and can be compared with
  // `accepted` below.
  api::Request request{.method = method, .url = url, .raise_for_status = false};
  if (authorization_) request.headers.emplace_back("Authorization", *authorization_);
  if (file) request.body_file = *file;
  // The callback holds the bare pointer, so the Progress object must outlive the request.
  if (progress) request.upload_progress = [progress](std::uint64_t sent, std::optional<std::uint64_t> total) {
    progress->update(sent, total);
  };
  api::Response response;
  try {
    response = http_->request(request);
  } catch (const TransportError& e) {
    throw ZelvornException(fmt::format("Repository {} is unreachable: {}", api::mask_url(root_url_), e.what()));
  }
  // Everything below 400 passes, so `accepted` needs to name error statuses only. It is consulted
  // before the 401 and 403 messages, which lets a caller accept those as well.
  if (response.status < 400) return response;
  for (int status : accepted) {
    if (status == response.status) return response;
  }
  if (response.status == 401)
    throw ZelvornException(fmt::format("Repository {} refused the credentials (HTTP {}) for {} {}",
                                       api::mask_url(root_url_), response.status, method, api::mask_url(url)));
  if (response.status == 403)
    throw ZelvornException(fmt::format("Repository {} refused permission (HTTP 403) to {} {}",
                                       api::mask_url(root_url_), method, api::mask_url(url)));
  throw ZelvornException(fmt::format("Repository {} answered HTTP {} to {} {}", api::mask_url(root_url_),
                                     response.status, method, api::mask_url(url)));
}

// False means the server answered 404. Other error statuses and an unreachable server throw, so a
// failure is not mistaken for absence.
bool NginxRepoDriver::exists(const std::string& url) { return send("HEAD", url, {404}).status < 400; }

void NginxRepoDriver::make_collection(const std::string& url) {
  // 405: the collection exists already. 409: its parent is missing, so the
  // missing ancestors are made first, as `mkdir -p` does.
  if (send("MKCOL", url, {405, 409}).status != 409) return;
  const auto scheme_end = url.find("://");
  const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  const auto parent_end = url.rfind('/', url.size() - 2);
  if (path_start == std::string::npos || parent_end == std::string::npos || parent_end <= path_start)
    throw ZelvornException(fmt::format("Repository {} answered HTTP 409 to MKCOL {}", api::mask_url(root_url_),
                                       api::mask_url(url)));
  make_collection(url.substr(0, parent_end + 1));
  // A second 409 is not accepted here: the parent has just been made, so the conflict has another
  // cause and is reported.
  send("MKCOL", url, {405});
}

void NginxRepoDriver::init_repo() {
  // Either one is enough to count as initialized, so an existing elements directory is not taken
  // over even without the metadata file.
  if (exists(elements_url_) || exists(root_url_ + REPO_META_FILE))
    throw RepoAlreadyExistsError(fmt::format("Repo {} already initialized.", root_url_));
  make_collection(elements_url_);
  const fs::path tmp = fs::temp_directory_path() / fmt::format("zelvorn-meta-{}.json", ::getpid());
  build::write_json_file(tmp.string(), RepoMetaV1{}.to_dict(), false);
  try {
    send("PUT", root_url_ + REPO_META_FILE, {}, tmp.string());
  } catch (...) {
    // send() takes its body from a file, so the temporary copy has to go on the failure path as
    // well as after success.
    fs::remove(tmp);
    throw;
  }
  fs::remove(tmp);
}

void NginxRepoDriver::delete_repo() {
  // Accepting 404 lets a deletion that stopped halfway be run again.
  send("DELETE", elements_url_, {404});
  send("DELETE", root_url_ + REPO_META_FILE, {404});
}

void NginxRepoDriver::put_json(const std::string& url, const json& document) {
  // The process id and the object's address keep two processes, or two drivers living in one
  // process, from writing to the same temporary file.
  const fs::path tmp = fs::temp_directory_path() / fmt::format("zelvorn-put-{}-{}.json", ::getpid(),
                                                                 reinterpret_cast<std::uintptr_t>(this));
  build::write_json_file(tmp.string(), document, false);
  try {
    send("PUT", url, {}, tmp.string());
  } catch (...) {
    fs::remove(tmp);
    throw;
  }
  fs::remove(tmp);
}

// Without `resume` nothing on the server is read or cleared and every file is sent, so the caller
// has to empty the target beforehand, as push() does for the latest copy.
void NginxRepoDriver::upload_version(const ElementInventory& inventory, const std::string& target_url, bool resume) {
  const std::string record_url = target_url + PUSH_RECORD;
  // Stays empty when the record is missing or cannot be parsed, and an empty record leads to the
  // target being deleted and filled from the start.
  json kept = json::object();
  if (resume) {
    auto answer = send("GET", record_url, {404});
    if (answer.status < 400) {
      try {
        kept = answer.json_body();
      } catch (const std::exception&) {
      }
    }
    // Without a record nothing that is there can be trusted.
    if (!kept.is_object() || kept.empty()) send("DELETE", target_url, {404});
  }
  // Has to follow the deletion above, which may have taken the directory itself away.
  make_collection(target_url);
  json digests = json::object();
  if (resume) {
    // All files are hashed before any is sent, so a missing local file ends the push before the
    // record is replaced.
    for (const auto& category : ElementInventory::categories())
      for (const auto& path : inventory.paths(category)) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw FileNotFound(fmt::format("File {} not found", path));
        digests[category + "/" + build::path_file_name(path)] = api::sha256_file_hex(path);
      }
    // Overwrites the record on the server; the comparison further down uses `kept`, which was read
    // before this.
    put_json(record_url, digests);
  }
  std::size_t skipped_files = 0;
  std::uintmax_t skipped_bytes = 0;
  for (const auto& category : ElementInventory::categories()) {
    const auto& paths = inventory.paths(category);
    if (paths.empty()) continue;
    const std::string category_url = target_url + category + "/";
    make_collection(category_url);
    for (const auto& path : paths) {
      const std::string file_name = build::path_file_name(path);
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) throw FileNotFound(fmt::format("File {} not found", path));
      // Must be formed exactly as in the digest loop, or no file would ever match its entry.
      const std::string key = category + "/" + file_name;
      const std::string file_url = category_url + segment(file_name);
      const auto size = fs::file_size(path);
      // The record tells what a push meant to send, not what arrived, so a matching digest is not
      // enough and the remote size is asked for too. A file of 100 bytes of which the server
      // reports 40 is sent again, as is one that the server does not have.
      if (resume && kept.is_object() && kept.value(key, "") == digests[key]) {
        auto head = send("HEAD", file_url, {404});
        if (head.status < 400 && head.header("content-length") == std::to_string(size)) {
          ++skipped_files;
          skipped_bytes += size;
          continue;
        }
      }
      cli::check_stop();
      cli::Progress progress(file_name, size);
      send("PUT", file_url, {}, path, &progress);
      progress.finish();
      log().info(fmt::format("Pushed {} to {}", file_name, api::mask_url(target_url)));
    }
    log().info(fmt::format("Finished pushing {}", category));
  }
  // The inventory goes last: only now does the version exist for readers.
  put_json(target_url + ElementInventory::file_name, stored_inventory(inventory));
  // Removed only after the inventory is up. If writing the inventory fails, the record is still
  // there and the next push can skip the files already sent.
  if (resume) send("DELETE", record_url, {404});
  if (skipped_files)
    log().info(fmt::format("Skipped {} file(s) ({}) already in the repository", skipped_files,
                           cli::human_readable_size(static_cast<double>(skipped_bytes))));
}

void NginxRepoDriver::push(const ElementInventory& inventory, bool latest) {
  const std::string target = version_url(inventory.name(), inventory.version());
  // Tests for the inventory and not the directory, so the remains of a stopped push do not count
  // as an existing version.
  if (exists(target + ElementInventory::file_name))
    throw ElementAlreadyExistsError(
        fmt::format("Element {} version {} already exists.", inventory.name(), inventory.version()));
  make_collection(elements_url_);
  make_collection(elements_url_ + segment(inventory.name()) + "/");
  // Leftovers of a stopped push: what it recorded and put up whole stays.
  upload_version(inventory, target, true);
  if (latest) {
    if (!build::is_version(inventory.version()))
      throw InvalidValue(fmt::format("Invalid version '{}'", inventory.version()));
    // A valid version that is not stable is pushed as usual but leaves the latest copy alone,
    // without a message.
    if (build::is_stable_version(inventory.version())) {
      const std::string latest_url = elements_url_ + segment(inventory.name()) + "/" + LATEST_DIR + "/";
      // The inventory goes before the directory, so readers see no latest version, not a partial
      // one, until the new inventory is up.
      send("DELETE", latest_url + ElementInventory::file_name, {404});
      send("DELETE", latest_url, {404});
      upload_version(inventory, latest_url);
    }
  }
}

void NginxRepoDriver::pull(const ElementInventory& inventory, const std::string& destination) {
  // Only the name and version of the argument are used; the file list comes from the inventory
  // stored in the repository.
  const std::string source = version_url(inventory.name(), inventory.version());
  const json stored = [&] {
    auto response = send("GET", source + ElementInventory::file_name);
    return response.json_body();
  }();
  const auto listed = ElementInventory::from_dict(stored);
  for (const auto& category : ElementInventory::categories()) {
    for (const auto& path : listed.paths(category)) {
      const std::string file_name = build::path_file_name(path);
      // The name comes from the server and becomes part of a local path, so it is checked first.
      check_path_component(file_name, "file name");
      const fs::path target = fs::path(destination) / category / file_name;
      fs::create_directories(target.parent_path());
      api::Headers headers;
      // The download does not pass through send(), so the login has to be added here.
      if (authorization_) headers.emplace_back("Authorization", *authorization_);
      http_->download(source + category + "/" + segment(file_name), target.string(), {}, headers);
    }
  }
  // Needed when the inventory lists no files, since the loop then made no directory. The inventory
  // is written after the downloads, so a failed one ends the pull before this point.
  fs::create_directories(destination);
  build::write_json_file((fs::path(destination) / ElementInventory::file_name).string(), stored, false);
  log().info(fmt::format("Pulled {} version {}", inventory.name(), inventory.version()));
}

void NginxRepoDriver::remove(const ElementInventory& inventory) {
  const std::string target = version_url(inventory.name(), inventory.version());
  // The inventory first: a half-removed version is an absent one.
  send("DELETE", target + ElementInventory::file_name, {404});
  // Both deletions accept 404, so removing an absent version succeeds.
  send("DELETE", target, {404});
  log().info(fmt::format("Removed {} version {}", inventory.name(), inventory.version()));
}

std::vector<std::string> NginxRepoDriver::listing(const std::string& url) {
  auto response = send("GET", url);
  std::vector<std::string> names;
  for (auto link : listing_links(drop_invalid_utf8(response.body))) {
    if (link.empty() || link.back() != '/') continue;  // directories only
    link.pop_back();
    // Drops absolute links such as "/other/" and links with a query.
    if (link.find('/') != std::string::npos || link.find('?') != std::string::npos) continue;
    std::string name = jsonschema::percent_decode(link);
    // Checked again after decoding, because "a%2Fb" only now shows its slash. "my%20app/" gives
    // "my app"; "../" is dropped. Names are returned decoded, so callers encode them again for
    // URLs.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    names.push_back(name);
  }
  return names;
}

json NginxRepoDriver::list() {
  if (!exists(elements_url_)) throw RepoNotFoundError(fmt::format("Repo {} not found.", root_url_));
  json result = json::object();
  for (const auto& element : listing(elements_url_)) {
    json versions = json::array();
    for (const auto& version : listing(elements_url_ + segment(element) + "/")) {
      // Costs one request per version directory and leaves out those without an inventory. An
      // element with no complete version still appears, with an empty list.
      if (exists(elements_url_ + segment(element) + "/" + segment(version) + "/" + ElementInventory::file_name))
        versions.push_back(version);
    }
    result[element] = versions;
  }
  return result;
}

json NginxRepoDriver::inventories() {
  auto response = send("GET", elements_url_ + "inventory.json", {404});
  // A repository without this combined document gives an empty result, while one of the wrong
  // shape is an error.
  if (response.status == 404) return json::object();
  json document = response.json_body();
  if (!document.is_object() || !document.contains("elements") || !document["elements"].is_object())
    throw InvalidValue(fmt::format("Invalid repository inventory at {}", elements_url_ + "inventory.json"));
  return document["elements"];
}

}  // namespace zelvorn::repo
