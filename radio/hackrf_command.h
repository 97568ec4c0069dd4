#pragma once
// Command lines of hackrf_transfer and hackrf_sweep, built as pure functions:
// every invocation the system makes has one builder here, so the flag order and
// value text live in one place and are tested against the documented table.
//
// Value text: frequencies are MHz (double) inside the system and integer hertz,
// truncated, on the command line; sweep ranges are whole MHz.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::radio {

inline constexpr const char* HACKRF_TRANSFER = "hackrf_transfer";
inline constexpr const char* HACKRF_SWEEP = "hackrf_sweep";
// The sample rate of every 20 MHz capture.
inline constexpr std::int64_t IQ_RATE_HZ = 20'000'000;

// Integer hertz of freq_mhz × 1e6 computed in double precision and truncated
// toward zero: 4.1 MHz is "4099999", because 4.1 × 1e6 is 4099999.9999999995.
std::string hackrf_freq_hz_text(double freq_mhz);
// "lo:hi": the start truncated, the stop rounded up, whole MHz ("2400:2484").
std::string hackrf_sweep_range_text(double start_mhz, double stop_mhz);

// Gains as the radio accepts them: LNA 0..40 in 8 dB steps, VGA 0..62 in 2 dB
// steps.
struct HackrfGains {
    int lna_db = 16;
    int vga_db = 20;
    bool operator==(const HackrfGains&) const = default;
};

// Nearest step with ties to even, then clamped (LNA 20 -> 16, 12 -> 16, 44 -> 40).
HackrfGains _sanitize_hackrf_gains(double lna_db, double vga_db);
// The same for text values (settings, entry fields); text that does not parse
// as a number counts as 0.
HackrfGains _sanitize_hackrf_gains(const std::string& lna_db, const std::string& vga_db);
// The gain-step harmonic check and the spur-mask capture: the integer part
// floor-divided by the step and multiplied back, then clamped (LNA 12 -> 8).
HackrfGains floor_align_hackrf_gains(double lna_db, double vga_db);

// How a command line is run and its output collected.
enum class HackrfRunMode {
    WaitForExit,  // run to the end (or the limit), output collected whole
    StreamLines,  // output read line by line as it arrives
};

struct HackrfInvocation {
    std::vector<std::string> argv;  // argv[0] is the tool name, found on PATH
    HackrfRunMode mode = HackrfRunMode::WaitForExit;
    double timeout_sec = -1.0;    // negative: no limit
    bool merge_stderr = true;     // false: stdout and stderr kept apart
    bool stall_watchdog = false;  // streamed sweeps watched for silence
    double stall_timeout_sec = 45.0;
};

// Temporary capture files; relative names live in the working directory.
inline constexpr const char* DESKTOP_STEP_FILE = "hackrf_unified_step.bin";
inline constexpr const char* SA_FRAME_FILE = "hackrf_sa_frame.bin";
inline constexpr const char* HARMONIC_VERIFY_FILE = "hackrf_harm_verify.bin";
// "<dir>/headless_iq_<pid>.bin" and "<dir>/hybrid_iq_<pid>.bin"; dir is the
// log directory, or "/tmp" when disk logs are off (empty dir).
std::string service_iq_file(const std::string& dir, long pid);
std::string hybrid_iq_file(const std::string& dir, long pid);

// Sample counts derived from the scan settings.
std::int64_t desktop_iq_step_samples(int fft_size);             // max(262144, fft_size × 8)
std::int64_t legacy_step_rate_hz(double bandwidth_mhz);         // int(min(20, max(2, bw)) × 1e6)
std::int64_t legacy_step_samples(std::int64_t sample_rate_hz);  // max(65536, int(sr × 0.025))
std::int64_t sa_frame_samples(int fft_size, int averages);      // max(65536, fft_size × averages)

// The service's serial number as passed with -d: blanks around it removed;
// empty means no -d.
std::string trimmed_serial(const std::string& serial);

struct SweepRange {
    double start_mhz = 1.0;
    double stop_mhz = 6000.0;
};

// 1: desktop wideband I/Q scan step (20 MS/s), 30 s limit.
HackrfInvocation desktop_iq_step_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                                     int fft_size);
// 2: desktop legacy step, 30 s limit. 3: single-frequency verification, the
// same command line without a limit.
HackrfInvocation desktop_legacy_step_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                                         double bandwidth_mhz);
HackrfInvocation verification_step_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                                       double bandwidth_mhz);
// 4: desktop 20 MHz sweep, stall watchdog 45 s. 5: legacy sweep, no watchdog
// (single_pass also when pass verification is active).
HackrfInvocation desktop_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                   bool single_pass);
HackrfInvocation desktop_legacy_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                          bool single_pass);
// 6: service wideband I/Q step; 9: hybrid zoom (its own file). Limit = the
// stall time-out; stdout and stderr apart.
HackrfInvocation service_iq_step_cmd(const std::string& file, double freq_mhz, HackrfGains gains,
                                     bool amp, bool bias, const std::string& serial,
                                     double stall_timeout_sec);
// 7: service sweep (20mhz-sweep and legacy-sweep engines).
HackrfInvocation service_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                   const std::string& serial, bool single_pass,
                                   double stall_timeout_sec);
// 8: service hybrid stage 1, always one sweep.
HackrfInvocation hybrid_sweep_cmd(SweepRange range, int bin_hz, HackrfGains gains, bool amp,
                                  const std::string& serial, double stall_timeout_sec);
// 10: gain-step harmonic check (400000 samples at 20 MS/s), 20 s limit. The
// gains come from floor_align_hackrf_gains.
HackrfInvocation harmonic_check_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias);
// 11: spur-mask capture, one sweep at 500 kHz bins, collected whole, 60 s.
HackrfInvocation spur_mask_sweep_cmd(SweepRange range, HackrfGains gains, bool amp, bool bias);
// 12: reference recording: amplifier on, VGA 20, no -l (the tool's default
// LNA gain), streamed to the record log.
HackrfInvocation record_cmd(const std::string& file, double freq_mhz, bool bias,
                            std::int64_t sample_rate_hz, std::int64_t total_samples);
// 13: replay (transmit) with TX VGA 47, no limit.
HackrfInvocation replay_cmd(const std::string& file, double freq_mhz, bool bias,
                            std::int64_t sample_rate_hz, std::int64_t samples);
// 14: live spectrum analyzer frame, 20 s limit.
HackrfInvocation sa_frame_cmd(double freq_mhz, HackrfGains gains, bool amp, bool bias,
                              std::int64_t sample_rate_hz, int fft_size, int averages);

}  // namespace orvane::radio
