// What commands use to talk to the platform: the client factory over the
// run's credentials and the entity operations on top of the raw collection
// client (references by UUID or name, readable conflicts and misses).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "cli/context.hpp"

namespace zelvorn::api {

inline constexpr const char* AGENT_COLLECTION = "/v1/ua/agents/";

// A client for the run's endpoint and credentials; one HTTP client (default
// time-outs CONNECT_TIMEOUT/READ_TIMEOUT) is shared by the client and its
// IAM authenticator. Fails with "Insufficient authentication credentials. ..."
// before any call when there is nothing to authenticate with.
CollectionBaseClient get_user_api_client(const cli::AuthData& auth_data,
                                         std::optional<Timeouts> timeouts = std::nullopt);

// The UUID of an entity given by UUID (returned unchanged) or unique name.
std::string get_entity_uuid(CollectionBaseClient& client, const std::string& collection,
                            const std::string& reference);
// One record by UUID, or the one listed record of that name.
json get_entity(CollectionBaseClient& client, const std::string& collection,
                const std::string& reference);
json list_entities(CollectionBaseClient& client, const std::string& collection,
                   const json& filters = json::object());
// A 409 becomes CommandError "Already exists: <body>" (secret-bearing values
// masked) when `handle_conflict`, else the Conflict surfaces.
json add_entity(CollectionBaseClient& client, const std::string& collection, const json& body,
                bool handle_conflict = true);
json update_entity(CollectionBaseClient& client, const std::string& collection,
                   const std::string& reference, const json& fields);
void delete_entity(CollectionBaseClient& client, const std::string& collection,
                   const std::string& reference);
// A 404 becomes CommandError "UUID <uuid> not found".
std::optional<json> action_entity(CollectionBaseClient& client, const std::string& collection,
                                  const std::string& action, const std::string& uuid,
                                  bool invoke = true, const json& arguments = json::object());
// "/v1/iam/users/" + {"name", "status"} -> "/v1/iam/users/?fields=name&fields=status".
std::string add_fields_to_url(const std::string& collection,
                              const std::vector<std::string>& fields);

// The record with every value whose field name contains "password" or
// "secret" (in any case, at any depth) replaced by "*".
json mask_secrets(const json& record);

// Registers the node's universal agent (an existing one is kept), has the
// platform issue its key and writes the key to `key_path` as root, mode 600.
void register_agent_and_write_key(CollectionBaseClient& client, const std::string& node_uuid,
                                  const std::string& key_path,
                                  const std::optional<std::string>& agent_uuid = std::nullopt,
                                  const std::vector<std::string>& capabilities = {});
void write_agent_private_key(const std::string& key, const std::string& key_path);
// Writes `content` to a path only the superuser may write: "sudo mkdir -p"
// of its directory, then "sudo install -m <mode>" from a private temporary
// file, which is removed afterwards in every case.
void write_root_owned_file(const std::string& content, const std::string& destination,
                           const std::string& mode = "600");

}  // namespace zelvorn::api
