// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/Port_scan.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"

namespace {

// Tries a list of serial ports in parallel and records how the attempt on each one ended. The
// constructor fixes the list, start() gives every target a thread in run(), and put() stores a new
// state before handing it to the caller's callback. The states and the pointers to live ports
// share one mutex, so cancel() can interrupt a port that another thread is using. Results are
// final only after wait() has joined the workers.
std::string canonical_or_self(const std::string& path)
{
    std::error_code ec;
    const auto p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

// Up to the first zero byte, as the window shows identification texts.
std::string shown(const std::string& s)
{
    return s.substr(0, s.find('\0'));
}

bool printable(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool one_byte_repeated(const std::string& s)
{
    // A single character does not count as repeated, so a one-character text such as "7" is not
    // doubted by itself.
    return s.size() > 1 && s.find_first_not_of(s.front()) == std::string::npos;
}

} // namespace

std::string identity_doubt(const std::string& model, const std::string& serial)
{
    // A supply pads its texts with zero bytes: they are judged as shown.
    const std::string m = shown(model), n = shown(serial);
    // The raw texts are joined first because two texts of nothing but zero bytes are empty once
    // cut and would pass the second test. That second test catches texts with different fillers,
    // such as "UUU" and "AAA".
    if (one_byte_repeated(model + serial) || (one_byte_repeated(m) && one_byte_repeated(n)))
        return "the same byte repeated";
    if (!printable(m) || !printable(n))
        return "not printable text";
    // An empty identification is an incomplete one, which the connect itself reports.
    return {};
}

port_scan::port_scan(port_scan_options options) : opt(std::move(options))
{
    const ovax_ser_com namer(opt.device_folder);
    std::set<std::string> devices;
    for (int n = 1; n <= 15; ++n) {
        std::string name = "COM" + std::to_string(n);
        // A COM device that does not exist keeps its plain path, so the set still holds an entry
        // for it.
        devices.insert(canonical_or_self(namer.device_path(name)));
        list.push_back({name, {}});
    }
    std::vector<serial_device> described;
    if (opt.list_devices)
        described = opt.list_devices(opt.by_id_folder);
    for (const stable_name& s : list_stable_names(opt.by_id_folder)) {
        // A device already tried as a COM name, or through another of its links.
        if (!devices.insert(s.target).second)
            continue;
        std::string description = s.target;
        for (const serial_device& d : described)
            if (d.by_id == s.link || canonical_or_self(d.path) == s.target)
                description = d.description();
        list.push_back({s.link, description});
    }
    // The three vectors run parallel to the list and are not resized again, so an index stays
    // valid for all threads.
    states.resize(list.size());
    ports.resize(list.size(), nullptr);
    for (std::size_t i = 0; i < list.size(); ++i)
        states[i].index = i;
}

port_scan::~port_scan()
{
    // Cancelling first keeps the wait short, and the join is required because destroying a
    // joinable std::thread ends the program.
    cancel();
    wait();
}

void port_scan::start(report_fn report, std::function<void()> finished)
{
    on_report = std::move(report);
    on_finished = std::move(finished);
    // Set before the first worker exists; otherwise a quick worker could count down to zero while
    // others were still to be started.
    running = list.size();
    if (list.empty() && on_finished)
        on_finished();
    for (std::size_t i = 0; i < list.size(); ++i)
        workers.emplace_back([this, i] { run(i); });
}

void port_scan::cancel()
{
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    // A non-null entry is a port whose engine is still alive, because run() clears its entry under
    // this same lock.
    for (ovax_ser_com* p : ports)
        if (p)
            p->cancel();
}

std::vector<scan_report> port_scan::wait()
{
    // The joinable test lets this run twice, as when the caller waits and the destructor then
    // waits again.
    for (std::thread& t : workers)
        if (t.joinable())
            t.join();
    std::lock_guard<std::mutex> lock(mutex);
    return states;
}

std::vector<std::string> port_scan::found() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const scan_report& r : states)
        if (r.state == scan_state::found)
            names.push_back(list[r.index].name);
    return names;
}

void port_scan::put(const scan_report& r)
{
    {
        // The lock ends before the callback runs, so a callback may call found() or cancel()
        // without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex);
        states[r.index] = r;
    }
    if (on_report)
        on_report(r);
}

void port_scan::run(std::size_t index)
{
    scan_report r;
    r.index = index;
    {
        ovax_protocol engine;
        auto owned = std::make_unique<ovax_ser_com>(opt.device_folder);
        // The engine takes over the port, so this plain pointer is good only as long as the engine
        // lives.
        ovax_ser_com* port = owned.get();
        engine.attach_port(std::move(owned));
        engine.set_modes(opt.bus_timers, opt.checksums);
        engine.address = opt.address;
        bool go = false;
        {
            // Registered under the lock that cancel() takes: a cancel either sees this
            // port or is seen here.
            std::lock_guard<std::mutex> lock(mutex);
            go = !stop;
            if (go)
                ports[index] = port;
        }
        if (go) {
            r.state = scan_state::trying;
            put(r);
            bool answered = false;
            try {
                answered = engine.connect(list[index].name);
            } catch (const ovax_com_except&) {
                // The line went away (or the scan was cancelled): no supply here.
            }
            if (answered) {
                r.state = scan_state::found;
                r.model = shown(engine.model());
                r.serial = shown(engine.serial_number());
                // Gets the texts as read, not the cut ones, since the zero bytes matter to the
                // first test there.
                r.doubt = identity_doubt(engine.model(), engine.serial_number());
            } else if (engine.last_connect().state == connect_state::open_failed) {
                r.why = engine.last_connect().why;
                r.state = r.why.reason == open_reason::no_such_device ? scan_state::no_device : scan_state::cannot_open;
            } else {
                r.state = scan_state::no_answer;
            }
            engine.close();
            port->close();
        }
        // A supply that answered stays found even if the scan was cancelled meanwhile. A worker
        // that never got to open its port also ends up here, as stop was set.
        if (stop && r.state != scan_state::found)
            r.state = scan_state::cancelled;
        // Declared after the engine, the lock is released before the engine is destroyed, and by
        // then cancel() can no longer reach the port.
        std::lock_guard<std::mutex> lock(mutex);
        ports[index] = nullptr;
    }
    put(r);
    // The atomic decrement lets just one worker see zero, and its own final report has already
    // gone out. The finished callback must not call wait(), which would join the thread it runs
    // on.
    if (--running == 0 && on_finished)
        on_finished();
}

std::string scan_state_text(const scan_report& r)
{
    switch (r.state) {
    case scan_state::waiting: return "waiting";
    case scan_state::trying: return "trying";
    case scan_state::no_device: return "no device";
    case scan_state::cannot_open: return "cannot open";
    case scan_state::no_answer: return "no answer";
    case scan_state::cancelled: return "cancelled";
    case scan_state::found:
        return r.model + ", serial " + r.serial + (r.doubt.empty() ? "" : " (looks like noise: " + r.doubt + ")");
    }
    return {};
}
