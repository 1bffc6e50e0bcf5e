// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli's exit statuses: --help, the manual page and the README say the same.

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/Exit_status.h"
#include "tests/cli/Cli_fixture.h"

namespace {

// Reads the exit status tables out of the manual page and the README, reduces both to plain status
// and text pairs, and compares them with exit_status_table(), which is the reference. The two
// parsers strip the markup of their format, so that the wording can be compared character for
// character. The text of --help is then searched for the same entries.
std::string file_text(const std::string& relative)
{
    std::ifstream in(std::string(BRONTEL_SOURCE_DIR) + "/" + relative);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<exit_status_line> man_page_table()
{
    const std::string page = file_text("packaging/man/brontel-cli.1");
    const auto start = page.find(".SH EXIT STATUS\n");
    // When no section follows, end is npos and substr below simply runs to the end of the page.
    const auto end = page.find("\n.SH ", start + 1);
    EXPECT_NE(start, std::string::npos);
    std::istringstream in(page.substr(start, end - start));
    std::vector<exit_status_line> t;
    for (std::string l; std::getline(in, l);) {
        // An entry is a .B line with the number, followed by exactly one line of text; a meaning
        // wrapped onto a second line would be cut short.
        if (l.rfind(".B ", 0) != 0)
            continue;
        std::string text;
        std::getline(in, text);
        // Font changes go first, then escaped hyphens: \fB\-\-force\fR becomes --force.
        text = std::regex_replace(text, std::regex(R"(\\f[BIR])"), "");
        text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
        t.push_back({std::stoi(l.substr(3)), text});
    }
    return t;
}

std::vector<exit_status_line> readme_table()
{
    const std::string readme = file_text("README.md");
    const auto start = readme.find("| status | meaning |\n|---|---|\n");
    EXPECT_NE(start, std::string::npos);
    std::istringstream in(readme.substr(start));
    std::vector<exit_status_line> t;
    const std::regex row(R"(\| ([0-9]+) \| (.*) \|)");
    // The table ends at the first line that does not start with a bar. The heading and the dashes
    // below it pass this test but hold no number, so the row pattern skips them.
    for (std::string l; std::getline(in, l) && l.rfind('|', 0) == 0;) {
        std::smatch m;
        if (!std::regex_match(l, m, row))
            continue;
        t.push_back({std::stoi(m[1]), std::regex_replace(std::string(m[2]), std::regex("`"), "")});
    }
    return t;
}

void expect_same(const std::vector<exit_status_line>& got, const char* where)
{
    const auto& table = exit_status_table();
    // A failed ASSERT leaves only this helper, before got is indexed past its end; the caller goes
    // on to the next document. Entries are compared by position, so their order matters too.
    ASSERT_EQ(got.size(), table.size()) << where;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(got[i].status, table[i].status) << where;
        EXPECT_EQ(got[i].text, table[i].text) << where << ", status " << table[i].status;
    }
}

TEST(cli_exit_status, ManPageAndReadmeHoldTheTableHelpPrints)
{
    expect_same(man_page_table(), "packaging/man/brontel-cli.1");
    expect_same(readme_table(), "README.md");
    const std::string help = run_cli_with({"--help"}).out;
    for (const exit_status_line& l : exit_status_table())
        EXPECT_NE(help.find(l.text), std::string::npos) << l.status;
    // Comparing the documents would not notice a status dropped from all of them, so these codes
    // must be in the table itself.
    for (int code : {0, 1, 2, 3, 4, 6, 64, 65, 66, 69, 73, 130})
        EXPECT_TRUE(std::any_of(exit_status_table().begin(), exit_status_table().end(), [&](const exit_status_line& l) {
            return l.status == code;
        })) << code;
}

}  // namespace
