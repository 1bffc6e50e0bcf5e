// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli's commands come from one list: each has its help, and scripts take
// exactly those marked for them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/Command_line.h"
#include "tests/cli/Cli_fixture.h"

namespace {

TEST(cli_command_list, EachDefinitionIsParsedHelpedAndScriptedFromTheList)
{
    const std::string help = run_cli_with({"--help"}).out;
    for (const command_definition& d : command_definitions()) {
        std::string words;
        for (const std::string& w : d.path)
            words += (words.empty() ? "" : " ") + w;
        EXPECT_NE(help.find(d.path.front()), std::string::npos) << words;
        std::vector<std::string> args = d.path;
        args.push_back("--help");
        const cli_result own = run_cli_with(args);
        EXPECT_EQ(own.status, 0) << words;
        EXPECT_NE(own.out.find(d.help), std::string::npos) << words << ": " << own.out;
        // A script line of the command alone: refused as a bad line only when scripts
        // do not take the command (else at most for a missing value).
        try {
            parse_script_line(words);
            EXPECT_TRUE(d.in_scripts) << words;
        } catch (const script_error& e) {
            const std::string why = e.what();
            EXPECT_EQ(why.find("is not a command") != std::string::npos, !d.in_scripts) << words << ": " << why;
        }
    }
}

}  // namespace
