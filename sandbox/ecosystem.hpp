// The ecosystem's realm registration in the sandbox:
//
//   POST /api/ecosystem/v1/realms/  {"uuid": <uuid>, "secret": <128 hex digits>}
//        without Authorization: an anonymous registration, 201 {"uuid"}.
//        With "Authorization: Bearer <token>": the token must be a live
//        access token of the sandbox (standing in for an organisation
//        token), else 401; then 201 {"uuid", "access_token", "refresh_token"}.
//        A body without a UUID or a 128-digit hex secret is 400.
// Registered realms are kept in the collection /v1/realms/ (the secret as
// its SHA-256 digest only).
//
// The same collection serves the realms commands like any other (list, get,
// delete, 409 on a duplicate uuid or name), with a live token:
//   POST /api/ecosystem/v1/realms/  a body with "kind" creates a managed
//        realm: "name" required, "admin_password" kept as its SHA-256 digest
//        only, "domain" "<name>.realms.sandbox.invalid" and "status" "ACTIVE"
//        unless sent.
//   GET  /api/ecosystem/v1/realms/<id>/actions/ssh_connection
//        {"host": <domain>, "port": 22, "username": "ubuntu"}; the action is
//        only read, invoking it (POST .../invoke) is 405.
#pragma once

#include <map>
#include <string>

#include "sandbox/sandbox.hpp"
#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

// A POST to the realm collection whose body is no managed realm (has no "kind").
bool is_realm_registration(const std::string& method, const std::string& request_path, const std::string& body);
// `authorised`: the request carried a live token.
Reply register_realm(Store& store, const std::string& body, bool authorised);

// Called with a body about to be created in `collection`; StoreError 400 for
// a managed realm without a name.
void realm_on_create(const std::string& collection, json& body);
// Adds the realm actions to a table keyed "<collection>\n<action>".
void install_realm_actions(std::map<std::string, ActionHandler>& table);

}  // namespace zelvorn::sandbox
