// The four kinds of build dependencies: a local path (with exclusion
// patterns), a path named by an environment variable, an HTTP download and a
// git clone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "build/dependency.hpp"

namespace zelvorn::build {

class BaseDependency : public AbstractDependency {
 public:
  explicit BaseDependency(std::string img_dest) : img_dest_(std::move(img_dest)) {}
  std::string img_dest() const override { return img_dest_; }
  std::optional<std::string> local_path() const override { return local_path_; }

 protected:
  std::string img_dest_;
  std::optional<std::string> local_path_;
};

// {path: {src: <path>}, dst: <path>, exclude: [<pattern>…]}
class LocalPathDependency : public BaseDependency {
 public:
  LocalPathDependency(std::string src, std::string img_dest, std::vector<std::string> exclude = {});
  void fetch(const std::string& output_dir) override;
  std::string str() const override { return "Local path -> " + src_; }
  const std::string& src() const { return src_; }
  const std::vector<std::string>& exclude() const { return exclude_; }
  static std::shared_ptr<AbstractDependency> from_config(const nlohmann::ordered_json& entry,
                                                         const std::string& config_dir);

 private:
  std::string src_;
  std::vector<std::string> exclude_;
};

// {path: {env: <variable>}, dst: <path>, optional: <bool>}
class LocalEnvPathDependency : public BaseDependency {
 public:
  LocalEnvPathDependency(std::string variable, std::string config_dir, std::string img_dest, bool optional);
  void fetch(const std::string& output_dir) override;
  std::string str() const override { return "Local path from env -> " + variable_; }
  static std::shared_ptr<AbstractDependency> from_config(const nlohmann::ordered_json& entry,
                                                         const std::string& config_dir);

 private:
  std::string variable_;
  std::string config_dir_;
  bool optional_;
};

// {http: {src: <url>}, dst: <path>}
class HttpDependency : public BaseDependency {
 public:
  static constexpr size_t CHUNK_SIZE = 65536;
  HttpDependency(std::string url, std::string img_dest);
  void fetch(const std::string& output_dir) override;
  std::string str() const override { return "URL -> " + url_; }
  static std::shared_ptr<AbstractDependency> from_config(const nlohmann::ordered_json& entry,
                                                         const std::string& config_dir);

 private:
  std::string url_;
};

// {git: {src: <url>, branch: <name>}, dst: <path>}
class GitDependency : public BaseDependency {
 public:
  GitDependency(std::string url, std::optional<std::string> branch, std::string img_dest);
  void fetch(const std::string& output_dir) override;
  std::string str() const override;
  static std::shared_ptr<AbstractDependency> from_config(const nlohmann::ordered_json& entry,
                                                         const std::string& config_dir);

 private:
  std::string url_;
  std::optional<std::string> branch_;
};

// Registers the four kinds in their order (path, env path, http, git).
// Registering again keeps that order.
void register_builtin_dependencies();

// Copies the directory `src` to `dst` (which must not exist), leaving out
// every entry whose path relative to `src` matches one of `exclude` (shell
// wildcards where `*` and `?` also match `/`; leading `/` of a pattern
// ignored); a matched directory is not entered. Symbolic links are copied as
// links.
void copy_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& exclude = {});

// Refuses a file name taken from outside input that is not one plain path
// component ("", ".", "..", or containing "/"): ConfigError "Invalid <what>: '<name>'".
void check_file_name(const std::string& name, const std::string& what);

}  // namespace zelvorn::build
