// The rsync command line of `sync`: only an IP address as the destination,
// only a plain user name, and nothing that can turn into an option.
#include <gtest/gtest.h>

#include "cli/errors.hpp"
#include "commands/sync.hpp"

using zelvorn::commands::rsync_command;

TEST(RsyncCommand, CopiesTheTreeContentsWithTheTemporaryKey) {
  // The key path contains a space, so the expected --rsh value puts it in single quotes. Without
  // them the ssh command would be split at the space and the key path cut in two.
  auto argv = rsync_command("/tmp/k dir/id_ssh_0a1b2c3d", "/src/project", "ubuntu", "10.0.0.5", "/opt/core/");
  // The "--" ends the options before the two paths. The source gains a trailing slash, which makes
  // rsync copy the contents of project and not the directory itself.
  EXPECT_EQ(argv, (std::vector<std::string>{"rsync", "--archive", "--recursive", "--verbose", "--compress",
                                            "--protect-args",
                                            "--rsh=ssh -i '/tmp/k dir/id_ssh_0a1b2c3d' -o IdentitiesOnly=yes",
                                            "--exclude=.*", "--exclude=__pycache__", "--exclude=output", "--",
                                            "/src/project/", "ubuntu@10.0.0.5:/opt/core/"}));
  // An IPv6 address is put in brackets to keep its own colons apart from the one before the remote
  // path.
  EXPECT_EQ(rsync_command("/k", "/src/", "u", "fd00::1", "/t").back(), "u@[fd00::1]:/t");
}

TEST(RsyncCommand, RefusesWhatIsNotAnAddressOrAUser) {
  // Even "[::1]" is refused, since the brackets are added by rsync_command and a caller passes the
  // bare address.
  for (const char* ip : {"", "-oProxyCommand=sh", "host.example", "10.0.0.5 -e sh", "10.0.0.256", "10.0.0.5:22",
                         "user@10.0.0.5", "[::1]"}) {
    EXPECT_THROW(rsync_command("/k", "/src", "ubuntu", ip, "/t"), zelvorn::InvalidValue) << ip;
  }
  for (const char* user : {"", "-oProxyCommand=sh", "a b", "root@evil", "a:b", "x/y", "a'b"}) {
    EXPECT_THROW(rsync_command("/k", "/src", user, "10.0.0.5", "/t"), zelvorn::InvalidValue) << user;
  }
}
