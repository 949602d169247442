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
//   bench_backup encrypt-shown FILE KEYHEX IVHEX
//   bench_backup compress-shown DIR OUTDIR   the same as encrypt and compress,
//                                            shown as the backup shows them: one
//                                            progress item fed by every chunk
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "backup/archive.hpp"
#include "backup/format.hpp"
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
    namespace backup = zelvorn::backup;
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
