// libgit2, opened on first use (see lazy.hpp).
#include <git2.h>

#include "cli/lazylib/lazy.hpp"

#ifndef ZELVORN_GIT2_SONAME
// This fallback applies when sonames.hpp leaves the macro undefined. symbol() still compares the
// string with its table, so a name that is not listed there makes the first call throw
// std::logic_error.
#define ZELVORN_GIT2_SONAME "libgit2.so"
#endif
// For a new row, three things have to agree: the declaration in git2.h, the name the library
// exports, and an argument list in the order of the parameters.
#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_GIT2_SONAME, ret, name, params, args)

// libgit2 counts its initialisations, so each successful git_libgit2_init() is paired with a
// git_libgit2_shutdown(), and the first one comes before other library calls. The forwarders do
// not see to this: calling another row first opens the library but does not initialise it.
// Shutting down does not unload it either, so the resolved addresses stay valid. Where a row has
// an `out` pointer to a pointer, libgit2 stores a new object there, which the caller releases with
// the matching `_free` row.
F(int, git_libgit2_init, (void), ())
F(int, git_libgit2_shutdown, (void), ())
F(const git_error*, git_error_last, (void), ())
F(int, git_repository_open_ext, (git_repository * *out, const char* path, unsigned int flags, const char* ceiling),
  (out, path, flags, ceiling))
F(void, git_repository_free, (git_repository * repo), (repo))
F(int, git_repository_head, (git_reference * *out, git_repository* repo), (out, repo))
F(int, git_repository_head_detached, (git_repository * repo), (repo))
F(const char*, git_repository_workdir, (const git_repository* repo), (repo))
F(int, git_commit_lookup, (git_commit * *out, git_repository* repo, const git_oid* id), (out, repo, id))
F(void, git_commit_free, (git_commit * c), (c))
F(unsigned int, git_commit_parentcount, (const git_commit* c), (c))
F(const git_oid*, git_commit_parent_id, (const git_commit* c, unsigned int n), (c, n))
F(const char*, git_repository_commondir, (const git_repository* repo), (repo))
F(int, git_oid_fromstrn, (git_oid * out, const char* str, size_t length), (out, str, length))
F(git_time_t, git_commit_time, (const git_commit* c), (c))
F(int, git_commit_time_offset, (const git_commit* c), (c))
F(const git_oid*, git_commit_id, (const git_commit* c), (c))
F(const git_signature*, git_commit_committer, (const git_commit* c), (c))
F(void, git_object_free, (git_object * o), (o))
F(const git_oid*, git_object_id, (const git_object* o), (o))
F(int, git_oid_equal, (const git_oid* a, const git_oid* b), (a, b))
F(char*, git_oid_tostr, (char* out, size_t n, const git_oid* id), (out, n, id))
F(int, git_oid_fmt, (char* out, const git_oid* id), (out, id))
F(void, git_reference_free, (git_reference * r), (r))
F(const char*, git_reference_name, (const git_reference* r), (r))
F(const char*, git_reference_shorthand, (const git_reference* r), (r))
F(const git_oid*, git_reference_target, (const git_reference* r), (r))
F(int, git_reference_name_to_id, (git_oid * out, git_repository* repo, const char* name), (out, repo, name))
F(int, git_reference_peel, (git_object * *out, const git_reference* r, git_object_t type), (out, r, type))
F(int, git_reference_iterator_glob_new, (git_reference_iterator * *out, git_repository* repo, const char* glob),
  (out, repo, glob))
F(int, git_reference_next, (git_reference * *out, git_reference_iterator* it), (out, it))
F(void, git_reference_iterator_free, (git_reference_iterator * it), (it))
F(int, git_revwalk_new, (git_revwalk * *out, git_repository* repo), (out, repo))
F(void, git_revwalk_free, (git_revwalk * w), (w))
F(int, git_revwalk_next, (git_oid * out, git_revwalk* w), (out, w))
F(int, git_revwalk_push_head, (git_revwalk * w), (w))
F(int, git_revwalk_sorting, (git_revwalk * w, unsigned int mode), (w, mode))
