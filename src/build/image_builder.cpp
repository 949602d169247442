/*
 * Runs a builder's steps strictly in sequence: an exception from one leaves the later ones
 * uncalled, and only pre_build receives the output directory.
 */
#include "build/image_builder.hpp"

namespace zelvorn::build {

void AbstractImageBuilder::run(const std::string& image_dir, const Image& image,
                               const Dependencies& deps,
                               const std::optional<std::string>& developer_keys,
                               const std::string& output_dir) {
  pre_build(image_dir, image, deps, developer_keys, output_dir);
  build(image_dir, image, developer_keys);
  post_build(image_dir, image);
}

}  // namespace zelvorn::build
