// The backup formats on their own, for bench/backup/run.sh:
//   bench_backup encrypt FILE KEYHEX IVHEX   writes FILE.encrypted
//   bench_backup compress DIR OUTDIR         writes OUTDIR/<name of DIR>.tar.gz
//   bench_backup restore ARCHIVE DIR KEYHEX IVHEX
//                                            restores the run's domains into DIR
//                                            (emptied first); the definition of
//                                            each domain is left out
//   bench_backup restore-run RUN DIR          the same for an unencrypted run
//                                            directory (an incremental one is
//                                            rebuilt from its chain)
//   bench_backup manifest RUN KEYHEX IVHEX   writes RUN/manifest.json as a backup
//                                            run does (for a run made by hand)
//   bench_backup run FILE OUTDIR [compress|encrypt] [nodigest]
//                                            a whole backup run (manifest
//                                            included) of a stopped domain whose
//                                            disk is FILE; with nodigest the
//                                            same run without digests and
//                                            manifest
//   bench_backup encrypt-shown FILE KEYHEX IVHEX
//   bench_backup compress-shown DIR OUTDIR   the same as encrypt and compress,
//                                            shown as the backup shows them: one
//                                            progress item fed by every chunk
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "backup/archive.hpp"
#include "backup/driver.hpp"
#include "backup/format.hpp"
#include "backup/manifest.hpp"
#include "backup/restore.hpp"
#include "cli/console.hpp"

namespace {

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace backup = zelvorn::backup;
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encrypt" && argc == 5) {
      zelvorn::backup::encrypt_file(argv[2], unhex(argv[3]), unhex(argv[4]));
      return 0;
    }
    if (mode == "compress" && argc == 4) {
      zelvorn::backup::compress_dir(argv[2], argv[3]);
      return 0;
    }
    if (mode == "encrypt-shown" && argc == 5) {
      const std::string file = argv[2];
      backup::with_progress("Encrypting " + file, file, [&](const backup::ChunkHook& hook) {
        backup::encrypt_file_to(file, file + backup::ENCRYPTED_EXTENSION, unhex(argv[3]), unhex(argv[4]), 128, hook);
      });
      return 0;
    }
    if (mode == "compress-shown" && argc == 4) {
      const std::string dir = std::filesystem::path(argv[2]).lexically_normal().string();
      const std::string name = std::filesystem::path(dir).filename().string();
      std::filesystem::create_directories(argv[3]);
      const std::string target = (std::filesystem::path(argv[3]) / (name + ".tar.gz")).string();
      backup::with_progress("Archiving " + name, dir,
                            [&](const backup::ChunkHook& hook) { backup::compress_dir_to(dir, target, hook); });
      return 0;
    }
    if (mode == "manifest" && argc == 5) {
      const auto creds = backup::EncryptionCreds{unhex(argv[3]), unhex(argv[4])};
      backup::manifest_of(argv[2], creds).write(argv[2]);
      return 0;
    }
    if (mode == "run" && argc >= 4 && argc <= 6) {
      bool compress = false, digests = true;
      std::optional<backup::EncryptionCreds> encryption;
      for (int i = 4; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "compress") compress = true;
        else if (flag == "encrypt") encryption = backup::EncryptionCreds{std::string(16, 'k'), std::string(16, 'v')};
        else if (flag == "nodigest") digests = false;
        else throw std::invalid_argument("unknown run flag " + flag);
      }
      const std::string disk = std::filesystem::absolute(argv[2]).string();
      std::filesystem::remove_all(argv[3]);
      backup::VirtOps ops;
      ops.domain_xml = [&](const std::string&) {
        return "<domain><name>vm1</name><devices><disk type='file' device='disk'><source file='" + disk +
               "'/><target dev='vda'/></disk></devices></domain>";
      };
      ops.is_active_domain = [](const std::string&) { return false; };
      ops.has_snapshot = [](const std::string&, const std::string&) { return false; };
      zelvorn::cli::set_silent(true);
      backup::LocalQcowBackuper driver({.backup_dir = argv[3], .min_free_disk_space_gb = 0, .ops = ops,
                                        .lock_dir = std::string(argv[3]) + "-locks", .digests = digests});
      const int status =
          driver.backup_work(std::string(argv[3]) + "/2025-03-01-04-00-00", {"vm1"}, compress, encryption);
      std::filesystem::remove_all(std::string(argv[3]) + "-locks");
      return status;
    }
    if ((mode == "restore" && argc == 6) || (mode == "restore-run" && argc == 4)) {
      std::filesystem::remove_all(argv[3]);
      std::filesystem::create_directories(argv[3]);
      zelvorn::backup::RestoreOptions options;
      options.path = argv[2];
      options.target_dir = argv[3];
      if (argc == 6) options.decryption = zelvorn::backup::EncryptionCreds{unhex(argv[4]), unhex(argv[5])};
      zelvorn::backup::VirtOps ops;
      ops.list_domains = [](const std::string&) { return std::vector<std::string>{}; };
      ops.define_domain = [](const std::string&) {};
      zelvorn::cli::set_silent(true);
      zelvorn::backup::restore_run(options, ops);
      return 0;
    }
    std::fprintf(stderr,
                 "usage: bench_backup encrypt[-shown] FILE KEYHEX IVHEX | compress[-shown] DIR OUTDIR | restore ARCHIVE DIR "
                 "KEYHEX IVHEX\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
