// SPDX-License-Identifier: GPL-3.0-or-later
// The parallel scan against real pseudo-terminals: COM names as ttyS links and adapters
// as stable-name links in temporary folders, silent lines and simulated supplies.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "port/Ovax_ser_com.h"
#include "protocol/Port_scan.h"
#include "sim/Pty_supply.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Temp_dir.h"
#include "tests/support/Test_util.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the supplies and silent lines go before the folders
// that hold their links.
struct scan_rig {
    temp_dir com{"brontel-scan-com"};
    temp_dir by_id{"brontel-scan-by-id"};
    std::vector<std::unique_ptr<pty_pair>> silent;
    std::vector<std::unique_ptr<pty_supply>> supplies;

    // COM numbers start at one and ttyS numbers at zero: COM3 is the link ttyS2.
    std::string com_link(int n) const { return (com.path / ("ttyS" + std::to_string(n - 1))).string(); }
    std::string id_link(const std::string& name) const { return (by_id.path / name).string(); }
    const std::string& add_silent(const std::string& link)
    {
        // The pair is kept in the rig so that the device goes on existing; nothing ever answers on
        // it.
        silent.push_back(std::make_unique<pty_pair>());
        fs::create_symlink(silent.back()->slave_path(), link);
        return silent.back()->slave_path();
    }
    // The returned reference stays valid when more supplies are added, because the vector holds
    // pointers and the objects themselves do not move.
    pty_supply& add_supply(const std::string& link)
    {
        pty_supply_options opt;
        opt.link = link;
        supplies.push_back(std::make_unique<pty_supply>(supply_config{}, opt));
        return *supplies.back();
    }
    port_scan_options options() const
    {
        port_scan_options o;
        o.device_folder = com.path.string();
        o.by_id_folder = by_id.path.string();
        // An empty list keeps adapters plugged into the test machine from changing the
        // descriptions.
        o.list_devices = [](const std::string&) { return std::vector<serial_device>{}; };
        o.bus_timers = true;
        return o;
    }
};

std::vector<std::string> names_of(const port_scan& scan)
{
    std::vector<std::string> names;
    for (const scan_target& t : scan.targets())
        names.push_back(t.name);
    return names;
}

} // namespace

TEST(PortScan, ComNamesFirstThenAdaptersEachDeviceOnce)
{
    scan_rig rig;
    const std::string& com3 = rig.add_silent(rig.com_link(3));
    rig.add_supply(rig.com_link(2));
    pty_supply& adapter = rig.add_supply(rig.id_link("usb-Maker_Cable_A1-if00-port0"));
    // The same adapter by a second stable name, and COM3's device by one: tried once.
    fs::create_symlink(adapter.slave_path(), rig.id_link("usb-Maker_Cable_A1-if00-port0-again"));
    fs::create_symlink(com3, rig.id_link("usb-Other_Cable-if00"));
    rig.add_silent(rig.id_link("usb-Quiet_Cable-if00"));
    // A stable name that leads nowhere is dropped from the targets, unlike a COM name without a
    // device, which stays listed and ends as no_device.
    fs::create_symlink(rig.com.path / "missing", rig.id_link("usb-Dangling-if00"));

    port_scan_options opt = rig.options();
    opt.list_devices = [&](const std::string&) {
        serial_device d;
        // Given by device path and not by link, so the description can reach the target only if
        // the scan follows the link to its device.
        d.path = adapter.slave_path();
        d.manufacturer = "Maker";
        d.product = "Cable";
        d.serial = "A1";
        return std::vector<serial_device>{d};
    };
    port_scan scan(opt);
    std::vector<std::string> want;
    // All fifteen COM names are expected although just COM2 and COM3 exist, which puts the two
    // adapters at indexes 15 and 16.
    for (int n = 1; n <= 15; ++n)
        want.push_back("COM" + std::to_string(n));
    want.push_back(rig.id_link("usb-Maker_Cable_A1-if00-port0"));
    want.push_back(rig.id_link("usb-Quiet_Cable-if00"));
    // Stops the test on a mismatch, since the lines below index the targets by fixed positions.
    ASSERT_EQ(names_of(scan), want);
    EXPECT_EQ(scan.targets()[15].description, "Maker Cable, serial A1");
    EXPECT_EQ(scan.targets()[16].description, fs::canonical(rig.silent.back()->slave_path()).string())
        << "an adapter the system does not describe is named by its device";
    EXPECT_TRUE(scan.targets()[0].description.empty());

    // The callbacks run while this thread goes on, so the reports and the flag are shared under
    // this mutex.
    std::mutex m;
    std::vector<scan_report> reports;
    bool done = false;
    std::condition_variable cv;
    const auto start = test_clock::now();
    scan.start(
        [&](const scan_report& r) {
            std::lock_guard<std::mutex> lock(m);
            reports.push_back(r);
        },
        [&] {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
    const std::vector<scan_report> final_states = scan.wait();
    const long took = elapsed_ms(start);
    {
        // The test does not assume that the finish callback has run when wait() returns. Once done
        // is seen, the reports can be read below without the lock.
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
    }
    // Found ports come in target order, COM2 at index 1 before the adapter at index 15.
    EXPECT_EQ(scan.found(), (std::vector<std::string>{"COM2", rig.id_link("usb-Maker_Cable_A1-if00-port0")}));
    EXPECT_EQ(final_states[1].state, scan_state::found);
    EXPECT_EQ(scan_state_text(final_states[1]), "OV-1200, serial SIM00001");
    EXPECT_EQ(final_states[0].state, scan_state::no_device);
    EXPECT_EQ(final_states[2].state, scan_state::no_answer);
    EXPECT_EQ(final_states[16].state, scan_state::no_answer);
    // Every port reported trying before its end, and ended exactly once.
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Two reports per port are expected: one for trying and one for the final state.
        const auto n = std::count_if(reports.begin(), reports.end(), [&](const scan_report& r) { return r.index == i; });
        EXPECT_EQ(n, 2) << want[i];
    }
    // Ports at once: one silent port alone takes several hundred milliseconds.
    EXPECT_LT(took, 1500);

    // Every port ended closed: each opens again at once.
    ovax_ser_com again(rig.com.path.string());
    EXPECT_TRUE(again.open("COM3"));
    EXPECT_TRUE(again.open(rig.id_link("usb-Maker_Cable_A1-if00-port0")));
}

TEST(PortScan, CancelEndsBlockedPortsAndSendsNothingMore)
{
    scan_rig rig;
    // Every COM name gets a silent line; one without a device would end as no_device and never be
    // there to cancel.
    for (int n = 1; n <= 15; ++n)
        rig.add_silent(rig.com_link(n));
    port_scan scan(rig.options());
    std::mutex m;
    std::condition_variable cv;
    int trying = 0;
    scan.start([&](const scan_report& r) {
        std::lock_guard<std::mutex> lock(m);
        // The comparison adds 1 for a trying report and 0 for others, so the count reaches 15 once
        // every port has begun.
        trying += r.state == scan_state::trying;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // Cancelling earlier could catch ports that had not started, and the test would then not
        // show that a waiting port is released.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return trying == 15; }));
    }
    // Some sync bytes are on the line; then every port is waiting for an answer.
    ASSERT_FALSE(rig.silent[0]->read_some(1, 2s).empty());
    const auto start = test_clock::now();
    scan.cancel();
    const std::vector<scan_report> states = scan.wait();
    EXPECT_LT(elapsed_ms(start), 500);
    // No port may end as no_answer: that would mean it had run out its own waiting time and not
    // been stopped.
    for (const scan_report& r : states)
        EXPECT_EQ(r.state, scan_state::cancelled);
    EXPECT_TRUE(scan.found().empty());
    for (auto& line : rig.silent) {
        // Bytes sent before the cancel may still be buffered, so they are drained first; otherwise
        // the next read would take them for new traffic. The 300 ms that follow must stay silent.
        line->read_some(64, 0ms, 0ms);  // what went out before the cancel
        EXPECT_TRUE(line->read_some(1, 300ms).empty()) << "nothing sent after the cancel";
    }
    ovax_ser_com again(rig.com.path.string());
    EXPECT_TRUE(again.open("COM7")) << "closed after the cancel";
}
