// SPDX-License-Identifier: GPL-3.0-or-later
// The port as a shell sees it: a brontel-cli that is killed while it holds the supply's
// line leaves it free for the next run, by a user without root too; a lock left by some
// other program that has ended is passed, with a note; and scan says when an answer
// looks like noise.

#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/Cli_fixture.h"

namespace {

// brontel-cli with args, as the unprivileged user 65534 when this is root.
sim_process cli_as_user(std::vector<std::string> args)
{
    if (geteuid() != 0)
        return sim_process(BRONTEL_CLI_PATH, args);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", BRONTEL_CLI_PATH});
    return sim_process("/usr/bin/setpriv", args);
}

TEST(cli_port_lock, KilledHolderLeavesThePortFree)
{
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv to run brontel-cli without root";
    sim_supply supply({"--mode", "untimed"});
    ASSERT_EQ(chmod(supply.path().c_str(), 0666), 0);
    {
        sim_process holder(BRONTEL_CLI_PATH,
                           {"--bus-timers", "off", "--port", supply.path(), "watch", "0x3E", "--interval", "5"});
        ASSERT_NE(holder.first_line().find("watch 0x3E"), std::string::npos) << holder.error_output();
        kill(holder.pid(), SIGKILL);
        holder.wait();
    }
    // The line comes free within a bounded wait, not for good.
    std::optional<int> status;
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        sim_process again = cli_as_user({"--bus-timers", "off", "--port", supply.path(), "read", "0x3E"});
        status = again.wait();
        err = again.error_output();
    } while (status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("in use"), std::string::npos) << err;
}

TEST(cli_port_lock, LockOfAnEndedProgramIsPassedWithANote)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "without root the system refuses the open itself";
    sim_supply supply({"--mode", "untimed"});
    const pid_t ended = fork();
    if (ended == 0) {
        const int fd = ::open(supply.path().c_str(), O_RDWR | O_NOCTTY);
        _exit(fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 0 : 1);
    }
    int child_status = -1;
    ASSERT_EQ(waitpid(ended, &child_status, 0), ended);
    ASSERT_EQ(child_status, 0);

    sim_process cli(BRONTEL_CLI_PATH, {"--bus-timers", "off", "--port", supply.path(), "read", "0x3E"});
    EXPECT_EQ(cli.wait(), 0) << cli.error_output();
    EXPECT_NE(cli.error_output().find(supply.path() + ": opened past a lock left by a program that has ended"),
              std::string::npos)
        << cli.error_output();
}

}  // namespace

namespace {

// What scan says of a port whose identification looks like noise: found, with the
// doubt beside it; a supply's own answer stays a bare name.
TEST(cli_scan, SaysWhenAnAnswerLooksLikeNoise)
{
    sim_supply supply({"--mode", "untimed"});
    sim_supply noise({"--mode", "untimed", "--model", "UUUUUUU", "--serial", "UUUUUUUU"});
    temp_folder dir;
    std::filesystem::create_symlink(supply.path(), dir.path / "ttyS1");  // COM2
    std::filesystem::create_symlink(noise.path(), dir.path / "ttyS3");   // COM4
    const std::string folder = dir.path.string();

    cli_result scan = run_cli_with({"--bus-timers", "off", "--device-folder", folder, "scan"});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, "COM2\nCOM4: UUUUUUU, serial UUUUUUUU (looks like noise: the same byte repeated)\n");

    cli_result json = run_cli_with({"--json", "--bus-timers", "off", "--device-folder", folder, "scan"});
    const std::size_t split = json.out.find('\n');
    ASSERT_NE(split, std::string::npos) << json.out;
    const auto com2 = nlohmann::json::parse(json.out.substr(0, split));
    const auto com4 = nlohmann::json::parse(json.out.substr(split + 1));
    EXPECT_EQ(com2["port"], "COM2");
    EXPECT_FALSE(com2.contains("plausible"));
    EXPECT_EQ(com4["port"], "COM4");
    EXPECT_EQ(com4["plausible"], false);
    EXPECT_EQ(com4["doubt"], "the same byte repeated");
}

}  // namespace
