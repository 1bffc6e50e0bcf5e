#include "cli/Exit_status.h"

#include "port/Ovax_com_except.h"

namespace {

// The lines for the engine's codes. These, result_code_name and result_code_sentence
// are the CLI's only words for the codes.
std::string result_code_line(int code)
{
    switch (code) {
    case 1: return "a word read's checksum was wrong (err_crc)";
    case 2: return "an answer broke the acknowledge rules (err_ack)";
    case 3: return "no port attached, or the device went away (err_no_port)";
    case 4: return "the supply did not answer in time (err_timeout)";
    case 5: return "the supply does not support the request (err_unsupported)";
    case 6: return "no reply at all, or an incomplete one (err_no_reply)";
    default: return {};
    }
}

std::vector<exit_status_line> make_table()
{
    std::vector<exit_status_line> t = {{exit_ok, "success"}};
    for (int code = 1; code <= 6; ++code)
        t.push_back({code, result_code_line(code)});
    t.insert(t.end(), {
        {exit_usage, "bad command line (also: the --capture file exists and --force is not given)"},
        {exit_mismatch, "a script line did not give what it expects, or is not a command"},
        {exit_no_input, "a script cannot be read"},
        {exit_unavailable, "the port cannot be opened (the reason on standard error)"},
        {exit_software, "an internal error (the message on standard error)"},
        {exit_cannot_create, "the --capture file cannot be written"},
        {exit_io_error, "standard output cannot be written (a closed pipe, a full disk)"},
        {exit_interrupted, "interrupted by Ctrl-C in a script (a watch alone ends with its own status)"},
    });
    return t;
}

} // namespace

std::string result_code_name(int code)
{
    switch (code) {
    case err_crc: return "crc";
    case err_ack: return "ack";
    case err_no_port: return "no_port";
    case err_timeout: return "timeout";
    case err_unsupported: return "unsupported";
    case err_no_reply: return "no_reply";
    default: return "error";
    }
}

std::string result_code_sentence(int code)
{
    if (code == err_no_reply)
        return "No reply, or an incomplete one, from power supply.";
    return ovax_com_except::message_for(static_cast<std::int8_t>(code));
}

const std::vector<exit_status_line>& exit_status_table()
{
    static const std::vector<exit_status_line> table = make_table();
    return table;
}

std::string exit_status_help()
{
    std::string text = "Exit status:\n";
    for (const exit_status_line& l : exit_status_table()) {
        std::string n = std::to_string(l.status);
        text += "  " + n + std::string(n.size() < 4 ? 4 - n.size() : 1, ' ') + l.text + "\n";
    }
    return text + "The engine's codes (1 to 6) are those of the last exchange that failed.";
}
