// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: the engine's public operations over a port whose answers, failures
// and time-outs come from the input. See Fuzz_script.h for the input's form.

#include <cstddef>
#include <cstdint>

#include "fuzz/Engine_driver.h"
#include "fuzz/Fuzz_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_script::reader in(data, size);
    fuzz_driver::wire_tap tap;
    fuzz_driver::session s;
    s.token = [&in] { return in.token(); };
    s.new_port = [&in, &tap] { return std::make_unique<fuzz_port>(in, tap); };
    s.tap = &tap;
    fuzz_driver::driver d(std::move(s));
    d.run();
    return 0;
}
