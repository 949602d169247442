/*
 * Keeps undo actions as a stack and runs them in reverse when a run is not committed.
 */
#include "stand/rollback.hpp"

#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/console.hpp"

namespace zelvorn::stand {

Rollback::~Rollback() { unwind(); }

void Rollback::push(std::string what, std::function<void()> undo) {
  entries_.push_back({std::move(what), std::move(undo)});
  if (checkpoint_) checkpoint_();
}

// Leaves the destructor nothing to undo.
void Rollback::commit() { entries_.clear(); }

std::vector<std::string> Rollback::unwind() {
  std::vector<std::string> left;
  while (!entries_.empty()) {
    Entry entry = std::move(entries_.back());
    // Taken off the list before it runs, so an undo that fails is not tried again by a later
    // unwind or the destructor.
    entries_.pop_back();
    spdlog::debug("Undoing: {}", entry.what);
    try {
      entry.undo();
    } catch (const std::exception& e) {
      // Straight to standard error: a status spinner may hold the logger.
      cli::echo(fmt::format("Could not remove {}: {}", entry.what, e.what()), cli::Color::Yellow, true);
      left.push_back(entry.what);
    }
  }
  return left;
}

}  // namespace zelvorn::stand
