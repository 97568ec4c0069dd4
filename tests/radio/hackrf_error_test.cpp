/*
 * Checks how the output of a failed HackRF tool is condensed into a short message, and how the
 * record of running activities decides whether the radio may be used. The message functions work
 * on text and an exit code passed in, so no device or process takes part. They either pick one
 * telling line, join the last few, or put the tool name before the last useful one. The activity
 * flags are set by hand to stand for a running task.
 */
#include "radio/hackrf_error.h"

#include <gtest/gtest.h>

#include "radio/hackrf_busy.h"

namespace orvane::radio {
namespace {

// The no-board text of hackrf_sweep 2022.09.1 (stderr), as the real tool prints it.
constexpr const char* kSweepNoBoard =
    "hackrf_open() failed: HackRF not found (-5)\n"
    "Usage:\n"
    "\t[-h] # this help\n"
    "\t[-d serial_number] # Serial number of desired HackRF\n"
    "\t[-w bin_width] # FFT bin width (frequency resolution) in Hz, 2445-5000000\n"
    "\n"
    "Output fields:\n"
    "\tdate, time, hz_low, hz_high, hz_bin_width, num_samples, dB, dB, . . .\n";

TEST(ExtractHackrfError, PicksTheLineThatExplainsTheFailure) {
    // The choice falls in stages: a line with a keyword that is not usage text, then the first
    // line that is not usage text, then the first line that is not blank, and at last the exit
    // code. In the "each keyword" case, plain would win at the second stage, but the permission
    // line behind it already wins at the first.
    const struct {
        const char* name;
        const char* output;
        int rc;
        const char* expected;
    } cases[] = {
        {"empty output", "", 1, "Exit code 1"},
        {"blank lines only", "  \n\t\n", -9, "Exit code -9"},
        {"no board", kSweepNoBoard, 1, "hackrf_open() failed: HackRF not found (-5)"},
        {"usage lines only", "Usage:\n\t[-h] # this help\n", 1, "Usage:"},
        {"usage line with a keyword is skipped",
         "[-f freq] # invalid values are rejected\nsomething\nargument error: freq_max may not be "
         "higher than 7250.\n",
         1, "argument error: freq_max may not be higher than 7250."},
        {"no keyword: first non-usage line", "Usage:\ncall hackrf_set_freq(1 Hz)\nexit\n", 1,
         "call hackrf_set_freq(1 Hz)"},
        {"kept in its own case and trimmed", "   USB Device BUSY now  \n", 1,
         "USB Device BUSY now"},
        {"each keyword",
         "Possible values: 1.75/2.5\nSupported: x\nFrequency range 1 error\nplain\ncouldn't "
         "claim: Permission denied\n",
         1, "couldn't claim: Permission denied"},
        {"out of range", "note\nvalue out of range\n", 2, "value out of range"},
        {"unrecognized option", "hackrf_sweep: unrecognized option '--x'\n", 1,
         "hackrf_sweep: unrecognized option '--x'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_extract_hackrf_error(c.output, c.rc), c.expected) << c.name;
    }
}

TEST(ServiceTailTexts, LastThreeLinesOfTheTransferAndOfTheSweepDiagnostics) {
    // Blank lines do not count and each line is trimmed, so of a, b, c and d the last three
    // remain.
    EXPECT_EQ(service_transfer_tail_text("a\n\nb\n c \nd\n"), "b | c | d");
    EXPECT_EQ(service_transfer_tail_text("only\n"), "only");
    EXPECT_EQ(service_transfer_tail_text(""), "");

    SweepDiagnosticLines diag(SERVICE_SWEEP_DIAG_LINES);
    for (int i = 0; i < 25; ++i)
        diag.keep("line " + std::to_string(i));
    diag.keep("   ");
    EXPECT_EQ(diag.size(), 10u);  // bounded to the ten most recent
    EXPECT_EQ(diag.tail_text(), "line 22 ; line 23 ; line 24");
    EXPECT_EQ(diag.joined().substr(0, 7), "line 15");
}

TEST(ToolFailureText, LastLineOrExitCode) {
    EXPECT_EQ(tool_failure_text("hackrf_transfer", "x\nlast one\n\n", 1),
              "hackrf_transfer failed: last one");
    // Without any output the exit code stands in, with its sign kept.
    EXPECT_EQ(tool_failure_text("hackrf_sweep", "", -15), "hackrf_sweep failed: exit -15");
    // The usage text printed after an error never names the failure.
    EXPECT_EQ(
        tool_failure_text("hackrf_transfer",
                          "hackrf_open() failed: HackRF not found (-5)\nUsage:\n\t[-H] # x\n", 1),
        "hackrf_transfer failed: hackrf_open() failed: HackRF not found (-5)");
    // With nothing but usage text the last line is used, whereas _extract_hackrf_error falls back
    // to the first one.
    EXPECT_EQ(tool_failure_text("hackrf_sweep", "Usage:\n\t[-h] # help\n", 1),
              "hackrf_sweep failed: [-h] # help");
}

TEST(HackrfBusy, AnyOtherActivityMakesTheRadioBusy) {
    HackrfActivityFlags flags;
    EXPECT_FALSE(flags._is_hackrf_busy());
    EXPECT_FALSE(flags.refusal(HackrfStartAction::StartScan).has_value());
    flags.set(HackrfActivity::Sa, true);
    EXPECT_TRUE(flags._is_hackrf_busy());
    // The argument names an activity to leave out of the check. With Sa running, leaving out Sa
    // finds the radio free, while leaving out Scan still finds it busy.
    EXPECT_FALSE(flags._is_hackrf_busy(HackrfActivity::Sa));
    EXPECT_TRUE(flags._is_hackrf_busy(HackrfActivity::Scan));
    // The wording follows the action that was asked for, so the same running activity gives two
    // different texts here.
    EXPECT_EQ(flags.refusal(HackrfStartAction::StartScan).value_or(""),
              "Stop any active recording, replay, or spectrum analyzer before scanning.");
    EXPECT_EQ(flags.refusal(HackrfStartAction::HarmonicCheck).value_or(""),
              "Stop the active scan before running a gain-step harmonic check.");
    flags.set(HackrfActivity::Sa, false);
    EXPECT_FALSE(flags._is_hackrf_busy());
    EXPECT_STREQ(HACKRF_BUSY_TITLE, "HackRF Busy");
}

}  // namespace
}  // namespace orvane::radio
