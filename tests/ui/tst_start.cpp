// SPDX-License-Identifier: GPL-3.0-or-later
// The window's command line, through the real start routine: this program runs itself
// as the tool (--as-brontel) and the child reports what its window shows, then closes it.
#include <cstdio>
#include <cstring>

#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include "ui/Main.h"

namespace {

// First argument that turns this test program into the tool: run_as_brontel() puts it in front of
// the arguments and main() takes it out again.
constexpr char as_brontel[] = "--as-brontel";

// Runs in the constructor of the start routine's application object: once the message
// loop runs, the main window is shown; report its port field and title and close it.
void report_main_window()
{
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The cast picks the main window out of whatever other top-level widgets exist.
            if (auto* window = qobject_cast<TCommandFrm*>(w)) {
                std::printf("ComEd: %s\ntitle: %s\n", qPrintable(window->ComEd->text()),
                            qPrintable(window->windowTitle()));
                // The child's output is a pipe and therefore buffered, so it is pushed out before
                // the window closes.
                std::fflush(stdout);
                // The parent waits for the child to end, and closing the window is what lets the
                // message loop finish.
                window->close();
            }
        }
    });
}

// What a child left behind. An exit_code of -1 stands for a crash or a time-out, so it matches
// none of the codes the tests expect.
struct run_result {
    int exit_code;
    QByteArray out;
    QByteArray err;
};

// Starts this same executable with the marker and the given arguments, waits for it to end and
// collects both output streams. The platform name reaches the child through its environment, not
// its command line.
run_result run_as_brontel(const QStringList& arguments, const QString& platform)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without the two display variables the child cannot reach a desktop session, and the platform
    // given below decides alone.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), QStringList{QString::fromLatin1(as_brontel)} + arguments);
    if (!p.waitForFinished(60'000)) {
        p.kill();
        // The second wait lets the killed process really end before its output is read and the
        // QProcess is destroyed.
        p.waitForFinished();
        return {-1, p.readAllStandardOutput(), "did not end"};
    }
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

} // namespace

class start_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void port_option_data();
    void port_option();
    void answers_data();
    void answers();
};

void start_test::port_option_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("field");
    QTest::newRow("none") << QStringList{} << QString();
    QTest::newRow("device path") << QStringList{"--port", "/dev/ttyUSB0"} << "/dev/ttyUSB0";
    QTest::newRow("short, COM name") << QStringList{"-p", "COM3"} << "COM3";
    // Qt takes its own option out before the tool reads the rest. The space in the path needs no
    // quoting, since arguments travel as a list and not through a shell.
    QTest::newRow("with Qt's own option") << QStringList{"-platform", "offscreen", "--port=/tmp/ovax psu"}
                                          << "/tmp/ovax psu";
    QTest::newRow("empty name") << QStringList{"--port", ""} << QString();
}

void start_test::port_option()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, field);
    const run_result r = run_as_brontel(arguments, QStringLiteral("offscreen"));
    QCOMPARE(r.exit_code, 0);
    // The whole output is compared, so a second report or a stray line on standard output fails
    // the test as well.
    QCOMPARE(QString::fromLocal8Bit(r.out),
             QStringLiteral("ComEd: %1\ntitle: Brontel\n").arg(field));
}

void start_test::answers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("out");  // the whole standard output, or a part of it
    QTest::addColumn<QString>("err");  // a part of the standard error
    // A platform that does not exist: --version and --help must not need one.
    const QString none = QStringLiteral("no-such-platform");
    const QString offscreen = QStringLiteral("offscreen");
    QTest::newRow("version") << QStringList{"--version"} << none << 0 << "Brontel " BRONTEL_VERSION "\n"
                             << QString();
    QTest::newRow("version after a port") << QStringList{"--port", "COM1", "-v"} << none << 0
                                          << "Brontel " BRONTEL_VERSION "\n" << QString();
    // The expected text does not end in a line break, so answers() looks for it anywhere in the
    // help.
    QTest::newRow("help") << QStringList{"--help"} << none << 0 << "-p, --port <NAME>" << QString();
    // Usage errors end with code 2, leave standard output empty and explain themselves on standard
    // error.
    QTest::newRow("unknown option") << QStringList{"--bogus"} << offscreen << 2 << QString()
                                    << "Unknown option 'bogus'.\nTry 'brontel --help'";
    QTest::newRow("port without a name") << QStringList{"--port"} << offscreen << 2 << QString()
                                         << "Missing value after '--port'.";
    QTest::newRow("stray argument") << QStringList{"COM1"} << offscreen << 2 << QString()
                                    << "Unexpected argument 'COM1'.";
}

void start_test::answers()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(int, exit_code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const run_result r = run_as_brontel(arguments, platform);
    QCOMPARE(r.exit_code, exit_code);
    const QString got = QString::fromLocal8Bit(r.out);
    // An expectation that is empty or ends in a line break is the whole output, as with the
    // version line; other text, such as "-p, --port <NAME>", has to occur somewhere in it.
    if (out.isEmpty() || out.endsWith(QLatin1Char('\n')))
        QCOMPARE(got, out);
    else
        QVERIFY2(got.contains(out), qPrintable(got));
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(err), r.err.constData());
}

int main(int argc, char** argv)
{
    // Decided before an application object exists, because the start routine makes its own.
    if (argc > 1 && std::strcmp(argv[1], as_brontel) == 0) {
        // Qt calls the routine while the application object is constructed, so it must be
        // registered before brontel_main() runs.
        qAddPreRoutine(report_main_window);
        // Drops the marker by moving the program name up one place: {prog, --as-brontel, -p, COM3}
        // with argc 4 becomes {prog, -p, COM3} with argc 3.
        argv[1] = argv[0];
        return brontel_main(argc - 1, argv + 1);
    }
    // The parent shows no widgets; it needs the object for applicationFilePath() and for running
    // child processes.
    QCoreApplication app(argc, argv);
    start_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_start.moc"
