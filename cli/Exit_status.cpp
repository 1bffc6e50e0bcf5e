// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Exit_status.h"

#include "cli/Eeprom_commands.h"

#include "port/Ovax_com_except.h"
#include "trace/Words.h"

namespace {

// Joins the trace layer's words for the engine's result codes with the program's own statuses into
// one table, and renders that table as help text. The table is built on the first request and
// shared by reference from then on, and the help text walks it in the order it was built. The name
// and sentence lookups ask the trace layer directly, so they also answer for a code that has no
// line in the table.
std::vector<exit_status_line> make_table()
{
    // Success and the engine's codes, in the trace layer's words; a code brontel-cli
    // never ends with has no line.
    std::vector<exit_status_line> t = {{exit_ok, std::string(words_for_result(err_none).exit_line)}};
    // The loop needs the failing codes to be consecutive, with err_crc the lowest and err_no_reply
    // the highest; a code outside that range gets no line.
    for (int code = err_crc; code <= err_no_reply; ++code) {
        const result_words& w = words_for_result(code);
        if (!w.exit_line.empty())
            t.push_back({code, std::string(w.exit_line) + " (" + std::string(w.constant) + ")"});
    }
    // Nothing sorts the table later, so these entries must stay in rising order here.
    t.insert(t.end(),
             {
                 {exit_usage, "bad command line (also: the --capture file exists and --force is not given)"},
                 {exit_mismatch, "a script line did not give what it expects, or is not a command"},
                 {exit_no_input, "a script or a snapshot file cannot be read"},
                 {exit_unavailable, "the port cannot be opened (the reason on standard error)"},
                 {exit_software, "an internal error (the message on standard error)"},
                 {exit_cannot_create, "the --capture file, a snapshot or an undo snapshot cannot be written"},
                 {exit_io_error, "standard output cannot be written (a closed pipe, a full disk)"},
                 {exit_verify_failed, "eeprom restore: a word read back, or the final re-read, differs from the file"},
                 {exit_refused, "eeprom restore: the snapshot is of another model or serial number"},
                 {exit_interrupted, "interrupted by Ctrl-C in a script (a watch alone ends with its own status)"},
             });
    return t;
}

}  // namespace

std::string result_code_name(int code)
{
    return std::string(words_for_result(code).name);
}

std::string result_code_sentence(int code)
{
    return std::string(words_for_result(code).sentence);
}

const std::vector<exit_status_line>& exit_status_table()
{
    // A local static is initialised once, even with several threads calling, and the reference
    // stays valid until the program ends.
    static const std::vector<exit_status_line> table = make_table();
    return table;
}

std::string exit_status_help()
{
    std::string text = "Exit status:\n";
    for (const exit_status_line& l : exit_status_table()) {
        std::string n = std::to_string(l.status);
        // Pads the number to four columns: 6 gets three spaces and 130 gets one. A longer number
        // would still get one space.
        text += "  " + n + std::string(n.size() < 4 ? 4 - n.size() : 1, ' ') + l.text + "\n";
    }
    return text + "The engine's codes (1 to 6) are those of the last exchange that failed.";
}
