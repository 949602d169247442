#include "targets/ssh_access.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/utils.hpp"

namespace zelvorn::deploy {

namespace {

std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : cli::value_text(value); }

}  // namespace

double ssh_key_check_interval() {
  if (const char* text = std::getenv("ZELVORN_SSH_KEY_INTERVAL")) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end != text && *end == '\0' && value >= 0 && value <= 60) return value;
  }
  return 1.0;
}

std::string read_key_file(const std::string& path) {
  const std::string key = cli::read_file(path, "Cannot read key file " + path);
  const auto first = key.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
}

json register_access_key(api::CollectionBaseClient& client, const json& target, const std::string& key_pair_name,
                         const std::string& public_key, const std::string& user) {
  json body{{"user", user},
            {"target_public_key", public_key},
            {"name", fmt::format("{}_for_{}", key_pair_name, text(target.value("name", json(""))))},
            {"uuid", cli::new_uuid4()},
            {"target", target.value("target", json())},
            {"project_id", target.value("project_id", json())}};
  return api::add_entity(client, SSH_KEYS, body);
}

void remove_access_keys(api::CollectionBaseClient& client, const std::vector<json>& records) {
  for (const auto& record : records) {
    const std::string uuid = text(record.value("uuid", json("")));
    try {
      client.delete_(SSH_KEYS, uuid);
    } catch (const std::exception& e) {
      cli::logger().warning(fmt::format("Failed to remove access key {}: {}", uuid, e.what()));
    }
  }
}

std::optional<std::string> valid_ip(const json& address) {
  if (!address.is_string()) return std::nullopt;
  const std::string ip = address.get<std::string>();
  unsigned char buffer[16];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, ip.c_str(), buffer) == 1 && inet_ntop(family, buffer, out, sizeof out)) return std::string(out);
  }
  return std::nullopt;
}

std::string skipped_address_warning(const json& address) {
  const std::string text = cli::text_or_empty(address);
  return fmt::format("Skipping {}: not an IP address", text.empty() ? "an empty address" : text);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> ssh_argv(const std::string& user, const std::string& ip,
                                  const std::optional<std::string>& private_key, bool terminal,
                                  const std::optional<std::string>& remote_command) {
  std::vector<std::string> argv{"ssh"};
  if (terminal) argv.push_back("-t");
  if (private_key) {
    argv.push_back("-i");
    argv.push_back(*private_key);
  }
  argv.push_back("--");
  argv.push_back(user + "@" + ip);
  if (remote_command) argv.push_back(*remote_command);
  return argv;
}

}  // namespace zelvorn::deploy
