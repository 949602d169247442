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
#pragma once

#include <string>

#include "sandbox/sandbox.hpp"
#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

bool is_realm_registration(const std::string& method, const std::string& request_path);
// `authorised`: the request carried a live token.
Reply register_realm(Store& store, const std::string& body, bool authorised);

}  // namespace zelvorn::sandbox
