// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Start_options.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>

#include "ui/Main.h"

namespace {

constexpr int exit_usage = 2;
// Added by Qt with --help, without an option object of its own.
constexpr char help_all[] = "help-all";

struct parsed {
    QCommandLineParser parser;
    QCommandLineOption port{QStringList{QStringLiteral("p"), QStringLiteral("port")},
                            QStringLiteral("Put NAME into \"COM port\" at start (COM1 ... COM16, or a "
                                           "device path such as /dev/ttyUSB0); then press \"Open\"."),
                            QStringLiteral("NAME")};
    // These two initialisers call parser, so parser must stay declared above them.
    QCommandLineOption help = parser.addHelpOption();
    QCommandLineOption version = parser.addVersionOption();
    bool ok;

    explicit parsed(const QStringList& arguments)
    {
        parser.setApplicationDescription(
            QStringLiteral("Debugs the serial link between a PC and an OVAX power supply."));
        parser.addOption(port);
        // parse() reports a failure instead of exiting, which leaves the choice of answer to the
        // caller.
        ok = parser.parse(arguments);
    }
};

} // namespace

start_options read_start_options(const QStringList& arguments)
{
    parsed p(arguments);
    start_options o;
    // The help and version flags are tested before ok, so "--help --bogus" gives the help text and
    // not an error.
    if (p.parser.isSet(QString::fromLatin1(help_all))) {
        o.what = start_options::request::help_all;
    } else if (p.parser.isSet(p.help)) {
        o.what = start_options::request::help;
        o.text = p.parser.helpText();
    } else if (p.parser.isSet(p.version)) {
        o.what = start_options::request::version;
        o.text = QStringLiteral("%1 %2\n").arg(QString::fromLatin1(brontel_title), QStringLiteral(BRONTEL_VERSION));
    } else if (!p.ok) {
        o.what = start_options::request::error;
        o.text = p.parser.errorText();
    } else if (!p.parser.positionalArguments().isEmpty()) {
        o.what = start_options::request::error;
        o.text = QStringLiteral("Unexpected argument '%1'.").arg(p.parser.positionalArguments().constFirst());
    } else {
        // When -p is given more than once, the last value counts.
        o.port = p.parser.value(p.port);
    }
    return o;
}

std::optional<int> answer_without_window(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    parsed p(arguments);
    // --help-all on its own is not answered here and gives nullopt.
    if (!p.parser.isSet(p.help) && !p.parser.isSet(p.version))
        return std::nullopt;
    // The help text names the program as the application object read it; a core
    // application needs no display.
    QCoreApplication core(argc, argv);
    return print_answer(read_start_options(QCoreApplication::arguments()));
}

int print_answer(const start_options& options)
{
    switch (options.what) {
    case start_options::request::run: return 0;
    case start_options::request::help:
    case start_options::request::version:
        std::fputs(options.text.toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        return 0;
    case start_options::request::help_all: {
        // Only Qt knows the application object's options; it prints them and exits.
        const QStringList arguments = QCoreApplication::arguments();
        parsed(arguments).parser.process(arguments);
        return 0;
    }
    // Errors leave the switch for standard error: a stray COM1 prints "brontel: Unexpected
    // argument 'COM1'." and the hint.
    case start_options::request::error: break;
    }
    std::fprintf(stderr, "brontel: %s\nTry 'brontel --help' for more information.\n",
                 options.text.toLocal8Bit().constData());
    return exit_usage;
}
