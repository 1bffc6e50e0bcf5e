// SPDX-License-Identifier: GPL-3.0-or-later
// Auto Detect in the real window (offscreen): 14 silent ports and one simulated supply
// as ttyS links to pseudo-terminals, time from the click to the chooser shown.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "sim/Pty_master.h"
#include "sim/Pty_supply.h"
#include "ui/Main.h"

// Sets up a temporary folder of port links, then clicks the detect button five times in a fresh
// window, first without bus timers and then with them. The chooser is replaced by a callback that
// notes the time, which ends each measurement without a dialog.
int main(int argc, char** argv)
{
    // Qt picks its platform plugin while the application object is constructed, so this must come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir folder;
    const std::string dir = folder.path().toStdString();
    std::vector<int> silent;
    for (int n = 1; n <= 15; ++n) {
        // Number 8 would become ttyS7, the name the simulated supply's link takes below; the other
        // 14 become ttyS0 to ttyS14.
        if (n == 8)
            continue;
        pty_master m = open_pty_master();
        // The master ends stay open until all runs are over, and nothing here answers on them.
        silent.push_back(m.fd);
        std::filesystem::create_symlink(m.slave_path, dir + "/ttyS" + std::to_string(n - 1));
    }
    pty_supply_options opt;
    opt.link = dir + "/ttyS7";
    opt.line_rate = 9600;
    pty_supply supply(supply_config{}, opt);

    for (bool timers : {false, true}) {
        TCommandFrm w;
        w.detect_options.device_folder = dir;
        w.detect_options.by_id_folder = dir + "/by-id";
        w.engine.set_modes(timers, false);
        if (timers)
            w.cbTimers->setChecked(true);
        std::chrono::steady_clock::time_point shown;
        std::size_t found = 0;
        w.dialogs.choose_port = [&](QWidget*, const std::vector<std::string>& names, const std::vector<std::string>&) {
            // The first statement, so that counting the names is not timed. The click loop reads
            // shown as soon as mouseClick returns, so detection has to reach this callback within
            // the click.
            shown = std::chrono::steady_clock::now();
            found = names.size();
            return -1;
        };
        w.show();
        std::vector<double> ms;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            QTest::mouseClick(w.DetectBtn, Qt::LeftButton);
            ms.push_back(std::chrono::duration<double, std::milli>(shown - start).count());
        }
        // Sorting puts the minimum first and the maximum last; with five runs the median is ms[2].
        std::sort(ms.begin(), ms.end());
        std::printf("Auto Detect, %s, 14 silent ports + 1 supply (found %zu): click to chooser "
                    "min %.0f ms, median %.0f ms, max %.0f ms\n",
                    timers ? "bus timers" : "no bus timers", found, ms.front(), ms[ms.size() / 2], ms.back());
    }
    for (int fd : silent)
        ::close(fd);
    return 0;
}
