/*
 * Creates a uniquely named directory under the system's temporary path.
 */
#include "stand/tempdir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cli/errors.hpp"

namespace zelvorn::stand {

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp() writes the real name over the six X's, hence the writable copy.
  if (!::mkdtemp(tmpl.data()))
    throw ZelvornException(fmt::format("Cannot create a temporary directory: {}", std::strerror(errno)));
  return tmpl;
}

}  // namespace zelvorn::stand
