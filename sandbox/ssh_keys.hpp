// Access keys in the sandbox (/v1/secret/ssh_keys/) behave as the platform's
// do: a new key is "NEW", turns "IN_PROGRESS" on the next read of it and
// "ACTIVE" on the one after, when the platform has installed it on its target
// machine; one whose name holds "stuck" stays "NEW". With
// `Options::authorized_keys` set, the sandbox plays that installation: a key
// turning active is appended to that file (the authorized keys of an sshd a
// test runs) and a deleted key is taken out of it. A status sent by the
// caller is kept.
#pragma once

#include <string>

#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

void ssh_key_on_create(const std::string& collection, json& body);
void ssh_key_on_read(Store& store, const std::string& collection, const std::string& id,
                     const std::string& authorized_keys);
// Called before a record is removed.
void ssh_key_on_delete(Store& store, const std::string& collection, const std::string& id,
                       const std::string& authorized_keys);

}  // namespace zelvorn::sandbox
