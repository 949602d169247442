/*
 * Checks that Rollback runs its undo steps in reverse order of push, from unwind() or from the
 * destructor, and that commit() cancels them. The steps append letters to a string that outlives
 * the object, so the order can be read afterwards.
 */
#include "stand/rollback.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zelvorn::stand {
namespace {

TEST(Rollback, UndoesNewestFirstAndReportsWhatIsLeft) {
  std::string order;
  std::vector<std::string> left;
  {
    Rollback undo;
    undo.push("a", [&] { order += "a"; });
    // The failing step sits in the middle, so one step runs before it and one after.
    undo.push("b", [&] { throw std::runtime_error("busy"); });
    undo.push("c", [&] { order += "c"; });
    EXPECT_EQ(undo.size(), 3u);
    left = undo.unwind();
    EXPECT_TRUE(undo.empty());
  }
  EXPECT_EQ(order, "ca");  // a failing undo does not stop the ones before it
  EXPECT_EQ(left, std::vector<std::string>{"b"});
}

TEST(Rollback, DestructorUnwindsUnlessCommitted) {
  std::string order;
  {
    Rollback undo;
    undo.push("x", [&] { order += "x"; });
    undo.push("y", [&] { order += "y"; });
  }
  EXPECT_EQ(order, "yx");
  {
    Rollback undo;
    undo.push("z", [&] { order += "z"; });
    undo.commit();
  }
  EXPECT_EQ(order, "yx");
}

}  // namespace
}  // namespace zelvorn::stand
