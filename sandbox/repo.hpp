// The repository service of the sandbox, enough for `push`, `deploy` and the
// element commands to make a true round trip:
//
//   /v1/repo/repositories/<id>/actions/refresh/invoke
//        answers at once (the repository goes IN_PROGRESS) and then, on a
//        worker (Server::run_later), fetches the element inventories from the repository's
//        driver_spec.url over HTTP (basic authentication with
//        driver_spec.username/password): the elements of
//        "<url>inventory.json" when the server has one, else those found
//        in the directory listings ("<url><name>/<version>/inventory.json",
//        `latest` skipped). Every version not yet known becomes a repository
//        element in status NEW. A repository that cannot be read ends in
//        ERROR (its `status_reason` says why; also when it does not answer
//        within Options::repository_timeout), else ACTIVE.
//   /v1/repo/repositories/<id>/actions/upload/invoke
//        {element_name, element_version, manifest, description}: a
//        repository element in status AVAILABLE.
//   /v1/repo/elements/<id>/actions/install|upgrade|uninstall|edit/invoke
//        install: an installed element in /v1/em/elements/ (IN_PROGRESS)
//        whose `manifest` refers to this repository element, plus its
//        record in /v1/em/manifests/ under the same UUID (with the
//        manifest's resources, requirements, imports and exports; moved
//        along by upgrade, removed by uninstall); the repository element becomes
//        ACTIVE/INSTALLED. upgrade {"target": <uuid>}: the installed element
//        moves to the target's version (IN_PROGRESS again). uninstall:
//        removes the installed element; the repository element goes
//        through IN_PROGRESS back to AVAILABLE. edit: the argument `manifest`
//        replaces the repository element's manifest, the other arguments
//        are merged into the installed element.
//
// Every read of a repository element moves NEW (and IN_PROGRESS left by an
// uninstall) on to AVAILABLE; every read of an installed element moves
// IN_PROGRESS on to ACTIVE, except that an element whose name starts with
// "broken" ends in ERROR and one whose name starts with "flappy" drops back
// to IN_PROGRESS on every third read during its first twelve reads.
#pragma once

#include <map>
#include <string>

#include "sandbox/sandbox.hpp"
#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

// Adds the repository actions to a table keyed "<collection>\n<action>".
void install_repo_actions(std::map<std::string, ActionHandler>& table);
// Called before a record (`id`) or the whole collection (empty `id`) is read.
void repo_on_read(Store& store, const std::string& collection, const std::string& id = {});

}  // namespace zelvorn::sandbox
