/*
 * Reads branch, tag and commit data from a local git repository through libgit2. The GitRepo
 * constructor initialises the library and opens the repository; the other methods query that one
 * handle. git_check turns negative result codes into GitError, while an entry that cannot be used,
 * such as a tag on something other than a commit, is skipped. Objects handed out by libgit2 are
 * wrapped in Owned, so an exception or early return still frees them.
 */
#include "element/git.hpp"

#include <algorithm>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

namespace zelvorn::build {

namespace {

// The function-local static runs the initialisation once, even if several threads open their first
// repository together. It has to come before other libgit2 calls.
void init_libgit2() {
  static const int initialised = git_libgit2_init();
  (void)initialised;
}

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

}  // namespace

// Zero and above count as success, since some libgit2 calls return a positive answer. Call it
// right after the libgit2 call, because git_error_last describes the thread's latest failure.
void git_check(int rc, const std::string& what) {
  if (rc >= 0) return;
  const git_error* error = git_error_last();
  std::string message = error && error->message ? error->message : "unknown git error";
  throw GitError(what + ": " + message);
}

GitRepo::GitRepo(const std::string& path) : path_(path) {
  init_libgit2();
  git_repository* repo = nullptr;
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

// A HEAD naming a branch that has no commits yet throws, whereas a detached HEAD gives nullopt.
std::optional<std::string> GitRepo::head_branch() const {
  int detached = git_repository_head_detached(repo_.get());
  git_check(detached, "Unable to read HEAD of " + path_);
  if (detached == 1) return std::nullopt;
  git_reference* head = nullptr;
  git_check(git_repository_head(&head, repo_.get()), "Unable to read HEAD of " + path_);
  Owned<git_reference, git_reference_free> owned(head);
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
    // Peeling follows annotated tags, nested ones included, down to the commit. A tag on a tree or
    // blob fails here and is left out.
    if (git_reference_peel(&target, ref, GIT_OBJECT_COMMIT) < 0) continue;  // not a commit
    Owned<git_object, git_object_free> owned_target(target);
    std::string full = git_reference_name(ref);
    found.push_back({full, GitTag{full.substr(std::string("refs/tags/").size()), *git_object_id(target)}});
  }
  // GIT_ITEROVER is the normal end of the loop, but it is negative, so git_check would throw on
  // it.
  if (rc != GIT_ITEROVER) git_check(rc, "Unable to list the tags of " + path_);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GitTag> out;
  for (auto& item : found) out.push_back(std::move(item.second));
  return out;
}

// The commits a shallow clone lists in "<git dir>/shallow": their parents
// are not in the repository.
static std::unordered_set<std::string> shallow_commits(git_repository* repo) {
  // Ids are stored as raw bytes to match the key lambda in recent_commits. A missing file gives an
  // empty set, and short or malformed lines are skipped.
  std::unordered_set<std::string> out;
  const char* dir = git_repository_commondir(repo);
  if (!dir) return out;
  std::ifstream in(std::string(dir) + "/shallow");
  for (std::string line; std::getline(in, line);) {
    git_oid oid;
    if (line.size() >= GIT_OID_HEXSZ && git_oid_fromstrn(&oid, line.data(), GIT_OID_HEXSZ) == 0)
      out.emplace(reinterpret_cast<const char*>(oid.id), GIT_OID_RAWSZ);
  }
  return out;
}

std::vector<git_oid> GitRepo::recent_commits(size_t limit) const {
  // Children before parents, newer before older among the commits whose
  // children have all been listed. The graph is read first (up to a bound
  // far beyond any limit asked for), stopping at a shallow clone's boundary.
  const std::string what = "Unable to walk the history of " + path_;
  constexpr size_t kMaxCommitsRead = 200000;
  struct Node {
    git_oid id;
    long long time;
    std::vector<size_t> parents;
    size_t children = 0;
  };
  std::vector<Node> nodes;
  std::unordered_map<std::string, size_t> index;
  const auto shallow = shallow_commits(repo_.get());
  auto key = [](const git_oid& id) { return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ); };

  std::vector<std::vector<git_oid>> parent_ids;
  // Returns a commit's node index, reading the commit on first sight only. HEAD is added first and
  // so gets index 0, where the output starts. Parents of a shallow boundary commit are not
  // recorded, as looking them up would throw.
  auto add = [&](const git_oid& id) -> size_t {
    auto [it, fresh] = index.emplace(key(id), nodes.size());
    if (!fresh) return it->second;
    git_commit* c = nullptr;
    git_check(git_commit_lookup(&c, repo_.get(), &id), what);
    Owned<git_commit, git_commit_free> owned(c);
    nodes.push_back(Node{id, static_cast<long long>(git_commit_time(c)), {}, 0});
    std::vector<git_oid> parents;
    if (!shallow.count(key(id))) {
      for (unsigned i = 0, n = git_commit_parentcount(c); i < n; ++i) parents.push_back(*git_commit_parent_id(c, i));
    }
    parent_ids.push_back(std::move(parents));
    return it->second;
  };
  add(head_commit());
  for (size_t next = 0; next < nodes.size() && nodes.size() < kMaxCommitsRead; ++next) {
    // The copy is needed because add appends to parent_ids, which may reallocate under a
    // reference. For the same reason nodes is indexed afresh after add.
    for (const auto& pid : std::vector<git_oid>(parent_ids[next])) {
      size_t parent = add(pid);
      nodes[next].parents.push_back(parent);
      ++nodes[parent].children;
    }
  }

  auto newer = [&](size_t a, size_t b) {  // heap order: the newest, then the first found, on top
    return nodes[a].time != nodes[b].time ? nodes[a].time < nodes[b].time : a > b;
  };
  std::vector<size_t> ready{0};
  std::vector<git_oid> out;
  while (!ready.empty() && out.size() < limit) {
    std::pop_heap(ready.begin(), ready.end(), newer);
    size_t n = ready.back();
    ready.pop_back();
    out.push_back(nodes[n].id);
    for (size_t parent : nodes[n].parents) {
      // A parent becomes ready when its last counted child is out. If A and B share the parent C,
      // C starts with a count of 2 and enters the heap only after both, whatever its time.
      if (--nodes[parent].children == 0) {
        ready.push_back(parent);
        std::push_heap(ready.begin(), ready.end(), newer);
      }
    }
  }
  return out;
}

long long GitRepo::commit_time(const git_oid& commit) const {
  git_commit* c = nullptr;
  git_check(git_commit_lookup(&c, repo_.get(), &commit), "Unable to read a commit of " + path_);
  Owned<git_commit, git_commit_free> owned(c);
  return static_cast<long long>(git_commit_time(c));
}

}  // namespace zelvorn::build
