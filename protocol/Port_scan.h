// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/Ovax_com.h"
#include "port/Serial_discovery.h"

class ovax_ser_com;

// What a parallel scan tries and how.
struct port_scan_options {
    // "COMn" names open <device_folder>/ttyS<n-1> (tests: a folder of links to
    // pseudo-terminals).
    std::string device_folder = "/dev";
    // Adapters are tried by their stable names in this folder.
    std::string by_id_folder = serial_by_id_folder;
    // The serial devices the system describes, for the adapters' descriptions.
    std::function<std::vector<serial_device>(const std::string& by_id_folder)> list_devices = list_serial_devices;
    // Each port's engine gets these, as the window's own would.
    bool bus_timers = false;
    bool checksums = false;
    int address = 0x12;
};

// One port the scan tries.
struct scan_target {
    std::string name;         // what Open takes: "COM3", or an adapter's stable name
    std::string description;  // an adapter's description; empty for COM names
};

enum class scan_state { waiting, trying, no_device, cannot_open, no_answer, found, cancelled };

// A port's state, reported whenever it changes.
struct scan_report {
    std::size_t index = 0;  // into targets()
    scan_state state = scan_state::waiting;
    std::string model;      // found: the supply's model and serial number
    std::string serial;
    // found: why the identification looks like noise on the line rather than a
    // supply's answer (identity_doubt); empty when it looks like one.
    std::string doubt;
    open_failure why;       // cannot_open, no_device: why the port did not open
};

// Tries "COM1" ... "COM15", then every adapter with a stable name whose device is not
// one of those, all at once: one engine per port, each on its own thread, each port's
// exchange the same as a connect. Every port ends closed.
class port_scan {
public:
    using report_fn = std::function<void(const scan_report&)>;

    // Lists the targets; nothing is opened before start().
    explicit port_scan(port_scan_options options);
    // Cancels and waits for the workers.
    ~port_scan();
    port_scan(const port_scan&) = delete;
    port_scan& operator=(const port_scan&) = delete;

    const std::vector<scan_target>& targets() const { return list; }

    // Starts one worker per target. report is called on the workers' threads (and must
    // be safe there); finished once, on the last worker's thread, after every port has
    // ended closed.
    void start(report_fn report, std::function<void()> finished = {});
    // Thread-safe, returns at once: no port starts, each blocked read ends, nothing more
    // is sent. Workers still report, as cancelled.
    void cancel();
    bool cancelled() const { return stop.load(); }
    // Waits for every worker; the final state of each target.
    std::vector<scan_report> wait();
    // The names where a supply answered, in target order.
    std::vector<std::string> found() const;

private:
    void run(std::size_t index);
    void put(const scan_report& r);

    port_scan_options opt;
    std::vector<scan_target> list;
    std::vector<scan_report> states;
    std::vector<ovax_ser_com*> ports;  // each worker's port while it lives
    mutable std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> running{0};
    report_fn on_report;
    std::function<void()> on_finished;
    std::vector<std::thread> workers;
};

// Why an identification (the model and serial-number texts as read, zero bytes and
// all) looks like noise rather than a supply's: "the same byte repeated", "not
// printable text"; empty when it looks like a supply's. An untimed exchange takes any
// bytes that come as its answer, and the identification is read without a checksum
// (none in untimed mode, none asked for in a connect): a line that only sends noise
// "answers".
std::string identity_doubt(const std::string& model, const std::string& serial);

// The state as the progress list shows it: "trying", "no device", "no answer", "OV-1200,
// serial SIM00001", "UUUUUUU, serial UUUUUUUU (looks like noise: the same byte
// repeated)", ...
std::string scan_state_text(const scan_report& r);
