/*
 * Answers read-only questions about a local git repository through libgit2: its HEAD, tags, recent
 * commits and commit times. The constructor opens the repository, and the other methods query that
 * handle. Failing calls become GitError through git_check(), except where a tag cannot be peeled
 * to a commit, while Owned frees temporary handles on every exit.
 */
#include "build/git.hpp"

#include <algorithm>

namespace zelvorn::build {

namespace {

// A static local runs the initialisation once per process, even with several threads; it must
// happen before any other libgit2 call.
void init_libgit2() {
  static const int initialised = git_libgit2_init();
  (void)initialised;
}

// Takes the free function as a template argument, so the deleter holds no state.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

}  // namespace

// Only negative codes are errors in libgit2, so yes/no results of 0 and 1 pass.
void git_check(int rc, const std::string& what) {
  if (rc >= 0) return;
  const git_error* error = git_error_last();
  std::string message = error && error->message ? error->message : "unknown git error";
  throw GitError(what + ": " + message);
}

GitRepo::GitRepo(const std::string& path) : path_(path) {
  init_libgit2();
  git_repository* repo = nullptr;
  // NO_SEARCH keeps libgit2 from walking up and opening a repository in a parent directory.
  git_check(git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
            "Unable to open the git repository " + path);
  repo_.reset(repo);
}

git_oid GitRepo::head_commit() const {
  git_oid oid;
  git_check(git_reference_name_to_id(&oid, repo_.get(), "HEAD"),
            "Unable to read HEAD of " + path_);
  return oid;
}

std::optional<std::string> GitRepo::head_branch() const {
  int detached = git_repository_head_detached(repo_.get());
  git_check(detached, "Unable to read HEAD of " + path_);
  if (detached == 1) return std::nullopt;
  git_reference* head = nullptr;
  git_check(git_repository_head(&head, repo_.get()), "Unable to read HEAD of " + path_);
  Owned<git_reference, git_reference_free> owned(head);
  // Copied into a string because the shorthand ("main" for "refs/heads/main") belongs to the
  // reference freed on return.
  return std::string(git_reference_shorthand(head));
}

std::vector<GitTag> GitRepo::tags() const {
  git_reference_iterator* it = nullptr;
  git_check(git_reference_iterator_glob_new(&it, repo_.get(), "refs/tags/*"),
            "Unable to list the tags of " + path_);
  Owned<git_reference_iterator, git_reference_iterator_free> owned_it(it);
  std::vector<std::pair<std::string, GitTag>> found;
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    Owned<git_reference, git_reference_free> owned_ref(ref);
    git_object* target = nullptr;
    // Peeling follows an annotated tag to its commit, so the stored id is the commit's, not the
    // tag object's.
    if (git_reference_peel(&target, ref, GIT_OBJECT_COMMIT) < 0) continue;  // not a commit
    Owned<git_object, git_object_free> owned_target(target);
    std::string full = git_reference_name(ref);
    found.push_back({full, GitTag{full.substr(std::string("refs/tags/").size()), *git_object_id(target)}});
  }
  // The normal end of the iteration is itself a negative code and must not reach git_check().
  if (rc != GIT_ITEROVER) git_check(rc, "Unable to list the tags of " + path_);
  // Orders by plain text, not by version: "v1.10" comes before "v1.9".
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GitTag> out;
  for (auto& item : found) out.push_back(std::move(item.second));
  return out;
}

// Walks from HEAD, newest first by commit time, and returns fewer than `limit` when the history
// ends sooner.
std::vector<git_oid> GitRepo::recent_commits(size_t limit) const {
  git_revwalk* walk = nullptr;
  git_check(git_revwalk_new(&walk, repo_.get()), "Unable to walk the history of " + path_);
  Owned<git_revwalk, git_revwalk_free> owned(walk);
  git_check(git_revwalk_sorting(walk, GIT_SORT_TIME), "Unable to walk the history of " + path_);
  git_check(git_revwalk_push_head(walk), "Unable to walk the history of " + path_);
  std::vector<git_oid> out;
  git_oid oid;
  while (out.size() < limit) {
    int rc = git_revwalk_next(&oid, walk);
    if (rc == GIT_ITEROVER) break;
    git_check(rc, "Unable to walk the history of " + path_);
    out.push_back(oid);
  }
  return out;
}

// Gives seconds since the Unix epoch.
long long GitRepo::commit_time(const git_oid& commit) const {
  git_commit* c = nullptr;
  git_check(git_commit_lookup(&c, repo_.get(), &commit), "Unable to read a commit of " + path_);
  Owned<git_commit, git_commit_free> owned(c);
  return static_cast<long long>(git_commit_time(c));
}

}  // namespace zelvorn::build
