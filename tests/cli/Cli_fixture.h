// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/Sim_process.h"

// One run of brontel-cli through its library: status, standard output and error.
struct cli_result {
    int status = -1;
    std::string out;
    std::string err;
};
cli_result run_cli_with(const std::vector<std::string>& args, const std::string& env_port = {});

// ovax-sim with the given options, its device path read from its ready line.
class sim_supply {
public:
    explicit sim_supply(const std::vector<std::string>& args = {});
    const std::string& path() const { return device; }
    sim_process process;

private:
    std::string device;
};

// A temporary folder, removed with everything in it.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    std::filesystem::path path;
    // Writes a file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const;
};
