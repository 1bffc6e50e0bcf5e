// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Outcome codes shared by the port layer's exception and the engine's last_error.
// 0 means success; err_no_reply is only ever stored by the engine, never thrown.
// Unscoped on purpose: a code is stored as a signed byte (values outside the table
// included) and compared with plain integers.
enum err_code : std::int8_t {
    err_none = 0,
    err_crc = 1,
    err_ack = 2,
    err_no_port = 3,
    err_timeout = 4,
    err_unsupported = 5,
    err_no_reply = 6,
};

// The one exception of the port layer. Thrown by value, caught by reference.
class ovax_com_except : public std::exception {
public:
    // Keeps the code as given (values outside the table too) and picks the message for it.
    explicit ovax_com_except(std::int8_t code);

    const char* what() const noexcept override { return message.c_str(); }

    // The fixed message for a code; codes outside 1..5 give "Communications error.".
    static const char* message_for(std::int8_t code) noexcept;

    std::string message;
    std::int8_t code;
};
