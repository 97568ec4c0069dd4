/*
 * Checks the command lines for hackrf_transfer and hackrf_sweep, and the frequency texts, gain
 * steps and sample counts that go into them. No program is started and no radio is needed: each
 * builder returns a plain value with the arguments, the run mode, the limits and the flags, and a
 * table compares these field by field. The arguments are compared in order, so moving a flag fails
 * a row just as a wrong number does. The small helpers are tested on their own first, which makes
 * a wrong row easier to trace.
 */
#include "radio/hackrf_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::radio {
namespace {

using Argv = std::vector<std::string>;

TEST(HackrfValueText, FrequencyIsTruncatedIntegerHertzOfTheDoubleProduct) {
    // As doubles, 4.1 times 1000000 comes out just below 4100000, so cutting the fraction gives
    // 4099999 where rounding would give 4100000. The case near 6000 MHz gives 5999999999 Hz, which
    // does not fit into 32 bits, so the conversion needs a wider integer.
    const struct {
        double mhz;
        const char* text;
    } cases[] = {
        {433.92, "433920000"},
        {4.1, "4099999"},
        {2400.0, "2400000000"},
        {1.0, "1000000"},
        {5999.999999, "5999999999"},
        {98.7654321, "98765432"},
        {0.0, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hackrf_freq_hz_text(c.mhz), c.text) << c.mhz;
}

TEST(HackrfValueText, SweepRangeTruncatesTheStartAndRoundsTheStopUp) {
    // The range grows outward to whole MHz so that it still covers the band asked for: 2400.5 goes
    // down to 2400 and 2483.5 goes up to 2484. A stop that is already whole stays as it is, so
    // 2440.0 does not become 2441.
    EXPECT_EQ(hackrf_sweep_range_text(2400.5, 2483.5), "2400:2484");
    EXPECT_EQ(hackrf_sweep_range_text(1, 6000), "1:6000");
    EXPECT_EQ(hackrf_sweep_range_text(2400.0, 2440.0), "2400:2440");
    EXPECT_EQ(hackrf_sweep_range_text(87.9, 108.01), "87:109");
}

TEST(HackrfGainsTest, NearestStepWithTiesToEvenThenClamped) {
    // LNA gain moves in steps of 8 dB from 0 to 40. A tie goes to the even step: 12 / 8 is 1.5 and
    // becomes 2, so 16, while 20 / 8 is 2.5 and also becomes 2, so 16 again. The clamp comes after
    // the rounding: 44 / 8 is 5.5, which gives 48 and then 40.
    const int lna_in[] = {4, 5, 12, 20, 28, 36, 44, -3};
    const int lna_out[] = {0, 8, 16, 16, 32, 32, 40, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(_sanitize_hackrf_gains(lna_in[i], 20).lna_db, lna_out[i]) << lna_in[i];
    }
    // VGA gain moves in steps of 2 dB from 0 to 62. Here 61 / 2 is 30.5 and goes to the even 30,
    // so 60, while 63 / 2 is 31.5 and gives 64, which the clamp lowers to 62.
    const int vga_in[] = {1, 3, 5, 61, 63};
    const int vga_out[] = {0, 4, 4, 60, 62};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(_sanitize_hackrf_gains(16, vga_in[i]).vga_db, vga_out[i]) << vga_in[i];
    }
    EXPECT_EQ(_sanitize_hackrf_gains(1e9, -1e9), (HackrfGains{40, 0}));
    // The fraction counts in the rounding: 21.2 / 2 is 10.6 and gives 22, whereas cutting it to 21
    // first would make a tie and give 20.
    EXPECT_EQ(_sanitize_hackrf_gains(23.9, 21.2), (HackrfGains{24, 22}));
}

TEST(HackrfGainsTest, TextThatParsesAsANumberIsAccepted) {
    EXPECT_EQ(_sanitize_hackrf_gains(" 20 ", "61"), (HackrfGains{16, 60}));
    EXPECT_EQ(_sanitize_hackrf_gains("28.0", "3e0"), (HackrfGains{32, 4}));
    // Text that is no number counts as 0. The word nan does parse as a number but has no nearest
    // step, so it ends at 0 too.
    EXPECT_EQ(_sanitize_hackrf_gains("loud", "nan"), (HackrfGains{0, 0}));
}

TEST(HackrfGainsTest, FloorAlignmentForTheGainStepMeasurements) {
    // Here a gain goes down to the step below and not to the nearest one: 12 becomes 8, where the
    // rounding above would give 16. A negative value still ends at 0.
    EXPECT_EQ(floor_align_hackrf_gains(12, 63), (HackrfGains{8, 62}));
    EXPECT_EQ(floor_align_hackrf_gains(15.9, 21.9), (HackrfGains{8, 20}));
    EXPECT_EQ(floor_align_hackrf_gains(44, 100), (HackrfGains{40, 62}));
    EXPECT_EQ(floor_align_hackrf_gains(-3, -1), (HackrfGains{0, 0}));
    EXPECT_EQ(floor_align_hackrf_gains(24, 30), (HackrfGains{24, 30}));
}

// Every invocation of the system, with the flag order of the documented table.
TEST(HackrfCommandLines, AllFourteenInvocations) {
    // Both gains already lie on a step, so they appear unchanged whether or not a builder aligns
    // them.
    const HackrfGains g{16, 20};
    const struct {
        const char* name;
        HackrfInvocation inv;
        // Flag order and the treatment of switched-off options differ between the builders. The
        // desktop IQ step writes -a 0 for an amplifier that is off, while the sweeps of row 4 and
        // the service step leave -a out. Row 7 ends with -1, but row 8 has it before -a. A serial
        // is trimmed, and one made of blanks gives no -d at all.
        Argv argv;
        // The sweeps of rows 4, 5, 7 and 8 and the recording are streamed. The spur mask also runs
        // hackrf_sweep, yet it waits for the exit.
        HackrfRunMode mode;
        // The streamed rows expect -1.0, and so do the verification step and the replay. The
        // service IQ step passes the caller's limit through, 20 or 25 s here.
        double timeout_sec;
        // The service IQ step, in rows 6 and 9, is the one command that keeps stderr apart from
        // stdout.
        bool merged;
        // Streaming alone does not switch the watchdog on: it is set in rows 4, 7 and 8, but not
        // for the legacy sweep or the recording.
        bool watchdog;
    } rows[] = {
        {"1 desktop iq step",
         desktop_iq_step_cmd(433.92, g, true, false, 20000),
         {"hackrf_transfer", "-r", "hackrf_unified_step.bin", "-a", "1", "-p", "0", "-f",
          "433920000", "-l", "16", "-g", "20", "-s", "20000000", "-n", "262144"},
         HackrfRunMode::WaitForExit,
         30.0,
         true,
         false},
        {"1 desktop iq step, big fft",
         desktop_iq_step_cmd(100, g, false, true, 40000),
         {"hackrf_transfer", "-r", "hackrf_unified_step.bin", "-a", "0", "-p", "1", "-f",
          "100000000", "-l", "16", "-g", "20", "-s", "20000000", "-n", "320000"},
         HackrfRunMode::WaitForExit,
         30.0,
         true,
         false},
        {"2 desktop legacy step",
         desktop_legacy_step_cmd(4.1, g, false, false, 8.0),
         {"hackrf_transfer", "-r", "hackrf_unified_step.bin", "-a", "0", "-p", "0", "-f", "4099999",
          "-l", "16", "-g", "20", "-s", "8000000", "-n", "200000"},
         HackrfRunMode::WaitForExit,
         30.0,
         true,
         false},
        {"2 legacy step, narrow",
         desktop_legacy_step_cmd(100, g, false, false, 0.5),
         {"hackrf_transfer", "-r", "hackrf_unified_step.bin", "-a", "0", "-p", "0", "-f",
          "100000000", "-l", "16", "-g", "20", "-s", "2000000", "-n", "65536"},
         HackrfRunMode::WaitForExit,
         30.0,
         true,
         false},
        {"3 verification",
         verification_step_cmd(915, g, true, true, 30),
         {"hackrf_transfer", "-r", "hackrf_unified_step.bin", "-a", "1", "-p", "1", "-f",
          "915000000", "-l", "16", "-g", "20", "-s", "20000000", "-n", "500000"},
         HackrfRunMode::WaitForExit,
         -1.0,
         true,
         false},
        {"4 desktop sweep",
         desktop_sweep_cmd({2400.5, 2483.5}, 5000, g, true, true),
         {"hackrf_sweep", "-f", "2400:2484", "-w", "5000", "-l", "16", "-g", "20", "-a", "1", "-1"},
         HackrfRunMode::StreamLines,
         -1.0,
         true,
         true},
        {"4 desktop sweep, amp off, continuous",
         desktop_sweep_cmd({1, 6000}, 5000, g, false, false),
         {"hackrf_sweep", "-f", "1:6000", "-w", "5000", "-l", "16", "-g", "20"},
         HackrfRunMode::StreamLines,
         -1.0,
         true,
         true},
        {"5 legacy sweep",
         desktop_legacy_sweep_cmd({88, 108}, 100000, g, false, true),
         {"hackrf_sweep", "-f", "88:108", "-w", "100000", "-l", "16", "-g", "20", "-1"},
         HackrfRunMode::StreamLines,
         -1.0,
         true,
         false},
        {"6 service iq step",
         service_iq_step_cmd("/var/log/o/headless_iq_42.bin", 433.92, g, true, true, "  0000abcd  ",
                             20.0),
         {"hackrf_transfer", "-r", "/var/log/o/headless_iq_42.bin", "-f", "433920000", "-s",
          "20000000", "-n", "1000000", "-l", "16", "-g", "20", "-a", "1", "-p", "1", "-d",
          "0000abcd"},
         HackrfRunMode::WaitForExit,
         20.0,
         false,
         false},
        {"6 service iq step, no serial, amp and bias off",
         service_iq_step_cmd("/tmp/headless_iq_42.bin", 100, g, false, false, "   ", 20.0),
         {"hackrf_transfer", "-r", "/tmp/headless_iq_42.bin", "-f", "100000000", "-s", "20000000",
          "-n", "1000000", "-l", "16", "-g", "20"},
         HackrfRunMode::WaitForExit,
         20.0,
         false,
         false},
        {"7 service sweep",
         service_sweep_cmd({1, 6000}, 5000, g, true, "sn1", true, 30.0),
         {"hackrf_sweep", "-f", "1:6000", "-w", "5000", "-l", "16", "-g", "20", "-a", "1", "-d",
          "sn1", "-1"},
         HackrfRunMode::StreamLines,
         -1.0,
         true,
         true},
        {"8 hybrid stage 1",
         hybrid_sweep_cmd({1, 6000}, 100000, g, true, "sn1", 30.0),
         {"hackrf_sweep", "-f", "1:6000", "-w", "100000", "-l", "16", "-g", "20", "-1", "-a", "1",
          "-d", "sn1"},
         HackrfRunMode::StreamLines,
         -1.0,
         true,
         true},
        {"9 hybrid zoom",
         service_iq_step_cmd(hybrid_iq_file("", 7), 2437, g, false, false, "", 25),
         {"hackrf_transfer", "-r", "/tmp/hybrid_iq_7.bin", "-f", "2437000000", "-s", "20000000",
          "-n", "1000000", "-l", "16", "-g", "20"},
         HackrfRunMode::WaitForExit,
         25.0,
         false,
         false},
        {"10 harmonic check",
         harmonic_check_cmd(868.3, floor_align_hackrf_gains(12, 63), false, true),
         {"hackrf_transfer", "-r", "hackrf_harm_verify.bin", "-a", "0", "-p", "1", "-f",
          "868300000", "-l", "8", "-g", "62", "-s", "20000000", "-n", "400000"},
         HackrfRunMode::WaitForExit,
         20.0,
         true,
         false},
        {"11 spur mask",
         spur_mask_sweep_cmd({1, 6000}, g, false, true),
         {"hackrf_sweep", "-f", "1:6000", "-l", "16", "-g", "20", "-a", "0", "-p", "1", "-w",
          "500000", "-N", "1"},
         HackrfRunMode::WaitForExit,
         60.0,
         true,
         false},
        {"12 recording",
         record_cmd("rec.iq", 433.92, false, 2000000, 4000000),
         {"hackrf_transfer", "-r", "rec.iq", "-a", "1", "-p", "0", "-f", "433920000", "-g", "20",
          "-s", "2000000", "-n", "4000000"},
         HackrfRunMode::StreamLines,
         -1.0,
         true,
         false},
        {"13 replay",
         replay_cmd("rec.iq", 433.92, true, 2000000, 4000000),
         {"hackrf_transfer", "-t", "rec.iq", "-a", "1", "-p", "1", "-f", "433920000", "-x", "47",
          "-s", "2000000", "-n", "4000000"},
         HackrfRunMode::WaitForExit,
         -1.0,
         true,
         false},
        {"14 analyzer frame",
         sa_frame_cmd(100, g, true, false, 10000000, 4096, 32),
         {"hackrf_transfer", "-r", "hackrf_sa_frame.bin", "-a", "1", "-p", "0", "-f", "100000000",
          "-l", "16", "-g", "20", "-s", "10000000", "-n", "131072"},
         HackrfRunMode::WaitForExit,
         20.0,
         true,
         false},
    };
    for (const auto& r : rows) {
        // Adds the row name to any failure below, since the expectations read the same for every
        // row.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.inv.argv, r.argv);
        EXPECT_EQ(r.inv.mode, r.mode);
        EXPECT_DOUBLE_EQ(r.inv.timeout_sec, r.timeout_sec);
        EXPECT_EQ(r.inv.merge_stderr, r.merged);
        EXPECT_EQ(r.inv.stall_watchdog, r.watchdog);
    }
    // The last argument of the service sweep sets the stall limit and not timeout_sec, which is
    // why row 7 passes 30.0 and still expects -1.0. The desktop sweep takes no such argument and
    // uses 45 s.
    EXPECT_DOUBLE_EQ(desktop_sweep_cmd({1, 6000}, 5000, g, false, false).stall_timeout_sec, 45.0);
    EXPECT_DOUBLE_EQ(service_sweep_cmd({1, 6000}, 5000, g, false, "", false, 12).stall_timeout_sec,
                     12.0);
}

TEST(HackrfCommandLines, DerivedCountsAndFiles) {
    // The count is eight times the argument but at least 262144. Both rules meet at 32768; the
    // 20000 in the table would give 160000 and is raised, while 40000 gives 320000.
    EXPECT_EQ(desktop_iq_step_samples(32768), 262144);
    EXPECT_EQ(desktop_iq_step_samples(32769), 262152);
    // The rate is the width in MHz turned into hertz and held between 2 and 20 million, so 25 is
    // lowered to 20000000 and the 0.5 in the table is raised to 2000000.
    EXPECT_EQ(legacy_step_rate_hz(2.5), 2500000);
    EXPECT_EQ(legacy_step_rate_hz(25), 20000000);
    // One fortieth of the rate is 25 ms of signal. At 2000000 that would be 50000 samples, which
    // the table shows raised to 65536.
    EXPECT_EQ(legacy_step_samples(20000000), 500000);
    // The product 1024 * 8 is 8192 and is raised to the minimum of 65536, while 4096 * 32 in the
    // table stays at 131072.
    EXPECT_EQ(sa_frame_samples(1024, 8), 65536);
    EXPECT_EQ(service_iq_file("/srv/logs", 1234), "/srv/logs/headless_iq_1234.bin");
    // An empty directory falls back to /tmp, so the path never starts at the file system root.
    EXPECT_EQ(service_iq_file("", 1234), "/tmp/headless_iq_1234.bin");
    EXPECT_EQ(trimmed_serial("\t abc \n"), "abc");
}

}  // namespace
}  // namespace orvane::radio
