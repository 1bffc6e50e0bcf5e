// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Ovax_com_except.h"

// Turns an outcome code into an exception with a fixed text. The message is chosen from the
// parameter c, not from the member code, which is declared after message and so is not yet set at
// that point.
ovax_com_except::ovax_com_except(std::int8_t c) : message(message_for(c)), code(c) {}

const char* ovax_com_except::message_for(std::int8_t code) noexcept
{
    // The wording (and spelling) is what users and their scripts already know.
    switch (code) {
    case err_crc: return "CRC checksum on received packet was not valid.";
    case err_ack: return "Invalid acknowledge recieved from power supply.";
    case err_no_port: return "No COM object has been attached to this ovax protocol engine.";
    case err_timeout: return "COM device has timed out at 2 seconds delay.";
    case err_unsupported: return "This communication protocol does not support the requested feature.";
    default: return "Communications error.";
    }
}
