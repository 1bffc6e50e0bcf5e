// SPDX-License-Identifier: GPL-3.0-or-later
// POSIX-only details of the serial port: exclusive use, line settings, the raw byte
// path, scripted recovery cycles and a vanishing device. What every backend must do
// is in test_port_contract.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"
#include "sim/Pty_supply.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Test_util.h"

using namespace std::chrono_literals;
using steady = test_clock;

namespace {

// Answers each byte the port sends with the next chunk of a script; once the script is
// used up, with the fallback chunk (empty: silence).
class scripted_peer {
public:
    scripted_peer(pty_pair& line, std::deque<vbyte> answers, vbyte otherwise = {})
        : pty(line), script(std::move(answers)), fallback(std::move(otherwise)), worker([this] { run(); })
    {
    }
    ~scripted_peer()
    {
        stop = true;
        worker.join();
    }
    vbyte heard() const { return received; }  // read only after the port is done

private:
    void run()
    {
        while (!stop) {
            vbyte in = pty.read_some(1, 20ms);
            if (in.empty())
                continue;
            received.push_back(in[0]);
            vbyte out = fallback;
            if (!script.empty()) {
                out = script.front();
                script.pop_front();
            }
            if (!out.empty())
                pty.write(out);
        }
    }

    pty_pair& pty;
    std::deque<vbyte> script;
    vbyte fallback;
    vbyte received;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// Opens path in a child process that runs as an unprivileged user (root would pass both
// file modes and TIOCEXCL) and reports why the open failed; none when the child could
// not become that user.
std::optional<open_failure> open_as_another_user(const std::string& path)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return std::nullopt;
    pid_t child = fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(1);
        ovax_ser_com port;
        port.open(path);
        open_failure f = port.open_error();
        _exit(::write(pipe_fds[1], &f, sizeof f) == sizeof f ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    open_failure f;
    // The child cannot block: the open is non-blocking, so its end closes the pipe.
    ssize_t n = child > 0 ? ::read(pipe_fds[0], &f, sizeof f) : -1;
    ::close(pipe_fds[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    if (n != sizeof f)
        return std::nullopt;
    return f;
}

class SerCom : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port.open(pty.slave_path())); }
    pty_pair pty;
    ovax_ser_com port;
};

} // namespace

TEST(SerComNames, TableAndDevicePaths)
{
    ASSERT_EQ(port_names.size(), 16u);
    EXPECT_EQ(port_names[0], "COM1");
    EXPECT_EQ(port_names[15], "COM16");
    ovax_ser_com port("/tmp/brontel-names");
    EXPECT_EQ(port.device_path("COM1"), "/tmp/brontel-names/ttyS0");
    EXPECT_EQ(port.device_path("COM16"), "/tmp/brontel-names/ttyS15");
    for (const char* unchanged : {"COM17", "COM0", "com1", "/dev/ttyUSB0", "COM1 "})
        EXPECT_EQ(port.device_path(unchanged), unchanged);
    EXPECT_EQ(ovax_ser_com().device_path("COM2"), "/dev/ttyS1");
}

TEST(SerComNames, ConstructorByIndexOpensTheComName)
{
    pty_pair first, last;
    auto dir = std::filesystem::temp_directory_path() / ("brontel-idx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(first.slave_path(), dir / "ttyS0");
    std::filesystem::create_symlink(last.slave_path(), dir / "ttyS15");
    {
        ovax_ser_com com1(0, dir.string());
        ovax_ser_com com16(15, dir.string());
        EXPECT_TRUE(com1.is_opened());
        EXPECT_TRUE(com16.is_opened());
        EXPECT_EQ(com1.port_kind(), "COM");
        ovax_ser_com unused(dir.string());
        auto made = unused.create(1);  // ttyS1 does not exist
        EXPECT_FALSE(made->is_opened());
        com1.close();
        EXPECT_TRUE(unused.create(0)->is_opened()) << "made ports look in their maker's folder";
        auto factory_made = ovax_ser_com::factory(dir.string())();
        EXPECT_FALSE(factory_made->is_opened());
        EXPECT_TRUE(factory_made->open("COM1"));
    }
    std::filesystem::remove_all(dir);
}

TEST_F(SerCom, ExclusiveWhileHeldAndFreeAfterClose)
{
    ovax_ser_com other;
    EXPECT_FALSE(other.open(pty.slave_path()));
    int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {  // root passes TIOCEXCL; the lock still keeps it out
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    port.close();
    EXPECT_FALSE(port.is_opened());
    EXPECT_TRUE(other.open(pty.slave_path()));
}

TEST_F(SerCom, ReopenWhileOpenClosesFirst)
{
    int old_fd = static_cast<int>(port.native_handle());
    ASSERT_TRUE(port.open(pty.slave_path()));  // same name: must not collide with itself
    EXPECT_TRUE(port.is_opened());
    ovax_ser_com other;
    EXPECT_FALSE(other.open(pty.slave_path()));
    EXPECT_TRUE(fcntl(old_fd, F_GETFD) == -1 || old_fd == port.native_handle());
}

TEST_F(SerCom, LineIsRaw9600EightNoneOneWithoutFlowControl)
{
    termios t{};
    ASSERT_EQ(tcgetattr(static_cast<int>(port.native_handle()), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST_F(SerCom, EveryByteValuePassesBothWays)
{
    vbyte all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    pty.write(all);
    EXPECT_EQ(port.read(256), all);
    port.write(all);
    EXPECT_EQ(pty.read_some(256, 1000ms, 100ms), all);
    port.write_byte(0x00);
    port.write({});
    EXPECT_EQ(pty.read_some(2, 200ms), vbyte{0x00});
}

TEST_F(SerCom, TransferByteWritesThenReads)
{
    scripted_peer peer(pty, {{0x00}, {0x05}});
    EXPECT_EQ(port.transfer_byte(0x13), 0x00);
    EXPECT_EQ(port.transfer_byte(0x3E), 0x05);
    EXPECT_EQ(port.write_read({0x10}, 3), vbyte{});  // script used up: silence
}

TEST_F(SerCom, ResyncCyclesUntilAChunkEndsInSync)
{
    scripted_peer peer(pty, {{0x12, 0xF0, 0x34}, {0x55, 0xF0}});
    vbyte sent, received;
    port.resync(sent, received);
    EXPECT_EQ(sent, (vbyte{0xF0, 0xF0}));
    EXPECT_EQ(received, (vbyte{0x12, 0xF0, 0x34, 0x55, 0xF0}));
}

TEST_F(SerCom, HangUpEndsReadsAtOnceAndFailsWrites)
{
    EXPECT_FALSE(port.line_gone());
    pty.close_master();
    EXPECT_TRUE(port.line_gone());
    auto t0 = steady::now();
    EXPECT_TRUE(port.read(10).empty());
    EXPECT_LT(elapsed_ms(t0), 150);  // not the 210 ms time-out, and no spinning
    EXPECT_THROW(port.write_byte(0x12), ovax_com_except);
    EXPECT_THROW(port.write({0x12, 0x00}), ovax_com_except);
    vbyte sent, received;
    try {
        port.resync(sent, received);
        FAIL() << "resync on a vanished device must throw";
    } catch (const ovax_com_except& e) {
        EXPECT_EQ(e.code, err_no_port);
    }
    EXPECT_TRUE(sent.empty());
    port.close();
    EXPECT_FALSE(port.line_gone());  // nothing open, nothing gone
}

TEST(SerComOpen, KeepsWhyItFailed)
{
    ovax_ser_com port;
    EXPECT_FALSE(port.open("/nonexistent/brontel-port"));
    EXPECT_EQ(port.open_error().reason, open_reason::no_such_device);
    EXPECT_EQ(port.open_error().system_code, ENOENT);

    auto file = std::filesystem::temp_directory_path() / ("brontel-file-" + std::to_string(getpid()));
    { std::ofstream(file) << "not a line"; }
    EXPECT_FALSE(port.open(file.string()));
    EXPECT_EQ(port.open_error().reason, open_reason::not_serial);
    EXPECT_EQ(port.open_error().system_code, ENOTTY);
    std::filesystem::remove(file);

    pty_pair line;
    ovax_ser_com holder;
    ASSERT_TRUE(holder.open(line.slave_path()));
    // Here the lock keeps a second opener out (root passes TIOCEXCL); for anyone else
    // the system already refuses the open.
    EXPECT_FALSE(port.open(line.slave_path()));
    EXPECT_EQ(port.open_error().reason, open_reason::held_by_another);
    EXPECT_TRUE(port.open_error().system_code == EWOULDBLOCK || port.open_error().system_code == EBUSY);
    ASSERT_EQ(chmod(line.slave_path().c_str(), 0666), 0);  // the mode lets anyone in
    std::optional<open_failure> other = open_as_another_user(line.slave_path());
    ASSERT_TRUE(other) << "no unprivileged user to open as";
    EXPECT_EQ(other->reason, open_reason::held_by_another);
    EXPECT_EQ(other->system_code, EBUSY) << "TIOCEXCL";

    holder.close();
    ASSERT_EQ(chmod(line.slave_path().c_str(), 0), 0);
    other = open_as_another_user(line.slave_path());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->reason, open_reason::permission_denied);
    EXPECT_EQ(other->system_code, EACCES);
}

TEST(SerComArrivals, FirstLastAndLargestGapOfTheLatestRead)
{
    // A supply on a line paced at 1200 baud answers each byte of a bus-timered frame as
    // it arrives, so the answers come about 8.3 ms apart (still within the 20 ms that
    // would end the read).
    pty_supply_options paced;
    paced.line_rate = 1200;
    pty_supply supply(supply_config{}, paced);
    ovax_ser_com port;
    ASSERT_TRUE(port.open(supply.slave_path()));
    port.write({0x13, 0x3E, 0x02, 0x03});
    EXPECT_EQ(port.read(4), (vbyte{0x00, 0x05, 0x01, 0xD6}));
    const auto& a = port.last_arrivals();
    EXPECT_EQ(a.count, 4);
    EXPECT_GE(a.max_gap, 4ms) << "bytes a byte time apart";
    EXPECT_LE(a.max_gap, std::chrono::duration_cast<std::chrono::microseconds>(a.last - a.first));

    EXPECT_TRUE(port.read(1).empty());
    EXPECT_EQ(port.last_arrivals().count, 0) << "a read that got nothing";
}

// A scan that gives up ends a read that would wait two seconds, from another thread,
// and the port sends nothing after.
TEST(SerialCancel, EndsABlockedReadAndEveryLaterWrite)
{
    pty_pair line;
    ovax_ser_com port;
    ASSERT_TRUE(port.open(line.slave_path()));
    const auto start = steady::now();
    std::thread canceller([&] {
        // Long enough for the read to be waiting in poll; the bound below is what counts.
        std::this_thread::sleep_for(100ms);
        port.cancel();
    });
    const vbyte got = port.read(100);  // 2010 ms of deadline
    const long took = elapsed_ms(start);
    canceller.join();
    EXPECT_TRUE(got.empty());
    EXPECT_LT(took, 500);

    EXPECT_EQ(port_error_of([&] { port.write_byte(0x55); }), err_timeout);
    EXPECT_EQ(port_error_of([&] { port.read_byte(); }), err_timeout);
    vbyte sent, received;
    EXPECT_EQ(port_error_of([&] { port.resync(sent, received); }), err_no_port);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(line.read_some(16, 50ms).empty()) << "nothing reached the line";
    port.close();
    EXPECT_FALSE(port.open(line.slave_path())) << "a cancelled port opens nothing more";
}
