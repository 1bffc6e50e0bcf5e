// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdlib>
#include <string>

#include <windows.h>

// The port names behind which scripts/windows-test.sh puts simulated supplies; empty
// when unset. The tests open no other COM name, so a machine's own ports stay untouched.
inline std::string env_port(const char* variable)
{
    const char* v = std::getenv(variable);
    return v ? v : "";
}
inline std::string supply_port() { return env_port("BRONTEL_SUPPLY_PORT"); }
inline std::string silent_port() { return env_port("BRONTEL_SILENT_PORT"); }
inline std::string chatter_port() { return env_port("BRONTEL_CHATTER_PORT"); }
inline std::string vanishing_port() { return env_port("BRONTEL_VANISHING_PORT"); }

inline bool under_wine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
