// The HTTP repository driver: a repository on a web server that accepts
// WebDAV writes (PUT, MKCOL, DELETE) and publishes directory listings, in
// the file-system layout (see fs_driver.hpp). Made from `name`, `url` (the
// repository's root URL, or its elements directory ending in
// "/zelvorn-elements/") and `auth` ([user, password], HTTP basic
// authentication).
//
// A version's inventory.json is written last and removed first, so a reader
// never takes a half-pushed version for a complete one; a version directory
// without its inventory counts as absent and is cleared before a new push.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "element/driver.hpp"

namespace zelvorn::api {
class HttpClient;
struct Response;
}  // namespace zelvorn::api

namespace zelvorn::cli {
class Progress;
}

namespace zelvorn::repo {

class NginxRepoDriver : public AbstractRepoDriver {
 public:
  NginxRepoDriver(std::string url, std::string name = "nginx",
                  std::optional<std::pair<std::string, std::string>> auth = std::nullopt,
                  std::shared_ptr<cli::AbstractLogger> logger = nullptr);
  ~NginxRepoDriver() override;

  std::string name() const override { return name_; }
  // "<root URL>/zelvorn-elements/".
  std::string elements_path() const override { return elements_url_; }
  const std::string& root_url() const { return root_url_; }

  void init_repo() override;
  void delete_repo() override;
  void push(const ElementInventory& inventory, bool latest = false) override;
  void pull(const ElementInventory& inventory, const std::string& destination) override;
  void remove(const ElementInventory& inventory) override;
  json list() override;
  json inventories() override;

 private:
  cli::AbstractLogger& log() const;
  std::string version_url(const std::string& element, const std::string& version) const;
  // One request; HTTP errors other than the `accepted` statuses become a
  // ZelvornException naming the URL (a refused login or permission says so).
  // The bytes of `file` sent are counted in `progress`.
  api::Response send(const std::string& method, const std::string& url, std::initializer_list<int> accepted = {},
                     const std::optional<std::string>& file = std::nullopt, cli::Progress* progress = nullptr);
  bool exists(const std::string& url);
  // MKCOL, making missing parent collections first; an existing one is fine.
  void make_collection(const std::string& url);
  // Puts the files up, then the inventory. With `resume`, a version left by
  // a stopped push keeps the files it had put up whole: a record of the
  // digests of what is being pushed goes up first, and a file whose remote
  // size and recorded digest match the local one is not sent again.
  void upload_version(const ElementInventory& inventory, const std::string& target_url, bool resume = false);
  // PUT of a JSON document through a private temporary file.
  void put_json(const std::string& url, const json& document);
  std::vector<std::string> listing(const std::string& url);

  std::string root_url_;
  std::string elements_url_;
  std::string name_;
  std::optional<std::string> authorization_;
  std::shared_ptr<cli::AbstractLogger> logger_;
  std::unique_ptr<api::HttpClient> http_;
};

}  // namespace zelvorn::repo
