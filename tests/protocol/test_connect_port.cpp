// SPDX-License-Identifier: GPL-3.0-or-later
// Connecting through the engine's own serial port, over real pseudo-terminals: what a
// port that does not open, or a device that vanishes, leaves behind.

#include <gtest/gtest.h>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"
#include "tests/support/Test_util.h"

// Tries the failure twice: on an engine that already holds a good connection, which must survive,
// and on a fresh engine, which must stay closed and nameless.
TEST(ConnectPort, ADeviceThatVanishesInTheFirstRecoveryChangesNothing)
{
    pty_supply good(supply_config{});
    supply_config gone_cfg;
    gone_cfg.faults.hang_up_after = 1;
    pty_supply gone(gone_cfg);

    ovax_protocol engine;
    ASSERT_TRUE(engine.connect(good.slave_path()));
    // Drops the entries of the good connect, so that the size checked below counts the failed one
    // alone.
    engine.transaction_log.clear();
    EXPECT_EQ(port_error_of([&] { engine.connect(gone.slave_path()); }), err_no_port)
        << "the second sync byte cannot be written: connect must throw";
    EXPECT_TRUE(engine.is_open()) << "unchanged";
    EXPECT_EQ(engine.connected_port_name(), good.slave_path()) << "unchanged";
    ASSERT_EQ(engine.transaction_log.size(), 1u) << "the sync byte that went out is still traffic";
    EXPECT_EQ(engine.transaction_log.front().first, vbyte{0xF0});

    ovax_protocol fresh;
    // A new supply is needed because the first one has already hung up.
    pty_supply gone_too(gone_cfg);
    EXPECT_EQ(port_error_of([&] { fresh.connect(gone_too.slave_path()); }), err_no_port);
    EXPECT_FALSE(fresh.is_open());
    EXPECT_EQ(fresh.connected_port_name(), "");
}

// One engine goes through each kind of failure in turn, so each check also shows that the reason
// of the attempt before has been replaced.
TEST(ConnectPort, APortThatDoesNotOpenKeepsItsReason)
{
    pty_supply supply(supply_config{});
    ovax_protocol engine;
    EXPECT_EQ(engine.open_error().reason, open_reason::none) << "before any connect";

    // The system would open the part before the NUL byte and find the supply there.
    EXPECT_FALSE(engine.connect(supply.slave_path() + std::string("\0junk", 5)));
    EXPECT_EQ(engine.last_error, err_no_port);
    EXPECT_EQ(engine.open_error().reason, open_reason::no_such_device);
    EXPECT_TRUE(engine.transaction_log.empty());

    EXPECT_FALSE(engine.connect("/nonexistent/brontel-port"));
    EXPECT_EQ(engine.open_error().reason, open_reason::no_such_device);
    // The system's own error number is kept beside the engine's reason.
    EXPECT_EQ(engine.open_error().system_code, ENOENT);

    // A second engine holds the terminal, which exists and works, so the refusal can come just
    // from its being in use.
    ovax_protocol holder;
    ASSERT_TRUE(holder.connect(supply.slave_path()));
    EXPECT_FALSE(engine.connect(supply.slave_path()));
    EXPECT_EQ(engine.open_error().reason, open_reason::held_by_another);
    holder.close();

    // The same path opens once the holder has let go, and success sets the reason back to none.
    EXPECT_TRUE(engine.connect(supply.slave_path()));
    EXPECT_EQ(engine.open_error().reason, open_reason::none);
}
