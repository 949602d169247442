// The image cache: built images kept by the content of everything that goes
// into them, so an image whose inputs did not change is placed into the
// output instead of being built again.
//
// An entry is the directory "<cache>/<key>" holding the image's files (every
// asked format, and whatever else the builder left beside them) and
// "record.json" (the key's inputs by name and digest, the files with their
// sizes and XXH3-128 digests, when built and last used). It is written as
// "<cache>/.tmp-<key>-<pid>" and renamed when complete, under the lock
// "<cache>/<key>.lock". A hit places every file under a hidden temporary name,
// hashing it as it is copied, and renames the files into place only when all
// of them match the record. An entry whose record is unreadable, whose files
// are missing, of another size or of another digest is damaged: it is
// removed, one warning says so, and the image is built again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build/image_builder.hpp"
#include "cli/console.hpp"
#include "cli/files.hpp"

namespace zelvorn::build {

struct ImageCacheOptions {
  static constexpr uint64_t DEFAULT_MAX_SIZE = 20ULL << 30;
  std::string dir;
  uint64_t max_size = DEFAULT_MAX_SIZE;
  bool refresh = false;  // build every image and replace its entry
};

// "20G", "500M", "64K", "1T" (binary multiples, an optional "i"/"iB"/"B"
// after the letter) or a number of bytes; throws InvalidValue otherwise.
uint64_t parse_cache_size(const std::string& text);

// SHA-256 of the named inputs of one image build, and the key made of them.
struct ImageKey {
  std::vector<BuildInput> digests;  // input name, hex digest
  std::string key;                  // hex SHA-256 over the names and digests
};

// The digests of an image build's inputs: the builder's own (cache_inputs),
// the image script, every dependency as fetched (file trees by relative
// path, type, mode, link target and content in order of name; a clone by
// its HEAD commit and its files outside .git), the developer keys and the
// formats. nullopt when the builder has no inputs to give (not cacheable).
std::optional<ImageKey> image_key(AbstractImageBuilder& builder, const Image& image, const Dependencies& deps,
                                  const std::optional<std::string>& developer_keys);

// Copies the file `from` to the new file `to` (created with `mode` less the
// umask) and returns the XXH3-128 digest (hex) of what `to` holds: a reflink
// where the file system shares blocks, then `to` is read back and hashed;
// else copy_file_range in slices, each slice of `to` read back and hashed on
// a second thread while the next one is copied; else each bounded chunk is
// hashed between its read and its write.
std::string copy_file_hashed(const std::string& from, const std::string& to, mode_t mode = 0666);

// The XXH3-128 digest (hex) of a file's content.
std::string file_digest(const std::string& path);

// "built just now", "built 1 minute ago", "built 5 hours ago", "built 3 days
// ago": the age of an entry in the hit line.
std::string built_ago(int64_t seconds);

class ImageCache {
 public:
  explicit ImageCache(ImageCacheOptions options);

  // The cache as the environment sets it: nullptr when ZELVORN_IMAGE_CACHE
  // is "0" (or false/no/off); ZELVORN_IMAGE_CACHE_DIR, else
  // "~/.cache/zelvorn/images"; ZELVORN_IMAGE_CACHE_SIZE, else 20 GiB.
  static std::shared_ptr<ImageCache> from_environment(bool refresh);

  // One image's entry while it is looked up, built and stored; holds the
  // entry's lock from open() until it goes away.
  class Slot {
   public:
    // Whether open() placed the stored image into the output directory.
    bool placed() const { return placed_; }
    // The image's files in the order of its formats (after a placement).
    const std::vector<std::string>& files() const { return files_; }
    // Stores the files the build left in the output directory: `files` (the
    // formats, in order) and every other file that appeared there since
    // open(). A store that cannot happen (something beside the image that is
    // not a plain file, no space, a refused rename) is one warning saying
    // why: the build has its image.
    void store(const std::vector<std::string>& files);

   private:
    friend class ImageCache;
    Slot(const ImageCache& cache, ImageKey key, std::string name, std::string output_dir, cli::AbstractLogger& log);
    const ImageCache& cache_;
    ImageKey key_;
    std::string name_;
    std::string output_dir_;
    cli::AbstractLogger& log_;
    std::unique_ptr<cli::FileLock> lock_;
    std::vector<std::string> before_;  // names in output_dir at open()
    std::vector<std::string> files_;
    bool placed_ = false;
  };

  // Computes the image's key (each input's digest logged at debug level)
  // and, unless refreshing, places a complete stored entry into
  // `output_dir`; then says "Using cached image {name} ({key prefix}, built
  // … ago)", followed by the builder's own warnings for the image. A damaged
  // entry is removed with "Cached image {name} ({key prefix}) is damaged;
  // rebuilding" and nothing is placed. nullptr when the builder's images
  // cannot be cached, or (with a warning) when the cache cannot be opened.
  std::unique_ptr<Slot> open(AbstractImageBuilder& builder, const Image& image, const Dependencies& deps,
                             const std::optional<std::string>& developer_keys, const std::string& output_dir,
                             cli::AbstractLogger& log) const;

  // Removes the least recently used entries until the rest fit in the size
  // limit (entries in use by another run are kept), and temporary entries
  // left by runs that are gone.
  void evict() const;

  const ImageCacheOptions& options() const { return options_; }

 private:
  std::string entry_dir(const std::string& key) const;
  // Places the entry's files, verified, into the slot's output directory;
  // when one of them does not match the record, nothing is placed and the
  // mismatch is returned.
  std::optional<std::string> place(Slot& slot, const std::string& dir, const json& record) const;
  // Removes the entry of `key` (its lock held).
  void discard(const std::string& key) const;
  ImageCacheOptions options_;
};

}  // namespace zelvorn::build
