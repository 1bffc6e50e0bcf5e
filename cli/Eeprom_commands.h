// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cli/Commands.h"

// eeprom snapshot, eeprom diff and eeprom restore: a supply's EEPROM kept safe in files.
command_finish declare_eeprom_snapshot(CLI::App& app);
command_finish declare_eeprom_diff(CLI::App& app);
command_finish declare_eeprom_restore(CLI::App& app);

// Exit statuses of restore besides the others of brontel-cli.
inline constexpr int exit_verify_failed = 76; // a word read back, or the final compare, differs from the file
inline constexpr int exit_refused = 77;       // the snapshot is of another supply (a guard refused it)
