#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Outcome codes shared by the port layer's exception and the engine's last_error.
// 0 means success; err_no_reply is only ever stored by the engine, never thrown.
inline constexpr std::int8_t err_none = 0;
inline constexpr std::int8_t err_crc = 1;
inline constexpr std::int8_t err_ack = 2;
inline constexpr std::int8_t err_no_port = 3;
inline constexpr std::int8_t err_timeout = 4;
inline constexpr std::int8_t err_unsupported = 5;
inline constexpr std::int8_t err_no_reply = 6;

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
