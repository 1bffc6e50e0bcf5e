// SPDX-License-Identifier: GPL-3.0-or-later
// The scan's verdict on what answered: a line that only sends noise "answers" an
// untimed identification, and is found with the doubt said beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "protocol/Port_scan.h"
#include "sim/Pty_supply.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A line that answers every request with a run of the same byte (and a sync byte with
// silence, so that the link recovery ends as it would on a quiet line).
class noisy_line {
public:
    explicit noisy_line(std::uint8_t b) : byte(b), worker([this] { run(); }) {}
    ~noisy_line()
    {
        stop = true;
        worker.join();
    }
    pty_pair pty;

private:
    void run()
    {
        while (!stop) {
            const vbyte heard = pty.read_some(64, std::chrono::milliseconds(20), std::chrono::milliseconds(2));
            if (!heard.empty() && heard.back() != 0xF0)
                pty.write(vbyte(20, byte));
        }
    }
    std::uint8_t byte;
    std::atomic<bool> stop{false};
    std::thread worker;
};

}  // namespace

TEST(ScanVerdict, IdentityDoubt)
{
    const std::string z(1, '\0');
    struct row {
        std::string model, serial, doubt;
    } rows[] = {
        {"OV-1200", "SIM00001", ""},
        {"OV-12" + z + z, "SIM00001", ""},  // padded with zero bytes
        {"UX-600" + z, "00000000", ""},     // a blank serial number is a supply's own
        {"UUUUUUU", "UUUUUUUU", "the same byte repeated"},
        {std::string(7, '\xFF'), std::string(8, '\xFF'), "the same byte repeated"},
        {std::string(7, '\0'), std::string(8, '\0'), "the same byte repeated"},
        {"AAAAAAA", "BBBBBBBB", "the same byte repeated"},
        {"OV\x01\x80"
         "200",
         "SIM00001", "not printable text"},
        {"OV-1200",
         "SIM\xEE\xEE"
         "001",
         "not printable text"},
    };
    for (const row& r : rows)
        EXPECT_EQ(identity_doubt(r.model, r.serial), r.doubt) << r.model;
}

TEST(ScanVerdict, NoiseIsFoundWithItsDoubt)
{
    temp_dir com("brontel-verdict");
    temp_dir by_id("brontel-verdict-id");
    noisy_line noise(0x55);
    fs::create_symlink(noise.pty.slave_path(), com.path / "ttyS3");  // COM4
    supply_config untimed;
    untimed.bus_timered = false;
    pty_supply_options at_com2;
    at_com2.link = (com.path / "ttyS1").string();
    pty_supply supply(untimed, at_com2);

    port_scan_options o;
    o.device_folder = com.path.string();
    o.by_id_folder = by_id.path.string();
    o.list_devices = [](const std::string&) { return std::vector<serial_device>{}; };
    o.bus_timers = false;
    port_scan scan(o);
    scan.start({});
    const std::vector<scan_report> reports = scan.wait();
    EXPECT_EQ(scan.found(), (std::vector<std::string>{"COM2", "COM4"}));
    EXPECT_EQ(reports[1].doubt, "");
    EXPECT_EQ(scan_state_text(reports[1]), "OV-1200, serial SIM00001");
    EXPECT_EQ(reports[3].doubt, "the same byte repeated");
    EXPECT_EQ(scan_state_text(reports[3]), "UUUUUUU, serial UUUUUUUU (looks like noise: the same byte repeated)");
}
