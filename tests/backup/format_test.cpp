// Encryption checked byte for byte against `openssl enc -aes-128-cfb`, run
// names, and the archive read back with tar and gzip.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <unistd.h>

#include "backup/archive.hpp"
#include "backup/format.hpp"
#include "support/process.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// The 16 characters serve as 16 raw bytes, the length the cipher calls insist on; the openssl
// program gets the same bytes through hex().
const std::string KEY = "0123456789abcdef";
const std::string IV = "fedcba9876543210";

// Walks the bytes as unsigned, since a negative char would shift to an index outside the digit
// table. The character '0' is 0x30 and gives "30", so a 16-byte key becomes the 32 digits that
// openssl's -K takes.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The same size and seed give the same bytes, so a failure can be repeated; each byte is the low
// eight bits of one generator draw.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

bool have_openssl() { return run_program({"/bin/sh", "-c", "command -v openssl"}).status == 0; }

// ASSERT_EQ needs a void function and leaves only this helper: after a failed openssl run the
// calling test still goes on to its own comparisons.
void openssl(const std::string& mode, const std::string& in, const std::string& out) {
  auto r = run_program({"/usr/bin/openssl", "enc", mode, "-aes-128-cfb", "-K", hex(KEY), "-iv", hex(IV), "-in", in, "-out", out});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(Encryption, MatchesOpensslBothWaysAcrossChunkBoundaries) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  // Besides the empty file and the round sizes, 1 byte and 3 MiB + 7 bytes end inside a 16-byte
  // AES block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{128 * 1024}, size_t{300 * 1024}, size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    const std::string plain = random_bytes(size, static_cast<unsigned>(size));
    const std::string path = dir.file("disk.qcow2");
    write_file(path, plain);

    encrypt_file(path, KEY, IV);
    openssl("-e", path, dir.file("by-openssl"));
    const std::string ours = read_file(path + ".encrypted");
    // CFB works like a stream cipher and adds no padding, so the sizes must agree even for a
    // single byte.
    EXPECT_EQ(ours.size(), plain.size());
    // EXPECT_TRUE around == keeps megabytes of binary out of the failure message, which EXPECT_EQ
    // would print.
    EXPECT_TRUE(ours == read_file(dir.file("by-openssl"))) << "differs from openssl enc";
    EXPECT_TRUE(read_file(path) == plain) << "the plain file stays";

    // What openssl wrote decrypts to the original; the .encrypted file stays.
    fs::remove(path);
    // The plain file was removed first, so what is read at its path below can only come from
    // decrypt_file.
    fs::rename(dir.file("by-openssl"), path + ".encrypted");
    EXPECT_EQ(decrypt_file(path + ".encrypted", KEY, IV), path);
    EXPECT_TRUE(read_file(path) == plain);
    EXPECT_TRUE(fs::exists(path + ".encrypted"));
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // And openssl decrypts ours.
    openssl("-d", path + ".encrypted", dir.file("plain-by-openssl"));
    EXPECT_TRUE(read_file(dir.file("plain-by-openssl")) == plain);
  }
}

// The first 64 characters of the output are the digest in hex, ahead of the file name. A failure
// comes back as text that cannot equal a digest, so the comparison fails and shows the reason.
std::string sha256sum(const std::string& path) {
  auto r = run_program({"sha256sum", path});
  return r.status == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
}

// The digests computed while a file is copied or enciphered are those of
// the bytes read and written, whatever the size against the steps the copy,
// the cipher batches and the digest's own mappings go by.
TEST(StreamedDigests, MatchSha256sumOfWhatWasReadAndWritten) {
  TempDir dir;
  constexpr size_t MiB = 1 << 20;
  for (size_t size : {size_t{0}, size_t{1}, MiB - 1, 16 * MiB, 16 * MiB + 1, 33 * MiB + 4097}) {
    // The destination names are the same in each pass, so every pass after the first has to
    // replace files that are already there.
    for (bool durable : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, durable " << durable);
      const std::string source = dir.file("disk.qcow2");
      write_file(source, random_bytes(size, static_cast<unsigned>(size)));
      const std::string expected = sha256sum(source);

      std::string copied;
      copy_file_to(source, dir.file("copy"), {}, durable, &copied);
      EXPECT_EQ(copied, expected);
      EXPECT_EQ(sha256sum(dir.file("copy")), expected);

      StreamDigests digests;
      encrypt_file_to(source, dir.file("copy.encrypted"), KEY, IV, 128, {}, &digests, durable);
      EXPECT_EQ(digests.input_sha256, expected);
      EXPECT_EQ(digests.output_sha256, sha256sum(dir.file("copy.encrypted")));
      EXPECT_EQ(fs::file_size(dir.file("copy.encrypted")), size);
      EXPECT_FALSE(fs::exists(dir.file("copy.tmp")));
      EXPECT_FALSE(fs::exists(dir.file("copy.encrypted.tmp")));
    }
  }
}

// CFB feeds each cipher block into the next, so that state has to be carried across chunks.
// Starting again from the IV at a chunk's edge would make the three files differ.
TEST(Encryption, ChunkSizeDoesNotChangeTheResult) {
  TempDir dir;
  const std::string plain = random_bytes(300 * 1024, 7);
  write_file(dir.file("a"), plain);
  encrypt_file(dir.file("a"), KEY, IV, 128);
  encrypt_file(dir.file("a"), KEY, IV, 1, ".one");
  encrypt_file(dir.file("a"), KEY, IV, 1024, ".whole");
  EXPECT_TRUE(read_file(dir.file("a.encrypted")) == read_file(dir.file("a.one")));
  EXPECT_TRUE(read_file(dir.file("a.encrypted")) == read_file(dir.file("a.whole")));
}

TEST(Encryption, DecryptsInPlaceWhenTheNameLacksTheExtension) {
  TempDir dir;
  write_file(dir.file("x"), "secret data");
  encrypt_file(dir.file("x"), KEY, IV);
  fs::rename(dir.file("x.encrypted"), dir.file("y"));
  // With no .encrypted extension to strip, the returned path is the input's own and the plain text
  // takes the place of the ciphertext.
  EXPECT_EQ(decrypt_file(dir.file("y"), KEY, IV), dir.file("y"));
  EXPECT_EQ(read_file(dir.file("y")), "secret data");
  EXPECT_FALSE(fs::exists(dir.file("y.tmp")));
}

TEST(Encryption, WrongKeyLengthsFailBeforeTouchingFiles) {
  TempDir dir;
  write_file(dir.file("x"), "data");
  write_file(dir.file("x.encrypted"), "old");
  // Keys of 15 and 17 bytes, an IV of 17, and a key of 16 characters but 17 bytes, as é takes two
  // bytes in UTF-8: the length must be counted in bytes.
  for (auto [key, iv] : {std::pair{KEY.substr(0, 15), IV}, std::pair{KEY + "0", IV}, std::pair{KEY, IV + "0"},
                         std::pair{std::string("é") + KEY.substr(0, 15), IV}}) {
    try {
      encrypt_file(dir.file("x"), key, iv);
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Key and IV must be 16 bytes long");
    }
    EXPECT_THROW(decrypt_file(dir.file("x.encrypted"), key, iv), std::invalid_argument);
  }
  EXPECT_EQ(read_file(dir.file("x.encrypted")), "old");
  EXPECT_EQ(read_file(dir.file("x")), "data");
}

TEST(Encryption, FailuresLeaveNoPartialOutput) {
  TempDir dir;
  // A missing source, and an unreadable one (a directory).
  EXPECT_THROW(encrypt_file(dir.file("missing"), KEY, IV), std::runtime_error);
  fs::create_directory(dir.file("d"));
  EXPECT_THROW(encrypt_file(dir.file("d"), KEY, IV), std::runtime_error);
  EXPECT_THROW(decrypt_file(dir.file("d.encrypted"), KEY, IV), std::runtime_error);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Comparing the whole listing catches a leftover of any name, not just .encrypted or .tmp.
  EXPECT_EQ(left, std::vector<std::string>{"d"});
}

TEST(RunNames, PatternAndPath) {
  EXPECT_TRUE(is_run_name("2025-03-01-04-00-00"));
  EXPECT_TRUE(is_run_name("2025-03-01-04-00-00.tar.gz"));
  // In turn: the seconds missing, no date at all, a one-digit month, a character in front, and a
  // wrong separator.
  for (const char* name : {"2025-03-01-04-00", "backup", "2025-3-01-04-00-00", "x2025-03-01-04-00-00",
                           "2025_03-01-04-00-00"}) {
    EXPECT_FALSE(is_run_name(name)) << name;
  }
  const std::string path = backup_path("/backups");
  EXPECT_EQ(fs::path(path).parent_path(), "/backups");
  EXPECT_TRUE(is_run_name(fs::path(path).filename().string())) << path;
  // Four digits of the year, five pairs of digits and five dashes make 4 + 10 + 5 = 19, so a fresh
  // path carries no .tar.gz.
  EXPECT_EQ(fs::path(path).filename().string().size(), 19u);
}

TEST(Archive, TarReadsTheRunWithRelativeNames) {
  TempDir dir;
  const std::string run = dir.file("2025-03-01-04-00-00");
  fs::create_directories(run + "/vm1");
  write_file(run + "/vm1/domain.xml", "<domain/>\n");
  write_file(run + "/vm1/disk.qcow2", random_bytes(3 * 1024 * 1024, 3));
  fs::create_directories(run + "/vm2");
  write_file(run + "/vm2/domain.xml", "<domain type='qemu'/>\n");

  const std::string archive = compress_dir(run, dir.file("out"));
  EXPECT_EQ(archive, dir.file("out/2025-03-01-04-00-00.tar.gz"));
  EXPECT_EQ(run_program({"/usr/bin/gzip", "-t", archive}).status, 0);
  auto listing = run_program({"/usr/bin/tar", "-tzf", archive});
  ASSERT_EQ(listing.status, 0) << listing.err;
  // The names are relative to the run directory and sorted: disk.qcow2 comes before domain.xml
  // although it was written after it.
  EXPECT_EQ(listing.out, "vm1/\nvm1/disk.qcow2\nvm1/domain.xml\nvm2/\nvm2/domain.xml\n");
  fs::create_directory(dir.file("x"));
  ASSERT_EQ(run_program({"/usr/bin/tar", "-xzf", archive, "-C", dir.file("x")}).status, 0);
  EXPECT_TRUE(read_file(dir.file("x/vm1/disk.qcow2")) == read_file(run + "/vm1/disk.qcow2"));
}

TEST(Archive, FailureRemovesThePartialArchive) {
  TempDir dir;
  const std::string run = dir.file("2025-03-01-04-00-00");
  fs::create_directories(run + "/vm1");
  write_file(run + "/vm1/disk", "abc");
  fs::permissions(run + "/vm1/disk", fs::perms::none);
  if (::geteuid() == 0) {
    // root reads anything: make the file vanish instead by pointing at a missing directory.
    EXPECT_THROW(compress_dir(dir.file("missing-run"), dir.file("out")), std::exception);
  } else {
    EXPECT_THROW(compress_dir(run, dir.file("out")), std::exception);
  }
  // is_empty throws for a missing path, so this also needs compress_dir to have created the output
  // directory before it failed.
  EXPECT_TRUE(fs::is_empty(dir.file("out")));
}

}  // namespace
}  // namespace zelvorn::backup
