// Failures of the element build's input: the build configuration. (Inventory
// files fail with element/errors.hpp's InventoryError.)
#pragma once

#include "cli/errors.hpp"
#include "element/errors.hpp"

namespace zelvorn::build {

// The build configuration holds something the build cannot use.
class ConfigError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

}  // namespace zelvorn::build
