// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// What the window's command line asks for.
struct start_options {
    enum class request { run, help, help_all, version, error };
    request what = request::run;
    // run: the text "COM port" starts with (empty: the field starts empty, as without it).
    QString port;
    // help: the help text; version: the version line; error: what was wrong.
    QString text;
};

// Reads a command line, the program's path first. Qt's own options (-platform, -style, …)
// count as unknown here: read what the application object leaves of the command line.
start_options read_start_options(const QStringList& arguments);

// Answers --help and --version before any window or display is needed: prints the answer
// and returns 0. For any other command line it prints nothing and returns nothing.
std::optional<int> answer_without_window(int argc, char** argv);

// Prints a help or version text to standard output, or an error to standard error with a
// hint to --help; returns the exit code (0, or 2 for an error). A run request prints
// nothing and gives 0. --help-all, which lists the application object's own options too,
// is printed by Qt, which then ends the program with 0.
int print_answer(const start_options& options);
