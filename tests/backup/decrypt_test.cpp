// backup-decrypt over a run directory, and the commands' usage errors, run
// through the built executable.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "backup/commands.hpp"
#include "backup/format.hpp"
#include "backup/manifest.hpp"
#include "support/process.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The executable reads the key and IV from its environment, while the tests encrypt in their own
// process with CREDS. Both must hold the same values, or the program could not decrypt what the
// tests wrote.
const std::map<std::string, std::string> ENV = {{"VTR_DEV_BACKUP_KEY", "abcdef"},
                                                 {"VTR_DEV_BACKUP_IV", "0123456789abcdef"}};
const EncryptionCreds CREDS = EncryptionCreds::from_values("abcdef", "0123456789abcdef");

// Runs the built program with the matching key and IV unless a test passes another environment, an
// empty one included. The time limit keeps a command that hangs from holding up the whole test
// program.
testing::Result zelvorn(const testing::Cli& cli, std::vector<std::string> args,
                        std::map<std::string, std::string> env = ENV) {
  testing::RunOptions options;
  options.env = std::move(env);
  options.timeout_seconds = 30;
  return cli.run(args, options);
}

TEST(BackupDecrypt, DirectoryDecryptsOnlyEncryptedFilesAndRepeatsSafely) {
  TempDir dir;
  const std::string run = dir.file("2025-03-01-04-00-00");
  fs::create_directories(run + "/vm1");
  write_file(run + "/vm1/disk.qcow2", "disk content");
  write_file(run + "/top.txt", "top");
  encrypt_file(run + "/vm1/disk.qcow2", CREDS.key, CREDS.iv);
  encrypt_file(run + "/top.txt", CREDS.key, CREDS.iv);
  // With the plain disk file gone, the content compared below can only come from decryption.
  fs::remove(run + "/vm1/disk.qcow2");
  write_file(run + "/notes", "plain notes");
  // The link's name ends in .encrypted and its target is a real encrypted file, yet it has to be
  // skipped: the suffix alone does not make an entry eligible.
  fs::create_symlink(run + "/top.txt.encrypted", run + "/link.encrypted");

  testing::Cli cli;
  // The second round finds the plain files of the first already in place and must end with the
  // same status, messages and contents.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = zelvorn(cli, {"backup-decrypt", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The " + run + "/vm1/disk.qcow2.encrypted file has been decrypted."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The " + run + "/top.txt.encrypted file has been decrypted."), std::string::npos);
    EXPECT_NE(r.out.find("Skipped " + run + "/notes: not an encrypted file"), std::string::npos);
    EXPECT_NE(r.out.find("Skipped " + run + "/link.encrypted"), std::string::npos);
    EXPECT_EQ(read_file(run + "/vm1/disk.qcow2"), "disk content");
    EXPECT_EQ(read_file(run + "/top.txt"), "top");
    EXPECT_EQ(read_file(run + "/notes"), "plain notes");
  }
}

// Files of a run with a manifest are put in place only when they match it.
TEST(BackupDecrypt, FilesOfARunAreCheckedAgainstItsManifest) {
  TempDir dir;
  const std::string run = dir.file("2025-03-01-04-00-00");
  // 200 KiB, so that the byte changed later at offset 4096 lies well inside the encrypted file.
  write_file(run + "/vm/disk.qcow2", std::string(200 * 1024, 'd'));
  write_file(run + "/vm/domain.xml", "<domain/>");
  Manifest manifest;
  for (const char* f : {"disk.qcow2", "domain.xml"}) {
    const std::string plain = run + "/vm/" + f;
    encrypt_file(plain, CREDS.key, CREDS.iv);
    // Observing with the credentials yields two digests: one of the stored, encrypted bytes and
    // one of the deciphered content. The second is optional and can be dereferenced here because
    // the key was given.
    const ObservedFile seen = observe_file(plain + ".encrypted", CREDS);
    manifest.add({.path = std::string("vm/") + f + ".encrypted", .size = seen.size, .sha256 = *seen.plain_sha256,
                  .encrypted = true, .stored_sha256 = seen.stored_sha256});
    fs::remove(plain);
  }
  // Written before the disk is tampered with, so the manifest describes the good files.
  manifest.write(run);
  // One byte of the disk flipped: refused, no plain file, the other decrypted.
  std::string bytes = read_file(run + "/vm/disk.qcow2.encrypted");
  // XOR with 1 flips the lowest bit and leaves the file size as it was, so the digest has to
  // reveal the change; a size check would pass.
  bytes[4096] = static_cast<char>(bytes[4096] ^ 1);
  write_file(run + "/vm/disk.qcow2.encrypted", bytes);
  testing::Cli cli;
  auto r = zelvorn(cli, {"backup-decrypt", run});
  // One refused file is enough for status 1, although domain.xml beside it is decrypted.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to decrypt " + run + "/vm/disk.qcow2.encrypted: it does not match its run's manifest: "
                       "content differs (SHA-256 mismatch)"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(run + "/vm/disk.qcow2"));
  // The temporary file must go as well, or unverified content would stay in the run under another
  // name.
  EXPECT_FALSE(fs::exists(run + "/vm/disk.qcow2.tmp"));
  EXPECT_EQ(read_file(run + "/vm/domain.xml"), "<domain/>");
  // Both files are listed in the manifest, so the notice for unlisted files would be wrong here.
  EXPECT_EQ(r.out.find("listed in no manifest"), std::string::npos) << r.out;
  // A wrong key: the stored bytes match, the deciphered ones do not.
  r = zelvorn(cli, {"backup-decrypt", run + "/vm/domain.xml.encrypted"},
              {{"VTR_DEV_BACKUP_KEY", "ghijkl"}, {"VTR_DEV_BACKUP_IV", "0123456789abcdef"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?"), std::string::npos) << r.out;
  // The plain file from the earlier command must survive the attempt with the wrong key: a failed
  // decryption may not replace a good file.
  EXPECT_EQ(read_file(run + "/vm/domain.xml"), "<domain/>");
}

TEST(BackupVerify, HelpAndUsage) {
  testing::Cli cli;
  auto r = zelvorn(cli, {"backup-verify", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: zelvorn backup-verify [OPTIONS] PATH...\n\n  Verify backup runs and archives against "
                       "their manifests"),
            std::string::npos)
      << r.out;
  r = zelvorn(cli, {"--help"});
  EXPECT_NE(r.out.find("backup-verify"), std::string::npos) << r.out;
  // Completion and the manual page come from the command tree.
  r = zelvorn(cli, {"__complete", "bash", "--", "backup-"});
  // The newlines on both sides make this match a whole line of the candidate list, not a part of a
  // longer one.
  EXPECT_NE(r.out.find("\nbackup-verify\n"), std::string::npos) << r.out;
  TempDir pages;
  r = zelvorn(cli, {"__manpages", pages.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The manual page is roff source, in which the hyphen of the command name is written with a
  // backslash.
  EXPECT_NE(read_file(pages.file("zelvorn.1")).find(".SS \\fBbackup\\-verify\\fR\n.PP\nVerify backup runs and archives "
                                                    "against their manifests"),
            std::string::npos);
  // A missing PATH is a usage error: status 2 with the usage on the error stream. Runs that fail
  // their check give status 1 and a report on standard output, as below.
  for (const char* command : {"backup-verify", "backup-restore", "backup-decrypt"}) {
    r = zelvorn(cli, {command});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("Usage: zelvorn ") + command + " [OPTIONS] PATH"), std::string::npos) << r.err;
  }
  TempDir dir;
  // Two bad paths in one command: the directory without a manifest must not stop the missing
  // archive from being reported too.
  r = zelvorn(cli, {"backup-verify", dir.path(), dir.file("absent.tar.gz")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(dir.path() + ": no manifest (made by an older version): its files cannot be verified"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(dir.file("absent.tar.gz") + ": does not exist"), std::string::npos) << r.out;
  // Neither path has a file that could be checked, so the count of files is 0 while both still
  // count as runs.
  EXPECT_NE(r.out.find("0 files checked in 2 runs: 2 runs could not be verified"), std::string::npos) << r.out;
}

TEST(BackupDecrypt, SingleFileAndErrors) {
  TempDir dir;
  write_file(dir.file("x"), "payload");
  encrypt_file(dir.file("x"), CREDS.key, CREDS.iv);
  fs::remove(dir.file("x"));
  testing::Cli cli;
  auto r = zelvorn(cli, {"backup-decrypt", dir.file("x.encrypted")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so the notice about the missing manifest has to come first and
  // nothing else may be printed.
  EXPECT_EQ(r.out, dir.file("x.encrypted") + " is listed in no manifest (made by an older version?): decrypted "
                   "files cannot be verified\nThe " + dir.file("x.encrypted") + " file has been decrypted.\n");
  EXPECT_EQ(read_file(dir.file("x")), "payload");

  // A run archive is no encrypted file: left as it is.
  write_file(dir.file("2025-03-01-04-00-00.tar.gz"), "archive bytes");
  r = zelvorn(cli, {"backup-decrypt", dir.file("2025-03-01-04-00-00.tar.gz")});
  EXPECT_EQ(r.status, 1);
  // The content is no real archive, so the refusal has to rest on the file's name.
  EXPECT_NE(r.out.find("it is a backup run archive, not an encrypted file"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("2025-03-01-04-00-00.tar.gz")), "archive bytes");

  r = zelvorn(cli, {"backup-decrypt", dir.file("missing")});
  // A path that does not exist is rejected as a usage error with status 2, unlike the archive
  // above, which is found and then refused with status 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;

  const std::string env_error =
      "Define environment variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV. Key and IV must be greater or equal "
      "than 6 bytes and less or equal to 16 bytes.";
  // First no variables at all, then a key of 5 bytes, one short of the minimum, beside an IV of
  // exactly 6, which is long enough. The short key alone must bring the error.
  for (auto env : {std::map<std::string, std::string>{},
                   std::map<std::string, std::string>{{"VTR_DEV_BACKUP_KEY", "abcde"}, {"VTR_DEV_BACKUP_IV", "abcdef"}}}) {
    r = zelvorn(cli, {"backup-decrypt", dir.file("x.encrypted")}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(env_error), std::string::npos) << r.err;
  }
}

TEST(BackupCommand, UsageErrors) {
  testing::Cli cli;
  TempDir dir;
  write_file(dir.file("nodriver.yaml"), "other: 1\n");
  write_file(dir.file("unknown.yaml"), "driver:\n  s3: {}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Options that contradict each other or cannot be parsed end with 2; a configuration file that
  // is missing or names no usable driver ends with 1.
  const std::vector<Case> cases = {
      {{"backup", "-n", "a", "--no", "b"}, 2, "Cannot specify both --name and --no/--exclude-name options at the same time."},
      {{"backup", "-n", "a", "--exclude-name", "b"}, 2, "Cannot specify both --name"},
      {{"backup", "--start", "25:00"}, 2, "Invalid '--start' format. Use HH:MM:SS, e.g., 16:00:00"},
      {{"backup", "--start", "02:00:00", "-o", "5m"}, 2, "Options '--start' and '--offset' cannot be used together."},
      {{"backup", "--start", "02:00:00", "-p", "1h"}, 2, "The '--start' option requires the period to be at least 1 day (1d)."},
      {{"backup", "-p", "2d"}, 2, "2d"},
      {{"backup", "--config", dir.file("missing.yaml")}, 1, "Configuration file " + dir.file("missing.yaml") + " not found"},
      {{"backup", "--config", dir.file("nodriver.yaml")}, 1, "Driver not specified in the configuration file"},
      {{"backup", "--config", dir.file("unknown.yaml")}, 1, "No class 's3' found in entry points zelvorn.backup.drivers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = zelvorn(cli, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  // The empty environment replaces the default one, so --encrypt finds no key and the command ends
  // as a usage error.
  auto r = zelvorn(cli, {"backup", "--encrypt", "--oneshot"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Define environment variables VTR_DEV_BACKUP_KEY"), std::string::npos) << r.err;

  r = zelvorn(cli, {"backup", "--help"});
  for (const char* text : {"--no, --exclude-name", "-p, --period", "[default: 1d]", "[default: 50]", "--oneshot",
                           "Backup the current installation"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST(BackupCommand, ScheduledModeAnnouncesItsFirstBackup) {
  testing::Cli cli;
  TempDir dir;
  // Stopped (by `timeout`) once the first "Next backup at" line is out.
  auto r = testing::run_program({"/usr/bin/timeout", "-s", "INT", "2", ZELVORN_EXE, "backup", "-d", dir.path(), "-o", "5m"},
                                {.env = {{"HOME", cli.home()}, {"ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/"}}});
  std::tm now{}, next{};
  const auto current = r.out.find("Current time: ");
  const auto upcoming = r.out.find("Next backup at: ");
  // Checked before the offsets are used: adding to npos would point strptime at the wrong place.
  ASSERT_NE(current, std::string::npos) << r.out << r.err;
  ASSERT_NE(upcoming, std::string::npos) << r.out;
  // 14 is the length of "Current time: " and the 16 below that of "Next backup at: ", so parsing
  // starts at the date itself.
  ASSERT_NE(strptime(r.out.c_str() + current + 14, "%Y-%m-%d %H:%M:%S", &now), nullptr);
  ASSERT_NE(strptime(r.out.c_str() + upcoming + 16, "%Y-%m-%d %H:%M:%S", &next), nullptr);
  // strptime leaves this field alone; -1 makes mktime work out for itself whether daylight saving
  // time applies.
  now.tm_isdst = next.tm_isdst = -1;
  // The offset of 5m is 300 seconds. The program is stopped after 2, so no backup can have started
  // and the directory stays empty.
  EXPECT_EQ(std::difftime(std::mktime(&next), std::mktime(&now)), 300);
  EXPECT_EQ(r.out.find("Backup started"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace zelvorn::backup
