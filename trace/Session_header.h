// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "trace/Capture_file.h"

class ovax_protocol;

// The header of a capture of this engine's session, from what the engine holds: the
// port it talked to, its modes and the identification as it came, byte for byte (zero
// bytes included). Goes nowhere near the line. tool: the writing program's name and
// version ("Brontel 1.0", "brontel-cli 1.0").
capture_header session_header(const ovax_protocol& engine, std::string tool);
