#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Command_line.h"
#include "protocol/Ovax_proto.h"
#include "trace/Capture_file.h"
#include "trace/Register_map.h"

// One run of brontel-cli: the engine, the port it opens on first need, and the output
// in text or JSON Lines. Every command returns the exit status it earns.
class cli_session {
public:
    cli_session(global_options options, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop);
    ~cli_session();
    cli_session(const cli_session&) = delete;
    cli_session& operator=(const cli_session&) = delete;

    int execute(const cli_command& c);

private:
    using json = nlohmann::ordered_json;

    // What a command gave, for a script's expectations.
    struct outcome {
        outcome(int s = exit_ok, std::optional<std::uint32_t> w = {}, std::optional<vbyte> b = {})
            : status(s), word(w), bytes(std::move(b))
        {
        }
        int status;
        std::optional<std::uint32_t> word;
        std::optional<vbyte> bytes;
    };

    outcome perform(const cli_command& c);
    int open_port(const cli_command& c);
    bool stop_requested() const { return stop && stop->load(); }

    outcome identify(const cli_command& c);
    outcome read_word(const cli_command& c);
    outcome write_word(const cli_command& c);
    outcome eeprom(const cli_command& c);
    outcome block(const cli_command& c);
    outcome modes(const cli_command& c);
    outcome watch(const cli_command& c);
    int ports(const cli_command& c);
    int scan(const cli_command& c);
    int run_script(const cli_command& c);

    // The device a port name opens, with this session's device folder.
    std::string device_path(const std::string& name) const;
    // Traces and captures each exchange as the engine ends it.
    void on_record(const exchange_record& r);
    // Opens the capture once the supply has identified itself (or failed to), and writes
    // the exchanges that waited for its header. False when the file cannot be written.
    bool start_capture();
    // The register map: the one --map names, else the one that fits the supply. Reports
    // a map's bad entries; exit_no_input when the named map cannot be read at all.
    int load_map(bool identified);
    // Reads the supply's mode word; err_no_reply when the reply carried no whole word.
    int read_mode_word(std::uint16_t& word);

    void result(json j, const std::string& text, bool confirmation = false);
    int failed(const cli_command& c, int code, const std::string& detail = {});
    void note(const std::string& text);

    global_options opt;
    std::ostream& out;
    std::ostream& err;
    const std::atomic<bool>* stop;
    ovax_protocol engine;
    std::string where;  // "FILE:LINE: " while a script runs
    int line = 0;
    capture_writer capture;
    std::vector<exchange_record> pending;  // exchanges before the capture's header is known
    bool capture_failed = false;
    std::shared_ptr<const register_map> words;  // null: raw words only
    subscription records_sub;
};
