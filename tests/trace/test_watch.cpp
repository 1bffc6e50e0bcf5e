// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's poller against the simulated supply, its store and statistics, its CSV.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/Sim_port.h"
#include "tests/support/Temp_dir.h"
#include "trace/Monitor_text.h"
#include "trace/Watch_data.h"
#include "trace/Watch_poller.h"

namespace {

using namespace std::chrono_literals;

// An engine already connected to a simulated supply whose words 0x21 and 0x22 hold 12034 and 1500,
// the values the polls are compared with. The engine owns the port; `port` is a borrowed pointer,
// good only while the engine keeps that port.
struct engine_on_sim {
    explicit engine_on_sim(bool bus_timers)
    {
        supply_config cfg;
        cfg.bus_timered = bus_timers;
        cfg.words[0x21] = 12034;
        cfg.words[0x22] = 1500;
        auto p = std::make_unique<sim_port>(cfg);
        // Taken before the move below, which leaves p null.
        port = p.get();
        engine.attach_port(std::move(p));
        // Both modes follow the flag the simulated supply was built with, so the two ends agree
        // before the connect.
        engine.set_modes(bus_timers, bus_timers);
        EXPECT_TRUE(engine.connect("sim"));
        // Whatever the connect logged is dropped, so log entries can later be paired with the
        // poller's records by index.
        engine.transaction_log.clear();
    }
    ovax_protocol engine;
    sim_port* port = nullptr;
};

// Takes batches until `enough` holds of what arrived, within a bound.
watch_poller::batch gather(watch_poller& p, const std::function<bool(const watch_poller::batch&)>& enough)
{
    // The condition is asked of everything gathered in this call, not of the last batch alone.
    watch_poller::batch all;
    // The bound keeps an unmet condition from hanging the run. When time is up, gather returns
    // what it has and reports nothing; the caller's own checks must notice.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!enough(all) && std::chrono::steady_clock::now() < until) {
        auto b = p.wait_take(100ms);
        all.records.insert(all.records.end(), b.records.begin(), b.records.end());
        all.log.insert(all.log.end(), b.log.begin(), b.log.end());
        all.samples.insert(all.samples.end(), b.samples.begin(), b.samples.end());
        all.errors.insert(all.errors.end(), b.errors.begin(), b.errors.end());
        // The count is per batch and is summed, so a condition of one job done means one job
        // within this call of gather.
        all.jobs_done += b.jobs_done;
    }
    return all;
}

class poller_modes : public testing::TestWithParam<bool> {};

// The samples are taken in three parts: before the job, after it, and what was left at the stop.
// Laid end to end they must form one unbroken series, so a sample lost or doubled between two
// batches shows up as a break in the alternation of codes.
TEST_P(poller_modes, polls_in_order_and_serves_jobs_between_polls)
{
    engine_on_sim s(GetParam());
    watch_poller p(s.engine);
    p.start({{0x21, 0x22}, 5ms, {}});
    // Four samples are two full rounds of the two codes. The job is handed in only after them,
    // which fixes the earliest place its write can have.
    auto first = gather(p, [](const auto& b) { return b.samples.size() >= 4; });
    // The job captures this by reference and runs on another thread, so the variable must outlive
    // the job; the stop below comes before the end of its scope.
    std::uint16_t written = 0x0042;
    p.submit([&](ovax_protocol& e) { e.word_command(0x30, false, written); });
    // Gathering starts from an empty batch, so one job done is this job, and four samples more
    // show that polling went on around it.
    auto rest = gather(p, [](const auto& b) { return b.jobs_done == 1 && b.samples.size() >= 4; });
    p.stop();
    // Results that came in after the last gather are still waiting here. Only after the stop can
    // nothing be added to them.
    auto tail = p.take();

    std::uint16_t w = 0;
    int observed = 0;
    // The test's own listener proves that the exchange was announced; without it, an empty take
    // could also mean that no record was made at all.
    auto listener = s.engine.subscribe_records([&](const exchange_record&) { ++observed; });
    s.engine.word_command(0x21, true, w);
    EXPECT_EQ(p.take().records.size(), 0u) << "the poller listens only while it runs";
    EXPECT_EQ(observed, 1);

    std::vector<watch_sample> samples = first.samples;
    samples.insert(samples.end(), rest.samples.begin(), rest.samples.end());
    samples.insert(samples.end(), tail.samples.begin(), tail.samples.end());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Even places are 0x21 and odd ones 0x22 across the batch borders too. The job makes no
        // sample, so it does not shift the parity.
        EXPECT_EQ(samples[i].code, i % 2 ? 0x22 : 0x21);
        EXPECT_TRUE(samples[i].ok());
        EXPECT_EQ(samples[i].raw, i % 2 ? 1500 : 12034);
        if (i) {
            EXPECT_GE(samples[i].time_us, samples[i - 1].time_us);
        }
    }
    // The job's write sits among the polls, in the log as in the records.
    std::vector<exchange_record> records = first.records;
    records.insert(records.end(), rest.records.begin(), rest.records.end());
    records.insert(records.end(), tail.records.begin(), tail.records.end());
    std::vector<transaction> log = first.log;
    log.insert(log.end(), rest.log.begin(), rest.log.end());
    log.insert(log.end(), tail.log.begin(), tail.log.end());
    // A poll gives one sample and one record, the job a record but no sample: 8 samples go with 9
    // records. Both counts are asserted because the loop below uses one index for both lists.
    ASSERT_EQ(records.size(), samples.size() + 1);
    ASSERT_EQ(log.size(), records.size());
    std::size_t writes = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].bytes.first, log[i].first) << i;
        if (records[i].op == exchange_op::word_write) {
            ++writes;
            EXPECT_EQ(records[i].command, 0x30);
            // The first four samples were in hand before the job was submitted, so their records
            // take places 0 to 3.
            EXPECT_GE(i, 4u);
        }
    }
    EXPECT_EQ(writes, 1u);
    // The in-process port takes no real time: only that a figure is there once a round is done.
    ASSERT_TRUE(p.shortest_interval());
    EXPECT_GE(p.shortest_interval()->count(), 0);
}

// The returned text becomes the end of the test's name, so a failure tells which mode it happened
// in.
INSTANTIATE_TEST_SUITE_P(modes, poller_modes, testing::Values(true, false),
                         [](const auto& row) { return row.param ? "bus_timered" : "untimed"; });

TEST(watch_poller, a_failed_poll_is_a_sample_with_its_code)
{
    engine_on_sim s(false);
    watch_poller p(s.engine);
    p.start({{0x21}, 2ms, {}});
    // Polling is under way before the fault is set.
    gather(p, [](const auto& b) { return !b.samples.empty(); });
    sim_port* port = s.port;
    // Jobs run on the engine's thread: the only place the supply may be changed now.
    p.submit([port](ovax_protocol&) { port->supply().faults().silent = true; });
    // The batch may begin with good samples polled before the job ran, so failures are counted
    // wherever they stand. Two of them show that the poller goes on after the first.
    auto during = gather(p, [](const auto& b) {
        return std::count_if(b.samples.begin(), b.samples.end(), [](auto& x) { return !x.ok(); }) >= 2;
    });
    p.submit([port](ovax_protocol&) { port->supply().faults().silent = false; });
    // The first job ran before the failures that ended `during`, so the one counted here is the
    // second. Failed polls may still lead this batch; only its last sample has to be good.
    auto after =
        gather(p, [](const auto& b) { return b.jobs_done == 1 && !b.samples.empty() && b.samples.back().ok(); });
    p.stop();
    const auto failed = std::find_if(during.samples.begin(), during.samples.end(), [](auto& x) { return !x.ok(); });
    ASSERT_NE(failed, during.samples.end());
    EXPECT_NE(failed->result, 0);
    EXPECT_EQ(after.samples.back().raw, 12034);
}

TEST(watch_poller, stop_ends_within_one_poll_and_runs_the_jobs_handed_in)
{
    engine_on_sim s(true);
    watch_poller p(s.engine);
    p.start({{0x21}, 10s, {}});  // one poll, then a long wait
    gather(p, [](const auto& b) { return !b.samples.empty(); });
    bool ran = false;
    // Handed in during the long wait. The flag is a plain bool written on the engine's thread, so
    // it is read only after stop has returned.
    p.submit([&](ovax_protocol&) { ran = true; });
    const auto t0 = std::chrono::steady_clock::now();
    p.stop();
    // Half the interval tells the cases apart: a stop that slept the wait out would need nearly 10
    // s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "not the interval's 10 s";
    EXPECT_TRUE(ran);
    EXPECT_FALSE(p.running());
    std::uint16_t w = 0;
    EXPECT_EQ(s.engine.word_command(0x21, true, w), err_none) << "the engine is the caller's again";
}

// 0x5A, which subject() also watches, has no entry here, so it exercises the output for a code the
// map does not know.
const char* const map_yaml = R"(name: t
registers:
  - {code: 0x21, name: VOUT, divisor: 1000, unit: V, decimals: 3}
  - {code: 0x23, name: TEMP, signed: true, divisor: 10, unit: "°C", decimals: 1}
)";

// A fixed identity and start time let the header and rows be compared as exact text.
watch_subject subject()
{
    watch_subject s;
    s.port = "/dev/pts/9";
    s.model = "OV-1200";
    s.serial_number = "SIM00001";
    s.firmware = "05.01";
    auto m = parse_register_map(map_yaml, "t.yaml");
    s.map = std::make_shared<const register_map>(std::move(m.map));
    s.codes = {0x21, 0x23, 0x5A};
    s.start_us = 1'798'848'000'000'000;  // 2027-01-02T00:00:00Z
    return s;
}

TEST(watch_csv, header_names_supply_map_units_and_rows_hold_raw_and_scaled)
{
    const watch_subject s = subject();
    const std::string header = watch_csv_header(s);
    EXPECT_NE(header.find("# supply: model OV-1200, serial number SIM00001, firmware 05.01, port /dev/pts/9\n"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("# map: t\n"), std::string::npos);
    // The map gives only a divisor; the factor 1 and the offset 0 are the defaults written out.
    EXPECT_NE(header.find("# register VOUT (0x21): scaled = raw * 1 / 1000 + 0, unit V\n"), std::string::npos);
    EXPECT_NE(header.find("# register TEMP (0x23): scaled = signed raw * 1 / 10 + 0, unit °C\n"), std::string::npos);
    EXPECT_NE(header.find("# register command 0x5A (0x5A): scaled = raw, unit none\n"), std::string::npos);
    // Cuts the header after its last '#' line. What remains must be the column names and nothing
    // more.
    EXPECT_EQ(header.substr(header.rfind('#')).substr(header.substr(header.rfind('#')).find('\n') + 1),
              "time,elapsed_s,register,code,raw,scaled,unit,result\n");

    const std::int64_t t = s.start_us + 1'500'250;
    // The sample's fields are time, raw, code and result. 12034 / 1000 gives 12.034, with the
    // map's three decimals.
    EXPECT_EQ(watch_csv_row(s, {t, 12034, 0x21, 0}),
              "2027-01-02T00:00:01.500250Z,1.500250,VOUT,0x21,12034,12.034,V,0\n");
    // The raw column stays unsigned, 65526; read as signed 16 bits it is -10, and divided by 10 it
    // is -1.0.
    EXPECT_EQ(watch_csv_row(s, {t, 0xFFF6, 0x23, 0}),
              "2027-01-02T00:00:01.500250Z,1.500250,TEMP,0x23,65526,-1.0,°C,0\n");
    // A failed poll leaves raw and scaled empty, so its 0 cannot pass for a reading; the commas
    // stay, and the columns keep their places.
    EXPECT_EQ(watch_csv_row(s, {t, 0, 0x21, 4}), "2027-01-02T00:00:01.500250Z,1.500250,VOUT,0x21,,,V,4\n");
    // Without a map entry the scaled column repeats the raw value, 0x1234 = 4660, and the unit is
    // empty.
    EXPECT_EQ(watch_csv_row(s, {t, 0x1234, 0x5A, 0}),
              "2027-01-02T00:00:01.500250Z,1.500250,command 0x5A,0x5A,4660,4660,,0\n");
}

TEST(watch_csv, export_refuses_an_existing_file_unless_told)
{
    temp_dir dir;
    const watch_subject s = subject();
    watch_store store;
    store.add({s.start_us, 12034, 0x21, 0});
    store.add({s.start_us + 1000, 12035, 0x21, 0});
    const std::string path = (dir.path / "w.csv").string();
    std::string error;
    ASSERT_TRUE(export_watch_csv(path, s, store, existing_file::refuse, error)) << error;
    EXPECT_FALSE(export_watch_csv(path, s, store, existing_file::refuse, error));
    EXPECT_EQ(error, "'" + path + "' already exists; it is replaced only when asked to.");
    EXPECT_TRUE(export_watch_csv(path, s, store, existing_file::replace, error));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The whole file is compared, so rows appended to the earlier export instead of replacing it
    // would show as a second header.
    EXPECT_EQ(text.str(), watch_csv_header(s) + watch_csv_row(s, store[0]) + watch_csv_row(s, store[1]));
}

TEST(watch_store, keeps_its_capacity_and_computes_over_a_span)
{
    const watch_subject s = subject();
    // Room for five: the sixth sample added below pushes out the one at time 0.
    watch_store store(5);
    // VOUT every 10 ms, one poll failed; TEMP once.
    store.add({0, 12000, 0x21, 0});
    store.add({10'000, 12010, 0x21, 0});
    store.add({20'000, 0, 0x21, 4});
    store.add({30'000, 12030, 0x21, 0});
    store.add({35'000, 0xFFF6, 0x23, 0});
    store.add({40'000, 11990, 0x21, 0});
    ASSERT_EQ(store.size(), 5u);
    EXPECT_EQ(store[0].time_us, 10'000) << "the oldest went";
    const auto all = store.stats(s, 0, 1'000'000);
    const series_stats& v = all.at(0x21);
    // The failed poll counts among the samples as well as under failed.
    EXPECT_EQ(v.samples, 4u);
    EXPECT_EQ(v.failed, 1u);
    EXPECT_DOUBLE_EQ(*v.last, 11.990);
    EXPECT_DOUBLE_EQ(*v.min, 11.990);
    EXPECT_DOUBLE_EQ(*v.max, 12.030);
    // Only the three good readings enter: 36.030 / 3 = 12.010. With the failed poll's raw 0 the
    // mean would be 9.0075 and the minimum 0.
    EXPECT_NEAR(*v.mean, (12.010 + 12.030 + 11.990) / 3, 1e-12);
    // Timing does include the failed poll: 10, 20, 30 and 40 ms give three gaps of 10. Without it
    // the gaps would be 20 and 10, with a mean of 15. The TEMP sample at 35 ms belongs to another
    // series.
    EXPECT_DOUBLE_EQ(*v.interval_ms, 10.0);
    EXPECT_NEAR(*v.jitter_ms, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(*all.at(0x23).last, -1.0);
    // The sample at exactly 40'000 is inside the span; with the one at 30'000 it makes two.
    const auto span = store.stats(s, 25'000, 40'000);
    EXPECT_EQ(span.at(0x21).samples, 2u);
    EXPECT_DOUBLE_EQ(*span.at(0x21).min, 11.990);
    // Two samples, a single gap, are already enough for a jitter value.
    EXPECT_FALSE(span.at(0x21).jitter_ms == std::nullopt);
    // A code without samples in the span gets no entry, not one filled with zeros.
    EXPECT_EQ(store.stats(s, 50'000, 60'000).size(), 0u);
}

}  // namespace
