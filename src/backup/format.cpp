#include "backup/format.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace zelvorn::backup {

namespace fs = std::filesystem;

std::string backup_path(const std::string& backup_dir) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::strftime(name, sizeof name, RUN_NAME_FORMAT, &local);
  return (fs::path(backup_dir) / name).string();
}

bool is_run_name(std::string_view name) {
  // dddd-dd-dd-dd-dd-dd
  static constexpr std::string_view shape = "dddd-dd-dd-dd-dd-dd";
  if (name.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (shape[i] == 'd' ? !digit : name[i] != '-') return false;
  }
  return true;
}

namespace {

[[noreturn]] void fail_errno(const std::string& what, const std::string& path) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void check_key(const std::string& key, const std::string& iv) {
  if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("Key and IV must be 16 bytes long");
}

// Streams `source` through AES-128-CFB128 into `target`, written as
// "<target>.tmp" beside it and renamed into place once complete.
void transform_file(const std::string& source, const std::string& target, const std::string& key,
                    const std::string& iv, int chunk_size_kb, bool encrypt) {
  check_key(key, iv);
  if (chunk_size_kb <= 0) throw std::invalid_argument("The chunk size must be positive");
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail_errno("Cannot open", source);
  const std::string tmp = target + ".tmp";
  Fd out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) fail_errno("Cannot create", tmp);
  try {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    if (!ctx || (encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, v)
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, v)) != 1) {
      throw std::runtime_error("Cannot set up the AES-128-CFB cipher");
    }
    const size_t chunk = static_cast<size_t>(chunk_size_kb) * 1024;
    std::vector<unsigned char> plain(chunk), cipher(chunk + 16);
    for (;;) {
      ssize_t got = ::read(in.fd, plain.data(), chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail_errno("Cannot read", source);
      }
      int len = 0;
      if (got == 0) {
        if ((encrypt ? EVP_EncryptFinal_ex(ctx.get(), cipher.data(), &len)
                     : EVP_DecryptFinal_ex(ctx.get(), cipher.data(), &len)) != 1) {
          throw std::runtime_error("Cipher failure at the end of " + source);
        }
      } else if ((encrypt ? EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.data(), static_cast<int>(got))
                          : EVP_DecryptUpdate(ctx.get(), cipher.data(), &len, plain.data(),
                                              static_cast<int>(got))) != 1) {
        throw std::runtime_error("Cipher failure in " + source);
      }
      for (size_t done = 0; done < static_cast<size_t>(len);) {
        ssize_t put = ::write(out.fd, cipher.data() + done, static_cast<size_t>(len) - done);
        if (put < 0) {
          if (errno == EINTR) continue;
          fail_errno("Cannot write", tmp);
        }
        done += static_cast<size_t>(put);
      }
      if (got == 0) break;
    }
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail_errno("Cannot write", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail_errno("Cannot rename to", target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace

void encrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb) {
  transform_file(source, target, key, iv, chunk_size_kb, true);
}

void encrypt_file(const std::string& path, const std::string& key, const std::string& iv, int chunk_size_kb,
                  const std::string& extension) {
  transform_file(path, path + extension, key, iv, chunk_size_kb, true);
}

std::string decrypt_file(const std::string& path, const std::string& key, const std::string& iv, int chunk_size_kb,
                         const std::string& extension) {
  check_key(key, iv);
  std::string plain = path;
  const std::string name = fs::path(path).filename().string();
  if (!extension.empty() && name.size() > extension.size() &&
      name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
    plain = path.substr(0, path.size() - extension.size());
  }
  transform_file(path, plain, key, iv, chunk_size_kb, false);
  return plain;
}

}  // namespace zelvorn::backup
