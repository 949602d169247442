/*
 * Turns the run's credentials into a collection client and puts the entity operations of the
 * commands on top of it. References pass through `get_entity_uuid` or `get_entity`, which use a
 * UUID directly and look anything else up by name through a filtered list. Conflicts and misses
 * from the client are translated into messages for the user, with secrets masked. The agent
 * functions combine these operations with a root-owned file write: register the agent, obtain its
 * key, then install the key file.
 */
#include "api/entities.hpp"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "cli/pyrepr.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"

namespace zelvorn::api {

namespace fs = std::filesystem;

// Copies the credentials field by field into the authenticator's options. The same `http` goes to
// the authenticator and the client, so the time-outs apply to token requests as well as to
// collection calls. A missing endpoint is passed on as an empty string.
CollectionBaseClient get_user_api_client(const cli::AuthData& auth_data,
                                         std::optional<Timeouts> timeouts) {
  auto http = std::make_shared<HttpClient>(timeouts.value_or(Timeouts{}));
  auto endpoint = auth_data.endpoint.value_or("");
  CoreIamAuthenticator::Options options;
  options.username = auth_data.username;
  options.login = auth_data.login;
  options.password = auth_data.password;
  options.access_token = auth_data.access_token;
  options.refresh_token = auth_data.refresh_token;
  options.scope = auth_data.scope;
  options.ttl = auth_data.ttl;
  options.refresh_ttl = auth_data.refresh_ttl;
  options.http = http;
  // The callback is set only when there is a prompt to call. It captures its own copy of the
  // handle, because it can run long after `auth_data` is gone.
  if (auth_data.password_prompt)
    options.password_prompt = [prompt = auth_data.password_prompt] { return (*prompt)(); };
  options.otp_prompt = auth_data.otp_prompt;
  options.realm = auth_data.realm;
  auto authenticator = std::make_shared<CoreIamAuthenticator>(endpoint, std::move(options));
  return CollectionBaseClient(endpoint, http, authenticator);
}

// ---- entity references ------------------------------------------------------

namespace {

// The one record of the collection with that name.
json find_by_name(CollectionBaseClient& client, const std::string& collection,
                  const std::string& name) {
  auto found = client.filter(collection, json{{"name", name}});
  // An answer that is not a list counts as no match, so it ends in the "not found" error below.
  if (!found.is_array()) found = json::array();
  // More than one match is an error rather than a pick of the first, since update and delete act
  // on whatever this returns.
  if (found.size() > 1)
    throw CommandError(fmt::format("Multiple entities ({}) with name {} found", collection, name));
  if (found.empty())
    throw CommandError(fmt::format("entity ({}) with name {} not found", collection, name));
  return found.front();
}

// A substring match on the lowercased name, so "Client_Secret" and "password_hash" both count.
bool contains_secret_word(const std::string& field) {
  auto name = ascii_lower(field);
  return name.find("password") != std::string::npos || name.find("secret") != std::string::npos;
}

}  // namespace

// A valid UUID is returned without any request, so its existence is not checked here. An entity
// whose name has the form of a UUID therefore cannot be reached by that name.
std::string get_entity_uuid(CollectionBaseClient& client, const std::string& collection,
                            const std::string& reference) {
  if (cli::is_valid_uuid(reference)) return reference;
  auto record = find_by_name(client, collection, reference);
  auto uuid = record.find("uuid");
  if (uuid == record.end() || !uuid->is_string())
    throw InvalidValue(fmt::format("entity ({}) with name {} has no uuid", collection, reference));
  return uuid->get<std::string>();
}

// A UUID fetches the single record, while a name returns the record as the filtered list delivered
// it, with no second request.
json get_entity(CollectionBaseClient& client, const std::string& collection,
                const std::string& reference) {
  if (cli::is_valid_uuid(reference)) return client.get(collection, reference);
  return find_by_name(client, collection, reference);
}

json list_entities(CollectionBaseClient& client, const std::string& collection,
                   const json& filters) {
  return client.filter(collection, filters);
}

// Builds a masked copy by recursion and leaves the input untouched. A matching field is replaced
// whole, even when it holds an object or list: {"name": "a", "password": {"x": 1}} becomes
// {"name": "a", "password": "*"}. A bare value with no field name is returned as it is.
json mask_secrets(const json& record) {
  if (record.is_array()) {
    json out = json::array();
    for (const auto& item : record) out.push_back(mask_secrets(item));
    return out;
  }
  if (!record.is_object()) return record;
  json out = json::object();
  for (const auto& [name, value] : record.items())
    out[name] = contains_secret_word(name) ? json("*") : mask_secrets(value);
  return out;
}

json add_entity(CollectionBaseClient& client, const std::string& collection, const json& body,
                bool handle_conflict) {
  try {
    return client.create(collection, body);
  } catch (const Conflict&) {
    if (!handle_conflict) throw;
    // The message repeats the body the caller sent, which may hold a password, so it is masked
    // before it is turned into text.
    throw CommandError("Already exists: " + cli::py_str(mask_secrets(body)));
  }
}

// A name costs one lookup before the update, and a missing or ambiguous name fails before anything
// is changed. `delete_entity` works the same way.
json update_entity(CollectionBaseClient& client, const std::string& collection,
                   const std::string& reference, const json& fields) {
  return client.update(collection, get_entity_uuid(client, collection, reference), fields);
}

void delete_entity(CollectionBaseClient& client, const std::string& collection,
                   const std::string& reference) {
  client.delete_(collection, get_entity_uuid(client, collection, reference));
}

// Takes a UUID only; unlike the update and delete above, it does not resolve names. The result is
// empty when the answer was not JSON.
std::optional<json> action_entity(CollectionBaseClient& client, const std::string& collection,
                                  const std::string& action, const std::string& uuid,
                                  bool invoke, const json& arguments) {
  try {
    return client.do_action(collection, action, uuid, invoke, arguments);
  } catch (const NotFound&) {
    throw CommandError(fmt::format("UUID {} not found", uuid));
  }
}

std::string add_fields_to_url(const std::string& collection,
                              const std::vector<std::string>& fields) {
  if (fields.empty()) return collection;
  // A collection that already carries a query is extended: "/v1/x/?a=1" with {"uuid"} gives
  // "/v1/x/?a=1&fields=uuid".
  std::string out = collection + (collection.find('?') == std::string::npos ? "?" : "&");
  // What cannot stand in a query is percent-encoded; commas separate names.
  for (std::size_t i = 0; i < fields.size(); ++i)
    out += (i ? "&fields=" : "fields=") + percent_encode(fields[i], ",");
  return out;
}

// ---- agents and root-owned files --------------------------------------------

void register_agent_and_write_key(CollectionBaseClient& client, const std::string& node_uuid,
                                  const std::string& key_path,
                                  const std::optional<std::string>& agent_uuid,
                                  const std::vector<std::string>& capabilities) {
  // Without its own UUID the agent takes that of the node. The first 8 characters also go into the
  // record's name.
  std::string agent = agent_uuid.value_or(node_uuid);
  json record = {
      {"uuid", agent},
      {"name", "universal_agent_" + agent.substr(0, 8)},
      {"node", node_uuid},
      {"capabilities", {{"capabilities", capabilities}}},
      {"facts", {{"facts", json::array()}}},
  };
  try {
    // Conflict handling is switched off so that the Conflict arrives as its own type; as a
    // CommandError it would slip past the catch below.
    add_entity(client, AGENT_COLLECTION, record, false);
  } catch (const Conflict&) {
    // Registered before: keep it and issue a new key.
  }
  auto answer = action_entity(client, AGENT_COLLECTION, "issue_key", agent, true);
  // Checked before the write, so an answer without a key leaves an existing key file as it was.
  if (!answer || !answer->is_object() || !answer->contains("key") || !(*answer)["key"].is_string())
    throw InvalidValue("The platform issued no agent key");
  write_agent_private_key((*answer)["key"].get<std::string>(), key_path);
}

void write_agent_private_key(const std::string& key, const std::string& key_path) {
  write_root_owned_file(key, key_path, "600");
}

void write_root_owned_file(const std::string& content, const std::string& destination,
                           const std::string& mode) {
  auto directory = fs::path(destination).parent_path().string();
  // A bare file name has no parent directory, so "." stands in for it. The "--" keeps a path that
  // starts with a dash from being read as an option.
  cli::run_command({"mkdir", "-p", "--", directory.empty() ? "." : directory}, true, nullptr, true);

  std::string tmp = (fs::temp_directory_path() / "zelvorn-XXXXXX").string();
  // mkstemp replaces the X's in `tmp` in place, so the real file name is known only after this
  // call. The guard below must therefore copy it afterwards.
  int fd = ::mkstemp(tmp.data());  // owner-only
  if (fd < 0) throw ZelvornException(fmt::format("Cannot create a temporary file: {}", std::strerror(errno)));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  bool written = true;
  // A write may take only part of the content, so the loop continues from `done`. An interrupted
  // call is repeated, and any other failure or a zero result ends the loop.
  for (std::size_t done = 0; written && done < content.size();) {
    auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released even after a failed
  // write. Its own failure counts too, as it can report a delayed write error.
  written = ::close(fd) == 0 && written;
  if (!written) throw ZelvornException(fmt::format("Cannot write {}: {}", tmp, std::strerror(errno)));
  // The content reaches the privileged command through the file, never as an argument. The file
  // must be closed by now, and the guard deletes it once the command has finished or thrown.
  cli::run_command({"install", "-m", mode, "--", tmp, destination}, true, nullptr, true);
}

}  // namespace zelvorn::api
