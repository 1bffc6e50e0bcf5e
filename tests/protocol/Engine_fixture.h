// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <type_traits>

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

// A table row's name as a test name: its text with every other character as '_'.
template <class Row>
std::string case_name(const ::testing::TestParamInfo<std::remove_cvref_t<Row>>& info)
{
    std::string n = info.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}
