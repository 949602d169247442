// Host initialisation for hypervisors: every system command through fakes on
// PATH that record their arguments and act on a throw-away directory, the
// libvirtd configuration edits, and the Packer checksum check against a
// mirror on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/local_server.hpp"
#include "cli/errors.hpp"
#include "commands/resources/hypervisors.hpp"
#include "support/libvirt_sandbox.hpp"

namespace fs = std::filesystem;
using zelvorn::resources::ensure_libvirtd_settings;
using zelvorn::resources::file_sha256;
using zelvorn::resources::HostLayout;
using zelvorn::resources::init_hypervisor;
using zelvorn::resources::InitOptions;
using zelvorn::resources::published_sha256;

namespace {

// A file that does not exist reads as empty text, so a search in the log also works when no
// command has run.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier content and creates parent directories. An executable file gets mode 0744, so
// only its owner can run it, which is enough for the fakes.
void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The newline at the end of the text does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LibvirtdSettings, OnlyActiveSettingsCount) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  // Missing settings are appended in this order, so the order is part of the expected result.
  const std::string all = "listen_tcp = 1\nlisten_addr = \"0.0.0.0\"\nauth_tcp = \"none\"\n";
  // In the replacement case, "  listen_tcp=0" and the auth_tcp line are rewritten where they
  // stand, losing their odd spacing, while the absent listen_addr goes to the end. A line that
  // already has the right value is left byte for byte as it was, even without a final newline.
  const std::vector<Case> cases{
      {"shipped file: commented lines do not count",
       "# Debian\n#listen_tcp = 1\n#listen_addr = \"0.0.0.0\"\n#auth_tcp = \"sasl\"\n",
       "# Debian\n#listen_tcp = 1\n#listen_addr = \"0.0.0.0\"\n#auth_tcp = \"sasl\"\n" + all},
      {"empty file", "", all},
      {"already set: unchanged", "a = 1\n" + all + "b = 2", "a = 1\n" + all + "b = 2"},
      {"other value replaced in place, not duplicated",
       "x = 1\n  listen_tcp=0\nauth_tcp = \"sasl\" \ny = 2\n",
       "x = 1\nlisten_tcp = 1\nauth_tcp = \"none\"\ny = 2\nlisten_addr = \"0.0.0.0\"\n"},
      {"spacing of a right value kept", "listen_tcp=1\n", "listen_tcp=1\nlisten_addr = \"0.0.0.0\"\nauth_tcp = \"none\"\n"},
      {"a longer key is another setting", "listen_tcp_extra = 1\n",
       "listen_tcp_extra = 1\n" + all},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_libvirtd_settings(c.before), c.after) << c.name;
}

TEST(PackerChecksums, PublishedDigestOfTheArchive) {
  const std::string a(64, 'a'), b(64, 'B');
  const std::string sums = a + "  packer_1.9.2_darwin_amd64.zip\n" + b + "  packer_1.9.2_linux_amd64.zip\n";
  // The line is chosen by archive name, not by position, and the upper-case digest comes back in
  // lower case.
  EXPECT_EQ(published_sha256(sums, "packer_1.9.2_linux_amd64.zip"), std::string(64, 'b'));
  EXPECT_EQ(published_sha256(sums, "packer_1.9.2_linux_arm64.zip"), std::nullopt);
  // The archive name matches here, but what stands before it is not a digest, so there is no
  // result.
  EXPECT_EQ(published_sha256("not a digest  packer_1.9.2_linux_amd64.zip\n", "packer_1.9.2_linux_amd64.zip"),
            std::nullopt);
}

// A host in a directory: fakes first on PATH, the layout's files inside.
class HostInit : public ::testing::Test {
 protected:
  fs::path root, bin, log;
  HostLayout layout;
  std::string old_path, archive = "PK fake packer archive\n";
  zelvorn::api::testing::LocalServer mirror;

  void SetUp() override {
    // The process id and the test name keep runs at the same time apart. Leftovers under the same
    // name are removed before use, since an old log or pool list would change what the test sees.
    root = fs::temp_directory_path() / ("zelvorn-hyp-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    bin = root / "bin";
    log = root / "commands.log";
    // Paths that are read or written point below root. The pool target keeps its system path
    // because the fake virsh only records it and touches no directory.
    layout = HostLayout{.os_release = (root / "etc/os-release").string(),
                        .debian_version = (root / "etc/debian_version").string(),
                        .libvirtd_conf = (root / "etc/libvirt/libvirtd.conf").string(),
                        .rom_path = (root / "usr/share/qemu/1af41041.rom").string(),
                        .pool_target = "/var/lib/libvirt/images",
                        .packer_dir = (root / "opt/packer").string(),
                        .packer_bin_dir = (root / "usr/local/bin").string()};
    write(layout.os_release, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    write(layout.libvirtd_conf, "# shipped\n#listen_tcp = 1\n");
    fs::create_directories(root / "usr/share/qemu");
    fs::create_directories(layout.packer_bin_dir);
    // Each fake that uses this appends its own name and arguments to the log. A command run
    // through sudo therefore appears twice, first as "sudo usermod ..." and then as "usermod ...".
    const std::string rec = "echo \"$(basename \"$0\") $*\" >> '" + log.string() + "'\n";
    // Like the real one, sudo takes VAR=value operands before the command.
    write(bin / "sudo", "#!/bin/sh\n" + rec + "[ \"$1\" = -n ] && exit \"${FAKE_SUDO_N:-0}\"\n[ \"$1\" = -v ] && exit 1\n" +
                            "while [ $# -gt 0 ]; do case \"$1\" in *=*) export \"$1\"; shift;; *) break;; esac; done\n" +
                            "exec \"$@\"\n", true);
    // The fake also logs the variable as it sees it, which shows that the setting arrived and not
    // only that it was passed. FAKE_APT_FAIL sets the exit status of install alone; update still
    // succeeds.
    write(bin / "apt-get", "#!/bin/sh\n" + rec + "echo \"apt-get sees DEBIAN_FRONTEND=$DEBIAN_FRONTEND\" >> '" + log.string() +
                               "'\n[ \"$1\" = install ] && exit \"${FAKE_APT_FAIL:-0}\"\nexit 0\n", true);
    // Only alice and tester exist, and an unknown name gives status 2. This fake writes nothing to
    // the log, so looking up a user does not count as a command run.
    write(bin / "getent", "#!/bin/sh\n[ \"$1\" = passwd ] && case \"$2\" in alice|tester) exit 0;; esac\nexit 2\n", true);
    write(bin / "usermod", "#!/bin/sh\n" + rec, true);
    write(bin / "systemctl", "#!/bin/sh\n" + rec, true);
    // virsh keeps its pools in a file of the throw-away directory.
    write(bin / "virsh", "#!/bin/sh\n" + rec + "pools='" + (root / "pools").string() +
                             "'\ncase \"$1\" in\n pool-list) echo ' Name State Autostart'; cat \"$pools\" 2>/dev/null || true;;\n"
                             " pool-define-as) echo \"$2 active yes\" >> \"$pools\";;\nesac\n",
          true);
    // wget -O FILE ... URL writes a ROM; wget URL -P DIR writes the archive served by the test.
    write(bin / "wget", "#!/bin/sh\n" + rec + "if [ \"$1\" = -O ]; then [ -n \"$FAKE_WGET_FAIL\" ] && { printf ro > \"$2\"; exit 4; }; echo rom > \"$2\"; else cp '" +
                            (root / "served.zip").string() + "' \"$3/$(basename \"$1\")\"; fi\n",
          true);
    // Called as "unzip -o ZIP -d DIR", so $4 is the target directory. Instead of unpacking, it
    // writes a small packer script there that reports version 1.9.2.
    write(bin / "unzip", "#!/bin/sh\n" + rec + "printf '#!/bin/sh\\necho 1.9.2\\n' > \"$4/packer\"; chmod +x \"$4/packer\"\n", true);
    // The test in brackets is the last command, so its result is the exit status: packer is found
    // once it has been moved into the layout's directory.
    write(bin / "which", "#!/bin/sh\n" + rec + "[ -x '" + layout.packer_bin_dir + "/packer' ]\n", true);
    write(root / "served.zip", archive);

    mirror.server.Get("/packer/1.9.2/packer_1.9.2_SHA256SUMS", [this](const httplib::Request&, httplib::Response& res) {
      // The digest is computed when the request arrives, from published.zip, while the fake wget
      // copies served.zip. Two files let a test change the download without changing the published
      // sum. The line for another platform comes first, so the right one has to be picked by name.
      res.set_content(std::string(64, '0') + "  packer_1.9.2_darwin_amd64.zip\n" +
                          file_sha256((root / "published.zip").string()) + "  packer_1.9.2_linux_amd64.zip\n",
                      "text/plain");
    });
    write(root / "published.zip", archive);
    mirror.start();
    // The fakes go in front and the real directories stay behind them, since the scripts still
    // need tools such as basename, cat and cp.
    old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("USER", "tester", 1);
    ::setenv("ZELVORN_PACKER_MIRROR_URL", mirror.url().c_str(), 1);
    ::setenv("ZELVORN_ROM_DOWNLOAD_URL", "http://127.0.0.1:9", 1);
  }
  // The FAKE_ variables are cleared here as well, so that a failure requested in one test does not
  // reach the next, even if the test ended early.
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("FAKE_SUDO_N");
    ::unsetenv("FAKE_APT_FAIL");
    ::unsetenv("FAKE_WGET_FAIL");
    mirror.stop();
    fs::remove_all(root);
  }
  std::vector<std::string> commands() { return lines_of(read(log)); }
};

TEST_F(HostInit, FirstRunAsUserDoesEveryStepBehindSudo) {
  // The last argument says whether the run is as root; with false, the steps are expected behind
  // sudo. Both alice, named as an option, and tester, taken from USER, are to join the groups.
  init_hypervisor({.packer = true, .user = "alice"}, layout, false);
  const std::string conf = layout.libvirtd_conf, rom = layout.rom_path, dir = layout.packer_dir;
  const std::string zip = dir + "/packer_1.9.2_linux_amd64.zip";
  // The order matters as much as the commands. The ROM is fetched under a .part name, tested for
  // content and only then moved, so the final name never holds half a file. The socket is enabled
  // while libvirtd is stopped, because systemd refuses to start a socket whose service is already
  // active.
  const std::vector<std::string> sudo_lines{
      "sudo -n true",
      "sudo DEBIAN_FRONTEND=noninteractive apt-get update",
      "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y qemu-system-x86 qemu-system-modules-spice qemu-utils "
      "libvirt-daemon-system libvirt-dev genisoimage unzip",
      "sudo usermod -a -G libvirt alice",
      "sudo usermod -a -G kvm alice",
      "sudo usermod -a -G libvirt tester",
      "sudo usermod -a -G kvm tester",
      "sudo virsh pool-list --all",
      "sudo virsh pool-define-as default dir --target /var/lib/libvirt/images",
      "sudo virsh pool-build default",
      "sudo virsh pool-start default",
      "sudo virsh pool-autostart default",
      "sudo wget -O " + rom + ".part --timeout=30 http://127.0.0.1:9/korvane/latest/1af41041.rom",
      "sudo test -s " + rom + ".part",
      "sudo mv -f -- " + rom + ".part " + rom,
      "sudo cat " + conf,
      "sudo tee " + conf,
      "sudo systemctl stop libvirtd",
      "sudo systemctl enable --now libvirtd-tcp.socket",
      "sudo systemctl start libvirtd",
      "sudo which packer",
      "sudo mkdir -p " + dir,
      "sudo rm -f -- " + zip,
      "sudo wget " + mirror.url() + "/packer/1.9.2/packer_1.9.2_linux_amd64.zip -P " + dir,
      "sudo unzip -o " + zip + " -d " + dir,
      "sudo mv " + dir + "/packer " + layout.packer_bin_dir + "/",
      "sudo " + layout.packer_bin_dir + "/packer -version",
  };
  // Keeping just the sudo lines drops the second entry that each command writes for itself.
  std::vector<std::string> seen;
  for (const auto& line : commands())
    if (line.rfind("sudo ", 0) == 0) seen.push_back(line);
  EXPECT_EQ(seen, sudo_lines);
  // The commented listen_tcp line stays as shipped and does not stop the active one from being
  // added.
  EXPECT_EQ(read(conf), "# shipped\n#listen_tcp = 1\nlisten_tcp = 1\nlisten_addr = \"0.0.0.0\"\nauth_tcp = \"none\"\n");
  EXPECT_TRUE(fs::exists(layout.packer_bin_dir + "/packer"));
  EXPECT_EQ(read(rom), "rom\n");
  EXPECT_NE(read(log).find("apt-get sees DEBIAN_FRONTEND=noninteractive"), std::string::npos);

  // A second run repeats only what is missing: packages and groups again,
  // but no pool, ROM, configuration write or Packer download.
  fs::remove(log);
  // What the first run left decides what is skipped: the pool list, the ROM, the edited
  // configuration and the packer script all lie below root. Without a named user, only tester is
  // added to the groups.
  init_hypervisor({.packer = true}, layout, false);
  const std::string second = read(log);
  EXPECT_NE(second.find("apt-get install -y"), std::string::npos);
  EXPECT_NE(second.find("sudo usermod -a -G kvm tester"), std::string::npos);
  for (const char* absent : {"pool-define-as", "sudo wget", "sudo tee", "sudo unzip", "sudo mkdir"})
    EXPECT_EQ(second.find(absent), std::string::npos) << absent << " in\n" << second;
}

TEST_F(HostInit, RomDownloadAndUserAreCheckedWhole) {
  // A cut download leaves no ROM (not even a part of one), and the next run
  // fetches it; an empty ROM file counts as missing.
  ::setenv("FAKE_WGET_FAIL", "1", 1);
  // The fake wget writes "ro" to its target and exits with 4, like a transfer that broke off. The
  // checks below want both the final name and the .part file gone.
  EXPECT_THROW(init_hypervisor({}, layout, false), zelvorn::RunException);
  ::unsetenv("FAKE_WGET_FAIL");
  EXPECT_FALSE(fs::exists(layout.rom_path));
  EXPECT_FALSE(fs::exists(layout.rom_path + ".part"));
  // An empty file in place shows that existing is not enough: the next run must fetch the ROM
  // anyway.
  write(layout.rom_path, "");
  init_hypervisor({}, layout, true);
  EXPECT_EQ(read(layout.rom_path), "rom\n");
  EXPECT_NE(read(log).find("apt-get sees DEBIAN_FRONTEND=noninteractive"), std::string::npos);

  // An unknown --user stops init before anything is installed.
  fs::remove(log);
  try {
    init_hypervisor({.user = "nobody-here"}, layout, false);
    ADD_FAILURE() << "no error";
  } catch (const zelvorn::CommandError& e) {
    EXPECT_STREQ(e.what(), "Invalid value for '--user': no user named nobody-here on this host");
  }
  // The fake sudo logs its call before doing anything else, so a missing log means that not even
  // the check for sudo rights was made.
  EXPECT_FALSE(fs::exists(log)) << read(log);
}

TEST_F(HostInit, AsRootNoSudoAtAll) {
  init_hypervisor({}, layout, true);
  // Each command still logs itself, so only lines that begin with sudo would be wrong.
  for (const auto& line : commands()) EXPECT_NE(line.rfind("sudo", 0), 0u) << line;
  // With an empty log the loop above would pass without checking anything.
  EXPECT_FALSE(commands().empty());
}

TEST_F(HostInit, CorruptedArchiveIsRefusedBeforeUnpacking) {
  // SetUp wrote the served and the published archive alike. Changing just the served one makes its
  // digest differ from the sum on the mirror.
  write(root / "served.zip", "tampered");
  try {
    init_hypervisor({.packer = true}, layout, true);
    FAIL() << "no error";
  } catch (const zelvorn::CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("Checksum mismatch for packer_1.9.2_linux_amd64.zip"), std::string::npos)
        << e.what();
  }
  // The search includes "-o" because the apt-get line also contains the word unzip, as a package
  // to install.
  EXPECT_EQ(read(log).find("unzip -o"), std::string::npos);
  // The refused archive is deleted too, so it cannot be mistaken for a good download later.
  EXPECT_FALSE(fs::exists(layout.packer_dir + "/packer_1.9.2_linux_amd64.zip"));
  EXPECT_FALSE(fs::exists(layout.packer_bin_dir + "/packer"));
}

// A packer older than the image build needs (Debian's 1.6.6) is no reason
// to skip the install; a recent one is.
TEST_F(HostInit, AnOldPackerOnThePathIsReplaced) {
  write(root / "usr/bin/packer", "#!/bin/sh\necho 1.6.6\n", true);
  // Unlike the fake from SetUp, this one prints a path. It names the new packer once that exists
  // and the old 1.6.6 script until then, as if the new directory came first on PATH.
  write(bin / "which", "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + log.string() + "'\n[ -x '" +
                           layout.packer_bin_dir + "/packer' ] && { echo '" + layout.packer_bin_dir + "/packer'; exit 0; }\n" +
                           "echo '" + (root / "usr/bin/packer").string() + "'\n",
        true);
  ::testing::internal::CaptureStdout();
  init_hypervisor({.packer = true}, layout, true);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Packer 1.6.6 at " + (root / "usr/bin/packer").string() + " is older than 1.7.0"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(layout.packer_bin_dir + "/packer"));  // the fake unzip's packer says 1.9.2
  // The log is emptied so that the search for "unzip -o" below covers the second run alone.
  fs::remove(log);
  ::testing::internal::CaptureStdout();
  // Now which names the installed packer, whose 1.9.2 is above the minimum of 1.7.0, so nothing is
  // downloaded.
  init_hypervisor({.packer = true}, layout, true);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Packer is already installed"), std::string::npos) << out;
  EXPECT_EQ(read(log).find("unzip -o"), std::string::npos) << read(log) << out;
}

TEST_F(HostInit, FailuresEndAtTheirStep) {
  // arrange breaks one thing on a working host, and not_run is a command from a later step that
  // must be missing from the log.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    const char* not_run;
  };
  // With FAKE_SUDO_N set, the fake sudo refuses both -n and -v, so neither way to obtain rights
  // works. The failing install returns 100 after a successful update, so the run gets past the
  // checks and must stop before usermod.
  const std::vector<Case> cases{
      {"not Debian", [&] { write(layout.os_release, "ID=fedora\n"); }, "This command is only supported on Debian-based systems.",
       "apt-get"},
      {"no sudo rights", [] { ::setenv("FAKE_SUDO_N", "1", 1); }, "Failed to obtain sudo privileges. Aborting.", "apt-get"},
      {"package install fails", [] { ::setenv("FAKE_APT_FAIL", "100", 1); }, "Command failed", "usermod"},
      {"configuration unreadable", [&] { fs::remove(layout.libvirtd_conf); },
       "Config file not found: " + layout.libvirtd_conf, "systemctl"},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    // Each case starts from a working host again, because the one before may have changed or
    // removed these files.
    write(layout.os_release, "ID=debian\nNAME=\"Debian GNU/Linux\"\n");
    write(layout.libvirtd_conf, "");
    ::unsetenv("FAKE_SUDO_N");
    ::unsetenv("FAKE_APT_FAIL");
    c.arrange();
    try {
      init_hypervisor({}, layout, false);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      // The expected text may be just a part of the message, as with "Command failed".
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(read(log).find(c.not_run), std::string::npos) << c.name;
  }
  // /etc/debian_version alone is enough.
  fs::remove(log);
  // The ID no longer says Debian, so only the version file written next can let the run pass.
  write(layout.os_release, "ID=other\n");
  write(layout.debian_version, "12.5\n");
  write(layout.libvirtd_conf, "");
  ::unsetenv("FAKE_SUDO_N");
  ::unsetenv("FAKE_APT_FAIL");
  EXPECT_NO_THROW(init_hypervisor({}, layout, true));
}

}  // namespace

namespace {

// Returns the first line without spaces or tabs around it: "   yes\nmore" gives "yes". For a blank
// line, the erase removes everything and the last search finds nothing, so npos + 1 wraps to 0 and
// the result is empty.
std::string cli_trim_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  line.erase(0, line.find_first_not_of(" \t"));
  return line.substr(0, line.find_last_not_of(" \t") + 1);
}

// The pool step against a real libvirt daemon whose pool "default" holds the
// directory: another pool name is not defined on it (libvirt refuses with
// "Storage source conflict"), the holder is named and used.
TEST(RealLibvirtHostInit, APoolOfAnotherNameOnTheDirectoryIsUsed) {
  // Where no sandbox can be had, the test is skipped here.
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  HostLayout layout;
  layout.pool_target = box->root() + "/images";
  ::testing::internal::CaptureStdout();
  zelvorn::resources::setup_storage_pool("images", layout, false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Storage pool 'default' already holds " + layout.pool_target +
                     ": using it instead of defining 'images'"),
            std::string::npos)
      << out;
  // With --name the listing holds pool names and no paths, so the directory called images cannot
  // cause a false match.
  const auto pools = box->virsh({"pool-list", "--all", "--name"});
  EXPECT_EQ(pools.out.find("images"), std::string::npos) << pools.out;
  const auto info = box->virsh({"pool-info", "default"});
  EXPECT_NE(info.out.find("running"), std::string::npos) << info.out;
  const std::string autostart = info.out.substr(info.out.find("Autostart:"));
  // "Autostart:" is 10 characters long, so the value starts right after them. If the label were
  // absent, the substr above would throw and fail the test.
  EXPECT_EQ(cli_trim_line(autostart.substr(10)), "yes") << info.out;

  // Another directory: the pool is made there as asked.
  layout.pool_target = box->root() + "/more";
  // The directory has to exist before the pool is set up on it, and its status is asserted so that
  // a failure here is not blamed on the pool step.
  ASSERT_EQ(box->run({"mkdir", "-p", layout.pool_target}).status, 0);
  zelvorn::resources::setup_storage_pool("more", layout, false);
  EXPECT_NE(box->virsh({"pool-info", "more"}).out.find("running"), std::string::npos);
  // A definition that fails for another reason still fails.
  layout.pool_target = box->root() + "/other";
  // No pool holds this directory, so there is none to fall back on and the error from the
  // definition has to come through.
  EXPECT_THROW(zelvorn::resources::setup_storage_pool("bad/name", layout, false), zelvorn::RunException);
}

}  // namespace
