// A minimal reader of git repositories over libgit2.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>

#include "cli/errors.hpp"

namespace zelvorn::build {

// A failure reported by the git reader.
class GitError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

struct GitTag {
  std::string name;  // without "refs/tags/"
  git_oid commit;    // the commit it points at (annotated tags peeled)
};

class GitRepo {
 public:
  // Opens the working tree or repository directory `path` itself (parent
  // directories are not searched).
  explicit GitRepo(const std::string& path);

  git_oid head_commit() const;
  // The current branch's short name; nullopt when HEAD is detached.
  std::optional<std::string> head_branch() const;
  // Tags that point at commits, in order of their full reference name.
  std::vector<GitTag> tags() const;
  // Up to `limit` commits reachable from HEAD, beginning with HEAD, in
  // topological order (a commit after all its children), newer first among
  // the rest. A shallow clone's history ends at its boundary.
  std::vector<git_oid> recent_commits(size_t limit) const;
  // Committer time (seconds since the epoch) of a commit.
  long long commit_time(const git_oid& commit) const;

  git_repository* get() const { return repo_.get(); }

 private:
  std::string path_;
  std::unique_ptr<git_repository, void (*)(git_repository*)> repo_{nullptr, git_repository_free};
};

// Throws GitError "<what>: <libgit2's last message>" when `rc` < 0.
void git_check(int rc, const std::string& what);

}  // namespace zelvorn::build
