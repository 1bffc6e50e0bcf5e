// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine tells of itself: record listeners, whole words, modes, the log's bounds.
#include <gtest/gtest.h>

#include <optional>

#include "protocol/Commands.h"
#include "protocol/Listeners.h"
#include "tests/protocol/Engine_fixture.h"
#include "tests/support/Sim_port.h"

namespace {

// An untimed word write: its exchange needs nothing from the script.
void exchange_once(ovax_protocol& e)
{
    // The word is passed by reference because the same parameter receives the value on a read, so
    // a literal would not do.
    std::uint16_t w = 0x1234;
    e.word_command(0x10, false, w);
}

// With both modes off, an exchange completes even though the script holds no answers, so these
// tests can count records without preparing replies.
class Listened : public ScriptedEngine {
protected:
    Listened() { engine.set_modes(false, false); }
};

} // namespace

TEST_F(Listened, EveryListenerGetsEveryRecordUntilItUnsubscribes)
{
    std::vector<int> calls;
    subscription a = engine.subscribe_records([&](const exchange_record&) { calls.push_back(1); });
    std::optional<subscription> b = engine.subscribe_records([&](const exchange_record&) { calls.push_back(2); });
    exchange_once(engine);
    // Listeners are called in the order in which they subscribed.
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    // Emptying the optional destroys the subscription, and that alone must unsubscribe it.
    b.reset();
    exchange_once(engine);
    a.reset();
    EXPECT_FALSE(a);
    exchange_once(engine);
    // The second exchange reached listener 1 alone and the third reached nobody.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));

    // A moved subscription is the same registration.
    subscription c =
        engine.subscribe_records([&](const exchange_record& r) { calls.push_back(static_cast<int>(r.number)); });
    // After the move, d holds the registration; the listener must neither be lost nor be called
    // twice.
    subscription d = std::move(c);
    exchange_once(engine);
    // This is the fourth exchange. The third counted too, although no listener was there to see
    // it.
    EXPECT_EQ(calls.back(), 4);
}

// Changes the list of listeners from inside a callback, where a plain loop over the list could
// skip an entry or use one that is gone.
TEST_F(Listened, ListenersMayUnsubscribeAndSubscribeDuringACall)
{
    std::vector<char> calls;
    // Declared before any callback is made, because the first callback captures them by reference
    // and changes them while it runs.
    subscription first, second, third, late;
    first = engine.subscribe_records([&](const exchange_record&) {
        calls.push_back('a');
        first.reset();   // itself, while it runs
        second.reset();  // the next one, not yet called
        if (!late)
            late = engine.subscribe_records([&](const exchange_record&) { calls.push_back('d'); });
    });
    second = engine.subscribe_records([&](const exchange_record&) { calls.push_back('b'); });
    third = engine.subscribe_records([&](const exchange_record&) { calls.push_back('c'); });
    exchange_once(engine);
    EXPECT_EQ(calls, (std::vector<char>{'a', 'c'})) << "a listener that came during a call waits for the next";
    exchange_once(engine);
    // The second exchange finds a and b gone, and d, which joined during the first, now follows c.
    EXPECT_EQ(calls, (std::vector<char>{'a', 'c', 'c', 'd'}));
}

TEST(record_listeners, ASubscriptionMayOutliveTheEngine)
{
    // Lives outside the inner block, so the engine is destroyed first and the reset below has to
    // cope with a list that no longer exists.
    subscription s;
    {
        ovax_protocol e;
        s = e.subscribe_records([](const exchange_record&) {});
    }
    s.reset();
    EXPECT_FALSE(s);
}

TEST_F(ScriptedEngine, ReadWordSaysWhetherTheWholeWordCame)
{
    engine.set_modes(false, false);
    // An untimed reply is the acknowledge byte, then the word with its low byte first: 05 01 gives
    // 0x0105.
    port->read_results = {{0x00, 0x05, 0x01}};
    EXPECT_EQ(engine.read_word(0x3E), std::optional<std::uint16_t>(0x0105));
    EXPECT_TRUE(engine.last_word_complete());

    // The high byte is missing. read_word reports this as no value and err_no_reply, so half a
    // word is not taken for a whole one.
    port->read_results = {{0x00, 0x05}};  // short: no error of the exchange's own
    EXPECT_EQ(engine.read_word(0x3E), std::nullopt);
    EXPECT_EQ(engine.last_error, err_no_reply);
    EXPECT_FALSE(engine.last_word_complete());

    port->read_results = {{0x00, 0x05}};
    std::uint16_t w = 0xBEEF;
    // The same short reply gives err_none here and leaves w as it was, so a caller of word_command
    // has to ask last_word_complete() as well.
    EXPECT_EQ(engine.word_command(0x3E, true, w), err_none) << "word_command keeps its own rule";
    EXPECT_FALSE(engine.last_word_complete());
    EXPECT_EQ(w, 0xBEEF);
}

// Checksums without bus timers is the one pair of the four that is refused.
TEST_F(ScriptedEngine, ChecksumsOnlyWithBusTimers)
{
    struct row {
        bool timers, sums, allowed;
    };
    for (const row r :
         {row{true, true, true}, row{true, false, true}, row{false, false, true}, row{false, true, false}}) {
        // Each row starts from timers on and checksums off, so a refused pair must leave exactly
        // these values.
        engine.set_modes(true, false);
        EXPECT_EQ(engine.apply_modes(r.timers, r.sums), r.allowed);
        // Preset to the opposite of the starting modes, so a get_modes that wrote nothing would be
        // noticed.
        bool t = false, s = true;
        engine.get_modes(t, s);
        EXPECT_EQ(t, r.allowed ? r.timers : true) << "a refused pair changes nothing";
        EXPECT_EQ(s, r.allowed ? r.sums : false);
        EXPECT_EQ(ovax_protocol::modes_allowed(r.timers, r.sums), r.allowed);
    }
}

TEST_F(Listened, TheLogStaysBoundedWithoutADrain)
{
    // Goes ten exchanges past the limit, so entries have to be dropped for the size to come out
    // right.
    for (std::size_t i = 0; i < ovax_protocol::log_entries_limit + 10; ++i)
        exchange_once(engine);
    EXPECT_EQ(engine.transaction_log.size(), ovax_protocol::log_entries_limit);

    engine.transaction_log.clear();
    // Few but large entries test the limit on bytes rather than the one on entries: 400 frames of
    // 60,002 bytes would come to 24,000,800 bytes if all were kept.
    const vbyte big(60'000, 0x41);
    for (int i = 0; i < 400; ++i) {
        // A fresh copy each round, because block_command takes the vector by reference and uses it
        // for replies too.
        vbyte data = big;
        engine.block_command(0x40, false, data, 0);
    }
    std::size_t bytes = 0;
    for (const transaction& t : engine.transaction_log)
        bytes += t.first.size() + t.second.size() + t.third.size();
    EXPECT_LE(bytes, ovax_protocol::log_bytes_limit);
    EXPECT_GT(engine.transaction_log.size(), 100u);
    // The newest is always kept.
    EXPECT_EQ(engine.transaction_log.back().first.size(), big.size() + 2);
}

// Every way a connect ends, as the engine tells it.
TEST(connect_outcome, OpenedNoAnswerOpenFailedGone)
{
    {
        ovax_protocol e;
        auto p = std::make_unique<script_port>();
        // The script refuses to open, so connect returns false without an exception.
        p->open_result = false;
        e.attach_port(std::move(p));
        EXPECT_FALSE(e.connect("x"));
        EXPECT_EQ(e.last_connect().state, connect_state::open_failed);
        EXPECT_EQ(e.last_connect().port, "x");
        EXPECT_FALSE(e.last_connect().port_open());
    }
    {
        ovax_protocol e;
        auto p = std::make_unique<script_port>();
        p->resync_throw_at = 1;
        e.attach_port(std::move(p));
        // A port lost during the recovery ends in an exception, yet the outcome must be recorded
        // before it leaves connect.
        EXPECT_THROW(e.connect("x"), ovax_com_except);
        EXPECT_EQ(e.last_connect().state, connect_state::gone);
    }
    {
        // Nothing answers the identification reads.
        ovax_protocol e;
        e.attach_port(std::make_unique<script_port>());
        e.set_modes(false, false);
        EXPECT_FALSE(e.connect("x"));
        EXPECT_EQ(e.last_connect().state, connect_state::no_answer);
        EXPECT_EQ(e.last_connect().code, err_no_reply);
        // Unlike a failed open, a supply that stays quiet leaves the port open.
        EXPECT_TRUE(e.last_connect().port_open());
        EXPECT_FALSE(e.identity().firmware);
    }
}

// Shows that the return value of connect is not enough to tell whether a supply was identified;
// last_connect() has to be asked.
TEST(connect_outcome, AShortIdentificationIsNoAnswerThoughConnectSaysTrue)
{
    // The host untimed, the supply bus-timered: each read gets part of its reply.
    ovax_protocol e;
    auto owned = std::make_unique<sim_port>(supply_config{});
    e.attach_port(std::move(owned));
    e.set_modes(false, false);
    EXPECT_TRUE(e.connect("sim")) << "connect keeps its own rule";
    EXPECT_EQ(e.last_connect().state, connect_state::no_answer);
    EXPECT_EQ(e.last_connect().code, err_no_reply);
    EXPECT_FALSE(e.identity().complete());

    // With host and supply in the same mode, a second connect on the same engine replaces both the
    // outcome and the identity.
    e.set_modes(true, true);
    EXPECT_TRUE(e.connect("sim"));
    EXPECT_TRUE(e.last_connect().identified());
}

TEST(supply_identity, AllSixteenBytesKeptAndGivenWithoutIo)
{
    supply_config cfg;
    // The lengths are given because the texts hold zero bytes, which would otherwise cut them
    // short.
    cfg.model = std::string("U\0X", 3);
    cfg.serial = std::string("\0\0SER\0\0Z", 8);
    ovax_protocol e;
    auto owned = std::make_unique<sim_port>(cfg);
    // The engine owns the port from here on; the raw pointer is kept to read the virtual clock.
    sim_port* port = owned.get();
    e.attach_port(std::move(owned));
    ASSERT_TRUE(e.connect("sim"));
    const sim_time before = port->now();
    const supply_identity id = e.identity();
    EXPECT_EQ(port->now(), before) << "nothing went on the line";
    ASSERT_TRUE(id.complete());
    EXPECT_EQ(*id.firmware, cfg.firmware_word());
    // Seven bytes of model, one byte that neither text includes, then eight bytes of serial
    // number. The short model is filled up with zeros.
    const std::array<std::uint8_t, 16> block{'U', 0, 'X', 0, 0, 0, 0, 0, 0, 0, 'S', 'E', 'R', 0, 0, 'Z'};
    EXPECT_EQ(*id.block, block);
    EXPECT_EQ(id.model_bytes(), (vbyte{'U', 0, 'X', 0, 0, 0, 0}));
    EXPECT_EQ(id.serial_bytes(), (vbyte{0, 0, 'S', 'E', 'R', 0, 0, 'Z'}));
    EXPECT_FALSE(id.crc_checksum) << "a U model: additive";
}
