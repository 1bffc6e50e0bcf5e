// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "port/Ovax_com.h"

class QLabel;
class QWidget;
class ovax_protocol;

// The line at the foot of the main window that says, in words, what became of the port.
QLabel* make_status_line(QWidget* parent);

// The device a port name opens through the engine's port ("COM1" names a device node
// on this platform); the name itself for a port of another kind.
std::string device_path_of(const ovax_protocol& engine, const std::string& port);

// Why an open of port failed, with the cure; names the program holding the device when
// another holds it and it can be found.
std::string failed_open_text(const std::string& port, const open_failure& why, const std::string& device_path);

// text, followed by what the open has to tell besides (it went ahead past a lock that
// a program which has ended had left on the line).
std::string with_open_note(const ovax_protocol& engine, const std::string& text);

// The line's words after the user closed the port.
std::string closed_text(const std::string& port);
