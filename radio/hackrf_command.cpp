/*
 * Builds the argument lists for the radio tools and pairs each with its run settings. Small
 * helpers turn megahertz, gains and scan settings into text and sample counts; transfer_rx() and
 * sweep_base() lay out the common flags, and waited() or streamed() wraps the result with its
 * limit or watchdog. Nothing is run here and no state is kept. The command builders write gains
 * exactly as given, so callers align them first with _sanitize_hackrf_gains() or
 * floor_align_hackrf_gains().
 */
#include "radio/hackrf_command.h"

#include "base/numeric.h"

#include <algorithm>
#include <cmath>

namespace orvane::radio {

namespace {

// Each maximum is a whole number of steps (5 x 8 and 31 x 2), so clamping an aligned gain to it
// leaves the gain aligned.
constexpr int LNA_STEP_DB = 8;
constexpr int LNA_MAX_DB = 40;
constexpr int VGA_STEP_DB = 2;
constexpr int VGA_MAX_DB = 62;

// Long enough to hold any finite gain a user could type without overflow.
int clamp_to_int(double v, int lo, int hi) {
    // NaN passes through std::clamp unchanged, and converting it to int is undefined, so it is
    // caught first.
    if (std::isnan(v))
        return lo;
    // Clamps while still a double, because converting an out-of-range double to int is undefined.
    return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// Rounds to a step first and clamps afterwards: LNA 44 gives 5.5 steps, which rounds to 6, then 48
// dB, which is cut to 40. VGA 21 gives 10.5 steps and becomes 20, while VGA 23 gives 11.5 steps
// and becomes 24.
int align_nearest(double gain_db, int step, int max_db) {
    // Infinity goes to the matching end of the range and NaN to 0, before any arithmetic on them.
    if (!std::isfinite(gain_db))
        return std::isnan(gain_db) ? 0 : (gain_db > 0 ? max_db : 0);
    // nearbyint rounds half to even in the default rounding mode: 20/8 = 2.5 -> 2.
    const double steps = std::nearbyint(gain_db / step);
    return clamp_to_int(steps * step, 0, max_db);
}

// Never raises a non-negative gain: LNA 15.9 loses its fraction to become 15, which holds one
// whole step and gives 8. A gain of -3 floors to -8 and is then clamped to 0.
int align_floor(double gain_db, int step, int max_db) {
    if (!std::isfinite(gain_db))
        return std::isnan(gain_db) ? 0 : (gain_db > 0 ? max_db : 0);
    const double whole = std::trunc(gain_db);
    return clamp_to_int(std::floor(whole / step) * step, 0, max_db);
}

std::string flag01(bool on) {
    return on ? "1" : "0";
}

// Shared receive command for the desktop steps, the harmonic check and the analyzer frame. The
// amplifier and bias flags are written even when off, as "0", so the command line states both
// settings outright.
std::vector<std::string> transfer_rx(const std::string& file, bool amp, bool bias, double freq_mhz,
                                     HackrfGains g, std::int64_t rate_hz, std::int64_t samples) {
    return {HACKRF_TRANSFER,
            "-r",
            file,
            "-a",
            flag01(amp),
            "-p",
            flag01(bias),
            "-f",
            hackrf_freq_hz_text(freq_mhz),
            "-l",
            std::to_string(g.lna_db),
            "-g",
            std::to_string(g.vga_db),
            "-s",
            std::to_string(rate_hz),
            "-n",
            std::to_string(samples)};
}

// Stops after the gains so that each caller can append its optional flags in its own order.
std::vector<std::string> sweep_base(SweepRange range, int bin_hz, HackrfGains g) {
    return {HACKRF_SWEEP,
            "-f",
            hackrf_sweep_range_text(range.start_mhz, range.stop_mhz),
            "-w",
            std::to_string(bin_hz),
            "-l",
            std::to_string(g.lna_db),
            "-g",
            std::to_string(g.vga_db)};
}

void append(std::vector<std::string>& argv, std::initializer_list<std::string> more) {
    argv.insert(argv.end(), more.begin(), more.end());
}

// Leaves the mode at the struct's default, WaitForExit. A negative timeout means no limit.
HackrfInvocation waited(std::vector<std::string> argv, double timeout_sec, bool merge = true) {
    HackrfInvocation inv;
    inv.argv = std::move(argv);
    inv.timeout_sec = timeout_sec;
    inv.merge_stderr = merge;
    return inv;
}

// Leaves timeout_sec at -1, so a streamed run has no overall limit; stall_sec matters only when
// watchdog is true.
HackrfInvocation streamed(std::vector<std::string> argv, bool watchdog, double stall_sec) {
    HackrfInvocation inv;
    inv.argv = std::move(argv);
    inv.mode = HackrfRunMode::StreamLines;
    inv.stall_watchdog = watchdog;
    inv.stall_timeout_sec = stall_sec;
    return inv;
}

}  // namespace

std::string hackrf_freq_hz_text(double freq_mhz) {
    return std::to_string(static_cast<std::int64_t>(std::trunc(freq_mhz * 1000000.0)));
}

std::string hackrf_sweep_range_text(double start_mhz, double stop_mhz) {
    const auto lo = static_cast<std::int64_t>(std::trunc(start_mhz));
    // Rounding the two ends outward keeps the requested band covered: 2400.5 to 2483.2 becomes
    // "2400:2484". A whole stop value stays as it is.
    const auto hi = static_cast<std::int64_t>(std::ceil(stop_mhz));
    return std::to_string(lo) + ":" + std::to_string(hi);
}

HackrfGains _sanitize_hackrf_gains(double lna_db, double vga_db) {
    return {align_nearest(lna_db, LNA_STEP_DB, LNA_MAX_DB),
            align_nearest(vga_db, VGA_STEP_DB, VGA_MAX_DB)};
}

// The two values are parsed separately, so one bad field becomes 0 dB without touching the other.
HackrfGains _sanitize_hackrf_gains(const std::string& lna_db, const std::string& vga_db) {
    // Gain text that is not a number counts as 0 dB.
    return _sanitize_hackrf_gains(parse_strtod_number(lna_db).value_or(0.0),
                                  parse_strtod_number(vga_db).value_or(0.0));
}

HackrfGains floor_align_hackrf_gains(double lna_db, double vga_db) {
    return {align_floor(lna_db, LNA_STEP_DB, LNA_MAX_DB),
            align_floor(vga_db, VGA_STEP_DB, VGA_MAX_DB)};
}

std::string service_iq_file(const std::string& dir, long pid) {
    // The process id in the name keeps two processes that share a directory from writing the same
    // file.
    return (dir.empty() ? std::string("/tmp") : dir) + "/headless_iq_" + std::to_string(pid) +
           ".bin";
}

std::string hybrid_iq_file(const std::string& dir, long pid) {
    return (dir.empty() ? std::string("/tmp") : dir) + "/hybrid_iq_" + std::to_string(pid) + ".bin";
}

std::int64_t desktop_iq_step_samples(int fft_size) {
    // The floor holds up to an fft_size of 32768, where 8 x 32768 is exactly 262144; above that
    // the count grows with the size. The cast comes before the multiplication so the product is
    // formed in 64 bits.
    return std::max<std::int64_t>(262144, static_cast<std::int64_t>(fft_size) * 8);
}

std::int64_t legacy_step_rate_hz(double bandwidth_mhz) {
    // The argument order matters for NaN: std::max returns its first argument when the comparison
    // is false, so a NaN bandwidth becomes 2 MHz.
    const double bw = std::min(20.0, std::max(2.0, bandwidth_mhz));
    return static_cast<std::int64_t>(bw * 1000000.0);
}

std::int64_t legacy_step_samples(std::int64_t sample_rate_hz) {
    // A 20 MHz rate gives 500000 samples, or 25 ms. A 2 MHz rate would give 50000 and is raised to
    // 65536; the floor stops applying above 2621440 Hz.
    return std::max<std::int64_t>(
        65536, static_cast<std::int64_t>(static_cast<double>(sample_rate_hz) * 0.025));
}

std::int64_t sa_frame_samples(int fft_size, int averages) {
    // Widening fft_size first makes this a 64-bit product, so a large size times many averages
    // does not overflow int.
    return std::max<std::int64_t>(65536, static_cast<std::int64_t>(fft_size) * averages);
}

std::string trimmed_serial(const std::string& serial) {
    const auto first = serial.find_first_not_of(" \t\r\n");
    // An empty or all-blank serial ends here, before npos could be used in the length arithmetic
    // below.
    if (first == std::string::npos)
        return {};
    const auto last = serial.find_last_not_of(" \t\r\n");
    return serial.substr(first, last - first + 1);
}

HackrfInvocation desktop_iq_step_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                                     int fft_size) {
    return waited(transfer_rx(DESKTOP_STEP_FILE, amp, bias, freq_mhz, gains, IQ_RATE_HZ,
                              desktop_iq_step_samples(fft_size)),
                  30.0);
}

HackrfInvocation desktop_legacy_step_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                                         double bandwidth_mhz) {
    // The clamped rate feeds both the -s value and the sample count, so the two must come from the
    // same variable.
    const std::int64_t sr = legacy_step_rate_hz(bandwidth_mhz);
    return waited(
        transfer_rx(DESKTOP_STEP_FILE, amp, bias, freq_mhz, gains, sr, legacy_step_samples(sr)),
        30.0);
}

HackrfInvocation verification_step_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                                       double bandwidth_mhz) {
    HackrfInvocation inv = desktop_legacy_step_cmd(freq_mhz, gains, amp, bias, bandwidth_mhz);
    // Only the limit changes, so a change to the legacy step's command line reaches verification
    // as well.
    inv.timeout_sec = -1.0;
    return inv;
}

HackrfInvocation desktop_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                   bool single_pass) {
    auto argv = sweep_base(range, bin_hz, gains);
    // The sweep gets -a only when the amplifier is on, unlike transfer_rx(), which writes it
    // either way.
    if (amp)
        append(argv, {"-a", "1"});
    if (single_pass)
        append(argv, {"-1"});
    return streamed(std::move(argv), true, 45.0);
}

HackrfInvocation desktop_legacy_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                          bool single_pass) {
    HackrfInvocation inv = desktop_sweep_cmd(range, bin_hz, gains, amp, single_pass);
    // The 45 s stall time stays in the struct but is not in force with the watchdog off.
    inv.stall_watchdog = false;
    return inv;
}

HackrfInvocation service_iq_step_cmd(const std::string& file, double freq_mhz, HackrfGains gains,
                                     bool amp, bool bias, const std::string& serial,
                                     double stall_timeout_sec) {
    // Built separately from transfer_rx() because the flag order differs and -a, -p and -d are
    // added only when needed. The fixed count of 1000000 samples is 50 ms at 20 MS/s.
    std::vector<std::string> argv = {HACKRF_TRANSFER,
                                     "-r",
                                     file,
                                     "-f",
                                     hackrf_freq_hz_text(freq_mhz),
                                     "-s",
                                     std::to_string(IQ_RATE_HZ),
                                     "-n",
                                     "1000000",
                                     "-l",
                                     std::to_string(gains.lna_db),
                                     "-g",
                                     std::to_string(gains.vga_db)};
    if (amp)
        append(argv, {"-a", "1"});
    if (bias)
        append(argv, {"-p", "1"});
    const std::string sn = trimmed_serial(serial);
    if (!sn.empty())
        append(argv, {"-d", sn});
    // Passing false keeps the tool's stderr text out of its stdout. The stall time serves as the
    // limit for the whole run here, as no lines are streamed.
    return waited(std::move(argv), stall_timeout_sec, false);
}

HackrfInvocation service_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                   const std::string& serial, bool single_pass,
                                   double stall_timeout_sec) {
    auto argv = sweep_base(range, bin_hz, gains);
    if (amp)
        append(argv, {"-a", "1"});
    const std::string sn = trimmed_serial(serial);
    if (!sn.empty())
        append(argv, {"-d", sn});
    // Without -1 the sweep repeats until it is stopped, leaving the stall watchdog as the only
    // time limit set here.
    if (single_pass)
        append(argv, {"-1"});
    return streamed(std::move(argv), true, stall_timeout_sec);
}

HackrfInvocation hybrid_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                  const std::string& serial, double stall_timeout_sec) {
    auto argv = sweep_base(range, bin_hz, gains);
    // Added unconditionally and ahead of the optional flags, whereas service_sweep_cmd() puts it
    // last.
    append(argv, {"-1"});
    if (amp)
        append(argv, {"-a", "1"});
    const std::string sn = trimmed_serial(serial);
    if (!sn.empty())
        append(argv, {"-d", sn});
    return streamed(std::move(argv), true, stall_timeout_sec);
}

HackrfInvocation harmonic_check_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias) {
    // 400000 samples last 20 ms at this rate, so the 20 s limit is nearly all allowance for
    // start-up and a tool that hangs.
    return waited(transfer_rx(HARMONIC_VERIFY_FILE, amp, bias, freq_mhz, gains, IQ_RATE_HZ, 400000),
                  20.0);
}

HackrfInvocation spur_mask_sweep_cmd(SweepRange range, HackrfGains gains, bool amp, bool bias) {
    // Waits for exit rather than streaming, which suits a run that -N 1 ends after one sweep.
    // Amplifier and bias are both written out, even when off.
    return waited({HACKRF_SWEEP, "-f", hackrf_sweep_range_text(range.start_mhz, range.stop_mhz),
                   "-l", std::to_string(gains.lna_db), "-g", std::to_string(gains.vga_db), "-a",
                   flag01(amp), "-p", flag01(bias), "-w", "500000", "-N", "1"},
                  60.0);
}

HackrfInvocation record_cmd(const std::string& file, double freq_mhz, bool bias,
                            std::int64_t sample_rate_hz, std::int64_t total_samples) {
    // The amplifier and VGA gain are fixed, so the scan's gain settings do not affect a recording.
    // No watchdog is requested, and the run ends by itself after total_samples.
    return streamed({HACKRF_TRANSFER, "-r", file, "-a", "1", "-p", flag01(bias), "-f",
                     hackrf_freq_hz_text(freq_mhz), "-g", "20", "-s",
                     std::to_string(sample_rate_hz), "-n", std::to_string(total_samples)},
                    false, 45.0);
}

HackrfInvocation replay_cmd(const std::string& file, double freq_mhz, bool bias,
                            std::int64_t sample_rate_hz, std::int64_t samples) {
    // The -t flag makes the tool transmit the file, and -x sets the transmit gain in place of the
    // receive gains. With no limit, the length of the run follows from samples divided by the
    // rate.
    return waited({HACKRF_TRANSFER, "-t", file, "-a", "1", "-p", flag01(bias), "-f",
                   hackrf_freq_hz_text(freq_mhz), "-x", "47", "-s", std::to_string(sample_rate_hz),
                   "-n", std::to_string(samples)},
                  -1.0);
}

HackrfInvocation sa_frame_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                              std::int64_t sample_rate_hz, int fft_size, int averages) {
    // The frame holds enough samples for all the averages, but at least 65536: 1024 x 10 is raised
    // to the floor, while 8192 x 16 gives 131072.
    return waited(transfer_rx(SA_FRAME_FILE, amp, bias, freq_mhz, gains, sample_rate_hz,
                              sa_frame_samples(fft_size, averages)),
                  20.0);
}

}  // namespace orvane::radio
