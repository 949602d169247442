// Failures of element inventories and element repositories.
#pragma once

#include "cli/errors.hpp"

namespace zelvorn::build {

// An inventory file or mapping cannot be read.
class InventoryError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

}  // namespace zelvorn::build

namespace zelvorn::repo {

// A repository is initialised where one already exists.
class RepoAlreadyExistsError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// The repository to read does not exist.
class RepoNotFoundError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// The element version to push already exists in the repository.
class ElementAlreadyExistsError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// No driver could be made for a push target.
class UnableLoadDriverError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

}  // namespace zelvorn::repo
