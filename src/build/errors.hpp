// Failures of the element build's inputs: the build configuration and the
// inventory files.
#pragma once

#include "cli/errors.hpp"

namespace zelvorn::build {

// The build configuration holds something the build cannot use.
class ConfigError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// An inventory file or mapping cannot be read.
class InventoryError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

}  // namespace zelvorn::build
