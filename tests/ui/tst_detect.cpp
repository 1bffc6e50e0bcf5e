// SPDX-License-Identifier: GPL-3.0-or-later
// Auto Detect in the real window, offscreen: the progress dialog, Cancel, and the
// chooser with adapters, against pseudo-terminals linked as ttyS and by-id names.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <filesystem>

#include "port/Ovax_ser_com.h"
#include "sim/Pty_supply.h"
#include "tests/support/Pty_pair.h"
#include "ui/Detect_progress.h"
#include "ui/Detectfrm.h"
#include "ui/Main.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Whole milliseconds on the steady clock, which a change of the system time does not move.
long ms_since(clock_type::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// Folders of links for "COMn" names and for stable names, and a window that scans them.
struct detect_rig {
    // Declared before the window, so the folder is removed only after the window is gone.
    QTemporaryDir folder;
    std::string com;
    std::string by_id;
    TCommandFrm w;
    int chooser_shown = 0;
    QStringList summaries;

    detect_rig()
    {
        com = folder.path().toStdString();
        by_id = com + "/by-id";
        fs::create_directories(by_id);
        w.detect_options.device_folder = com;
        w.detect_options.by_id_folder = by_id;
        // No adapter is described unless a test puts in its own list, so the descriptions do not
        // depend on the machine's devices.
        w.detect_options.list_devices = [](const std::string&) { return std::vector<serial_device>{}; };
        // Stands in for the modal chooser: it counts the call and answers -1, nothing chosen, so a
        // scan that finds something does not block the test.
        w.dialogs.choose_port = [this](QWidget*, const std::vector<std::string>&, const std::vector<std::string>&) {
            ++chooser_shown;
            return -1;
        };
        QObject::connect(&w, &TCommandFrm::detect_summary, [this](const QString& s) { summaries << s; });
        w.show();
    }
    // COM numbers start at 1 and ttyS numbers at 0: COM2 is ttyS1.
    std::string ttys(int n) const { return com + "/ttyS" + std::to_string(n - 1); }
};

// Runs f on each turn of the event loop while a modal dialog is up, until it says done.
void while_modal(const std::function<bool(QWidget* modal)>& f)
{
    // A click that opens a modal dialog returns only when the dialog has closed, so code written
    // after the click cannot reach it. The timer fires inside the dialog's own event loop. It has
    // no parent and deletes itself once f returns true.
    auto* timer = new QTimer;
    timer->setInterval(5);
    // f is copied into the handler, as the caller's object may be gone by the first tick. What f
    // itself captures by reference must still live as long as the timer does.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, f] {
        // The widget is null while no modal dialog is up, so f must cope with that.
        if (f(QApplication::activeModalWidget()))
            timer->deleteLater();
    });
    timer->start();
}

} // namespace

class detect_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void progress_then_cancel();
    void chooser_lists_adapters_with_descriptions();
    void noise_is_offered_with_its_doubt();
};

void detect_test::progress_then_cancel()
{
    detect_rig r;
    // The pairs must stay alive through the scan: each is a port that opens but has nobody at the
    // other end to answer, which keeps its row on "trying".
    std::vector<std::unique_ptr<pty_pair>> silent;
    for (int n = 1; n <= 15; ++n) {
        silent.push_back(std::make_unique<pty_pair>());
        fs::create_symlink(silent.back()->slave_path(), r.ttys(n));
    }
    // Connected to a supply elsewhere first: the scan ends that connection.
    pty_supply elsewhere(supply_config{});
    r.w.ComEd->setText(QString::fromStdString(elsewhere.slave_path()));
    QTest::mouseClick(r.w.OpenBtn, Qt::LeftButton);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));

    const auto clicked = clock_type::now();
    // -1 stands for a dialog that was not seen; the check after the scan tests for it before the
    // time limit.
    long shown_after = -1;
    clock_type::time_point cancelled;
    int trying_seen = 0;
    // Set up before the click on Auto Detect, which does not return until the scan is over.
    while_modal([&](QWidget* modal) {
        auto* progress = qobject_cast<TDetectProgressFrm*>(modal);
        // With no visible progress dialog, the watch goes on for up to 5 s and then ends itself,
        // so the timer does not run on into the following tests.
        if (!progress || !progress->isVisible())
            return ms_since(clicked) > 5000;
        if (shown_after < 0)
            shown_after = ms_since(clicked);
        // Counted afresh on each tick, so the figure is the number of rows on "trying" at one
        // moment.
        trying_seen = 0;
        for (int i = 0; i < progress->PortsTV->topLevelItemCount(); ++i)
            trying_seen += progress->PortsTV->topLevelItem(i)->text(1) == QStringLiteral("trying");
        // Cancel waits until all 15 are being tried at once, which a scan going port by port would
        // not reach.
        if (trying_seen < 15)
            return false;
        // Taken just before the click. The time is read again when the click on Auto Detect
        // returns, so it covers the whole way out: the scan's end, the dialog's closing and the
        // window's update.
        cancelled = clock_type::now();
        QTest::mouseClick(progress->CancelBtn, Qt::LeftButton);
        return true;
    });
    QTest::mouseClick(r.w.DetectBtn, Qt::LeftButton);
    const long cancel_took = ms_since(cancelled);

    QVERIFY2(shown_after >= 0 && shown_after < 300, qPrintable(QString::number(shown_after)));
    QCOMPARE(trying_seen, 15);
    QVERIFY2(cancel_took < 500, qPrintable(QString::number(cancel_took)));
    QCOMPARE(r.chooser_shown, 0);
    QCOMPARE(r.summaries, QStringList{QStringLiteral("Auto Detect cancelled")});
    // The connection made before the scan is not restored after the cancel.
    QVERIFY(!r.w.engine.is_open());
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(!r.w.CommandBox->isEnabled() && r.w.ComEd->isEnabled());
    // Every port is closed: each opens again.
    ovax_ser_com port(r.com);
    for (int n = 1; n <= 15; ++n)
        QVERIFY(port.open("COM" + std::to_string(n)));
}

void detect_test::chooser_lists_adapters_with_descriptions()
{
    detect_rig r;
    pty_supply_options at_com2;
    at_com2.link = r.ttys(2);
    pty_supply com2(supply_config{}, at_com2);
    pty_supply_options by_name;
    // This supply has no ttyS link, so the scan can find it only by its stable name.
    by_name.link = r.by_id + "/usb-FTDI_FT232R_USB_UART_A10K3BQZ-if00-port0";
    pty_supply adapter(supply_config{}, by_name);
    // COM2's device also has a stable name: it is tried, and offered, once.
    fs::create_symlink(com2.slave_path(), r.by_id + "/usb-Prolific_PL2303-if00-port0");
    // The description is keyed by the real device path, while the port is offered by its link
    // name. The tooltip expected below appears only if the two are matched through the link.
    const std::string adapter_device = fs::canonical(adapter.slave_path()).string();
    r.w.detect_options.list_devices = [&](const std::string&) {
        serial_device d;
        d.path = adapter_device;
        d.manufacturer = "FTDI";
        d.product = "FT232R USB UART";
        d.serial = "A10K3BQZ";
        d.vendor_id = "0403";
        d.product_id = "6001";
        d.driver = "ftdi_sio";
        return std::vector<serial_device>{d};
    };

    QStringList offered, tips;
    // The real chooser is built, read and clicked here without a modal loop. It writes the choice
    // through the pointer to `index`, which is declared first and so outlives it.
    r.w.dialogs.choose_port = [&](QWidget* owner, const std::vector<std::string>& names,
                                  const std::vector<std::string>& tooltips) {
        int index = -1;
        TADetectFrm chooser(owner, names, &index);
        chooser.set_tooltips(tooltips);
        for (int i = 0; i < chooser.ComLB->count(); ++i) {
            offered << chooser.ComLB->item(i)->text();
            tips << chooser.ComLB->item(i)->toolTip();
        }
        // Row 1 is the second name offered, the adapter; Ok then puts 1 into `index`.
        chooser.ComLB->setCurrentRow(1);
        chooser.OkBtn->click();
        return index;
    };
    QTest::mouseClick(r.w.DetectBtn, Qt::LeftButton);
    const QString adapter_name = QString::fromStdString(by_name.link);
    // Three links lead to two devices, and two names are offered. COM2 stands for the device that
    // also has a stable name.
    QCOMPARE(offered, (QStringList{QStringLiteral("COM2"), adapter_name}));
    // Only the adapter is in the device list, so COM2's tooltip is empty; the two lists still
    // match place by place.
    QCOMPARE(tips, (QStringList{QString(), QStringLiteral("FTDI FT232R USB UART, serial A10K3BQZ, USB 0403:6001, driver ftdi_sio")}));
    // The choice only fills the field; opening the port is a separate click.
    QCOMPARE(r.w.ComEd->text(), adapter_name);
    // The summary names each supply that answered, not only the chosen one.
    QCOMPARE(r.summaries, QStringList{QStringLiteral("Auto Detect: a supply answered on COM2, ") + adapter_name});

    // The bare stable name opens.
    QTest::mouseClick(r.w.OpenBtn, Qt::LeftButton);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));
}

// An answer that looks like noise is still offered (the exchange is the connect's), and
// the chooser's tooltip and the outcome say why it is doubtful.
void detect_test::noise_is_offered_with_its_doubt()
{
    detect_rig r;
    supply_config noise;
    noise.bus_timered = false;
    // Model and serial number are each a single letter repeated, the pattern the doubt below
    // names.
    noise.model = "UUUUUUU";
    noise.serial = "UUUUUUUU";
    pty_supply_options at_com4;
    at_com4.link = r.ttys(4);
    pty_supply com4(noise, at_com4);
    QStringList tips;
    r.w.dialogs.choose_port = [&](QWidget*, const std::vector<std::string>& names,
                                  const std::vector<std::string>& tooltips) {
        // The two lists run in parallel: there must be a tooltip, if only an empty one, for each
        // name.
        for (std::size_t i = 0; i < names.size(); ++i)
            tips << QString::fromStdString(names[i] + " | " + tooltips[i]);
        // Nothing is chosen, yet the summary still reports the supply and its doubt.
        return -1;
    };
    QTest::mouseClick(r.w.DetectBtn, Qt::LeftButton);
    const QString doubt =
        QStringLiteral("COM4 looks like noise, not a supply (the same byte repeated): UUUUUUU, serial UUUUUUUU");
    QCOMPARE(tips, QStringList{QStringLiteral("COM4 | ") + doubt});
    QCOMPARE(r.summaries, QStringList{QStringLiteral("Auto Detect: a supply answered on COM4; ") + doubt});
}

int main(int argc, char** argv)
{
    // The application object has to exist before any window is made, and it outlives the test
    // object declared after it.
    brontel_application app(argc, argv);
    detect_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_detect.moc"
