// The undo list of a run that changes the libvirt host: every step that
// creates a domain, network, volume or file pushes its own undo the moment it
// succeeds; a failure unwinds the list newest first, success dismisses it.
// Clean-up therefore touches exactly what this run made, never an object
// that merely carries the same name.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelvorn::stand {

class Rollback {
 public:
  Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  // Unwinds whatever was not committed.
  ~Rollback();

  // `what` names the object for the message shown when its undo fails.
  // Then runs the checkpoint, which may end the work (an interrupt, say):
  // what was just made is already on the list.
  void push(std::string what, std::function<void()> undo);
  void set_checkpoint(std::function<void()> checkpoint) { checkpoint_ = std::move(checkpoint); }
  // Success: the recorded objects stay.
  void commit();
  // Runs the undos newest first and empties the list. Each undo's failure is
  // reported (what is left behind) and swallowed; returns those left.
  std::vector<std::string> unwind();
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string what;
    std::function<void()> undo;
  };
  std::vector<Entry> entries_;
  std::function<void()> checkpoint_;
};

}  // namespace zelvorn::stand
