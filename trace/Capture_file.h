// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Exchange_record.h"

// Capture files: JSON Lines, a header line and then one line per exchange (the format is
// described in docs/capture-format.md). Bytes are kept exactly; the decoded fields in a
// file are for a human reader only, and reading never takes them back: a capture is
// decoded again by the decoder of the day.

struct capture_header {
    std::string tool;          // "Brontel 1.0"; capture_tool() gives this build's
    std::string port;          // the port name as given to connect
    bool bus_timers = true;
    bool checksums = true;
    bool crc_checksum = true;  // the checksum kind in force: CRC-8, else additive
    vbyte model;               // the supply's texts, byte for byte (zero bytes included)
    vbyte serial_number;
    vbyte identification;                   // the whole identification block when it came whole, else empty
    std::optional<std::uint16_t> firmware;  // the firmware word when it came whole
    // A capture of another program's link: spy is "pass-through" or "tap" (empty for the
    // tool's own traffic); port is then the supply's side and client_side the host's (the
    // link made for the client, or the tap port that hears the host).
    std::string spy;
    std::string client_side;
    int latency_timer_ms = -1;  // the USB adapter's latency timer, where the system tells
    // The register map the views decoded words with, its YAML byte for byte, so that the
    // capture reads the same wherever it is opened; empty when none was in use.
    std::string map_name;
    std::string map_text;
};

// This build's name and version for a capture's header.
std::string capture_tool();

// Whether writing may replace a file that is already there. There is no default: the
// window asks the user, the command-line tool refuses unless told.
enum class existing_file { refuse, replace };

// Creates a file for writing (binary, close-on-exec) as captures are created; null with
// error saying why. For other files the tools write (a watch's CSV).
std::FILE* create_output_file(const std::string& path, existing_file existing, std::string& error);

// The lines of a capture, for writers of other kinds (a pipe, the tool's standard output).
std::string capture_header_line(const capture_header& h);
std::string capture_record_line(const exchange_record& r);

// Writes a capture record by record, for a tool that writes while it runs: each line
// is flushed as it is written, so a capture cut off by a crash keeps every whole line.
class capture_writer {
public:
    capture_writer() = default;
    ~capture_writer();
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;
    capture_writer(capture_writer&& other) noexcept;
    capture_writer& operator=(capture_writer&& other) noexcept;

    // Creates the file and writes the header. False, with error() saying why, when the
    // file exists and `existing` is refuse, or when it cannot be written.
    bool open(const std::string& path, const capture_header& h, existing_file existing);
    bool append(const exchange_record& r);
    // Closes the file; false when the last lines could not be written out.
    bool close();
    bool is_open() const { return file != nullptr; }
    const std::string& error() const { return message; }

private:
    bool put(const std::string& line);

    std::FILE* file = nullptr;
    std::string path_;
    std::string message;
};

// The whole capture at once. False, with error saying why, as for capture_writer::open.
bool save_capture(const std::string& path, const capture_header& h, const std::vector<exchange_record>& records,
                  existing_file existing, std::string& error);

// The longest line a capture can hold (a block of 65,535 bytes each way, decoded, is
// well under a tenth of it): a longer one is not a capture.
inline constexpr std::size_t max_capture_line = 16 * 1024 * 1024;

struct capture_contents {
    capture_header header;
    std::vector<exchange_record> records; // every record before the first bad line
    std::string error;                    // empty when the whole file read well
    std::string problem;                  // the error without what became of the records before it
    std::size_t error_line = 0;           // 1-based line of the error; 0 when none or no file
    bool ok() const { return error.empty(); }
};

capture_contents read_capture(std::istream& in);
capture_contents open_capture(const std::string& path);
