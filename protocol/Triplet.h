// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A record of three members.
template <typename A, typename B, typename C>
struct triplet {
    A first{};
    B second{};
    C third{};

    bool operator==(const triplet&) const = default;
};
