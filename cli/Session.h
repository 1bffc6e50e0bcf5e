// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/Command_line.h"
#include "protocol/Ovax_proto.h"
#include "trace/Capture_file.h"
#include "trace/Register_map.h"

// One run of brontel-cli: the engine, the port it opens on first need, and the output
// in text or JSON Lines. The commands (cli/Commands.cpp) do their work through it; each
// returns the exit status it earns.
class cli_session {
public:
    using json = nlohmann::ordered_json;

    cli_session(global_options options, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop);
    ~cli_session();
    cli_session(const cli_session&) = delete;
    cli_session& operator=(const cli_session&) = delete;

    // Runs a command and ends the session: the capture is closed, and with --json every
    // ending has left its object. The exit status.
    int execute(const prepared_command& c);

    // --- For the commands ---
    ovax_protocol& protocol() { return engine; }
    const global_options& options() const { return opt; }
    bool stop_requested() const { return stop && stop->load(); }
    // A result: JSON (with the script line) under --json, else the text; a confirmation
    // is left out under --quiet. False once standard output cannot be written.
    bool result(json j, const std::string& text, bool confirmation = false);
    bool output_failed() const { return output_broken; }
    // The engine's code for the running command: the message on standard error (and as
    // an object under --json). Returns the code.
    int failed(int code, const std::string& detail = {}, json extra = json::object());
    // The device went away under the running command: err_no_port with the port's words.
    int device_gone();
    // Any other ending that is not a success: the message, and its object under --json.
    int ended(int status, const std::string& message, json extra = json::object());
    void note(const std::string& text);
    // The device a port name opens, with this session's device folder.
    std::string device_path(const std::string& name) const;
    // A script's commands, one after the other (run).
    int run_script(const std::string& file);
    // The register map in use (the one --map names, else the one that fits the supply);
    // null for none.
    const std::shared_ptr<const register_map>& map() const { return words; }
    // While a watch's poller runs the engine on its own thread, the session does not
    // listen to the engine's records; the poller's are handed in here, on this thread.
    void stop_listening();
    void resume_listening();
    void take_record(const exchange_record& r);

private:
    command_outcome perform(const prepared_command& c);
    int open_port();
    int check_capture_file();
    // Traces and captures each exchange as the engine ends it.
    void on_record(const exchange_record& r);
    // Opens the capture once the supply has identified itself (or failed to), and writes
    // the exchanges that waited for its header. False when the file cannot be written.
    bool start_capture();
    bool finish_capture();
    void write_json(json j);
    // The register map: the one --map names, else the one that fits the supply. Reports
    // a map's bad entries; exit_no_input when the named map cannot be read at all.
    int load_map(bool identified);

    global_options opt;
    std::ostream& out;
    std::ostream& err;
    const std::atomic<bool>* stop;
    ovax_protocol engine;
    std::string command_name;  // the running command's
    std::string where;         // "FILE:LINE: " while a script runs
    int line = 0;
    capture_writer capture;
    std::vector<exchange_record> pending;  // exchanges before the capture's header is known
    bool capture_failed = false;
    bool output_broken = false;
    bool error_written = false;  // an ending's object is out (--json)
    std::shared_ptr<const register_map> words;  // null: raw words only
    subscription records_sub;
};
