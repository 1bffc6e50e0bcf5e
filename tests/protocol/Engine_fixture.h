#pragma once

#include <gtest/gtest.h>

#include "protocol/Ovax_proto.h"
#include "tests/support/Script_port.h"

// An engine whose attached, open port plays a script.
class ScriptedEngine : public ::testing::Test {
protected:
    ScriptedEngine()
    {
        auto p = std::make_unique<script_port>();
        p->open("script");
        port = p.get();
        engine.attach_port(std::move(p));
    }

    // Answers a healthy bus-timered supply gives to a frame: the offset for each byte of
    // a write; for a read the acknowledge, then the data bytes (and the checksum).
    static std::deque<std::uint8_t> healthy_answers(const vbyte& frame, bool read, const vbyte& data = {})
    {
        std::deque<std::uint8_t> a;
        const std::size_t handed = read ? frame.size() - 1 : frame.size();
        for (std::size_t i = 0; i < handed; ++i) {
            if (!read)
                a.push_back(static_cast<std::uint8_t>(i));
            else
                a.push_back(i == 0 ? 0x00 : (i - 1 < data.size() ? data[i - 1] : static_cast<std::uint8_t>(0x40 + i)));
        }
        return a;
    }

    ovax_protocol engine;
    script_port* port = nullptr;
};
