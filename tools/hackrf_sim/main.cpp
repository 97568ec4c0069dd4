// One executable that stands in for hackrf_transfer and hackrf_sweep (by the
// name it is called under) on machines without a HackRF. It keeps their
// command lines, range checks, texts, exit statuses, output format, segment
// order, buffering and pacing; the radio it "receives" is a scene (scene.h),
// and faults are switched on by environment settings (README.md).
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "scene.h"
#include "synth.h"

namespace hackrf_sim {
namespace {

// Zero means no signal so far. The handler writes it and the main loops poll it; volatile
// sig_atomic_t is a type the language lets a handler write while other code reads it.
volatile std::sig_atomic_t g_stop_signal = 0;

// Only stores the number. The "Caught signal" text is printed later by the loops, because stdio
// must not be called from a signal handler.
extern "C" void on_stop_signal(int sig) {
    g_stop_signal = sig;
}

// The usage texts of the 2022.09.1 host tools, verbatim.
constexpr const char* kSweepUsage =
    "Usage:\n"
    "\t[-h] # this help\n"
    "\t[-d serial_number] # Serial number of desired HackRF\n"
    "\t[-a amp_enable] # RX RF amplifier 1=Enable, 0=Disable\n"
    "\t[-f freq_min:freq_max] # minimum and maximum frequencies in MHz\n"
    "\t[-p antenna_enable] # Antenna port power, 1=Enable, 0=Disable\n"
    "\t[-l gain_db] # RX LNA (IF) gain, 0-40dB, 8dB steps\n"
    "\t[-g gain_db] # RX VGA (baseband) gain, 0-62dB, 2dB steps\n"
    "\t[-w bin_width] # FFT bin width (frequency resolution) in Hz, 2445-5000000\n"
    "\t[-1] # one shot mode\n"
    "\t[-N num_sweeps] # Number of sweeps to perform\n"
    "\t[-B] # binary output\n"
    "\t[-I] # binary inverse FFT output\n"
    "\t-r filename # output file\n"
    "\n"
    "Output fields:\n"
    "\tdate, time, hz_low, hz_high, hz_bin_width, num_samples, dB, dB, . . .\n";

constexpr const char* kTransferUsage =
    "Usage:\n"
    "\t-h # this help\n"
    "\t[-d serial_number] # Serial number of desired HackRF.\n"
    "\t-r <filename> # Receive data into file (use '-' for stdout).\n"
    "\t-t <filename> # Transmit data from file (use '-' for stdin).\n"
    "\t-w # Receive data into file with WAV header and automatic name.\n"
    "\t   # This is for SDR# compatibility and may not work with other software.\n"
    "\t[-f freq_hz] # Frequency in Hz [1MHz to 6000MHz supported, 0MHz to 7250MHz forceable].\n"
    "\t[-i if_freq_hz] # Intermediate Frequency (IF) in Hz [2150MHz to 2750MHz].\n"
    "\t[-o lo_freq_hz] # Front-end Local Oscillator (LO) frequency in Hz [84MHz to 5400MHz].\n"
    "\t[-m image_reject] # Image rejection filter selection, 0=bypass, 1=low pass, 2=high pass.\n"
    "\t[-a amp_enable] # RX/TX RF amplifier 1=Enable, 0=Disable.\n"
    "\t[-p antenna_enable] # Antenna port power, 1=Enable, 0=Disable.\n"
    "\t[-l gain_db] # RX LNA (IF) gain, 0-40dB, 8dB steps\n"
    "\t[-g gain_db] # RX VGA (baseband) gain, 0-62dB, 2dB steps\n"
    "\t[-x gain_db] # TX VGA (IF) gain, 0-47dB, 1dB steps\n"
    "\t[-s sample_rate_hz] # Sample rate in Hz (2-20MHz supported, default 10MHz).\n"
    "\t[-F force] # Force use of parameters outside supported ranges.\n"
    "\t[-n num_samples] # Number of samples to transfer (default is unlimited).\n"
    "\t[-S buf_size] # Enable receive streaming with buffer size buf_size.\n"
    "\t[-B] # Print buffer statistics during transfer\n"
    "\t[-c amplitude] # CW signal source mode, amplitude 0-127 (DC value to DAC).\n"
    "\t[-R] # Repeat TX mode (default is off) \n"
    "\t[-b baseband_filter_bw_hz] # Set baseband filter bandwidth in Hz.\n"
    "\tPossible values: 1.75/2.5/3.5/5/5.5/6/7/8/9/10/12/14/15/20/24/28MHz, default <= 0.75 * "
    "sample_rate_hz.\n"
    "\t[-C ppm] # Set Internal crystal clock error in ppm.\n"
    "\t[-H] # Synchronize RX/TX to external trigger input.\n";

constexpr const char* kNoBoard = "hackrf_open() failed: HackRF not found (-5)\n";
constexpr const char* kNoData = "Couldn't transfer any data for one second.\n";

// ---- environment settings ----

const char* env(const char* name) {
    // A variable that is set but empty counts as unset, so callers fall back to their default.
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}
double env_double(const char* name, double fallback) {
    // Unset gives the fallback, but text that does not start with a number gives 0, since strtod
    // reports that only through the end pointer, which is not asked for here.
    const char* v = env(name);
    return v ? std::strtod(v, nullptr) : fallback;
}
long long env_ll(const char* name, long long fallback) {
    const char* v = env(name);
    return v ? std::strtoll(v, nullptr, 10) : fallback;
}
bool env_flag(const char* name) {
    // Everything except exactly "0" switches the flag on, including words such as "false".
    const char* v = env(name);
    return v && std::strcmp(v, "0") != 0;
}

// Reads the environment while it is being constructed, so each run takes one snapshot of its
// faults. For the stall and exit triggers a negative value means off, which is why their defaults
// are -1 and not 0.
struct Faults {
    bool no_board = env_flag("HACKRF_SIM_NO_BOARD");
    double start_delay_sec = env_double("HACKRF_SIM_START_DELAY_SEC", 0.0);
    long long stall_after_lines = env_ll("HACKRF_SIM_STALL_AFTER_LINES", -1);
    double stall_after_sec = env_double("HACKRF_SIM_STALL_AFTER_SEC", -1.0);
    long long exit_after_lines = env_ll("HACKRF_SIM_EXIT_AFTER_LINES", -1);
    // In a sweep this is used only together with exit_after_lines; a transfer returns it whenever
    // the variable is set.
    int exit_code = static_cast<int>(env_ll("HACKRF_SIM_EXIT_CODE", 1));
    // "short" limits the file to short_bytes, "empty" creates a file of zero bytes and "missing"
    // creates none. Other values behave like "full".
    std::string capture = env("HACKRF_SIM_CAPTURE") ? env("HACKRF_SIM_CAPTURE") : "full";
    long long short_bytes = env_ll("HACKRF_SIM_SHORT_BYTES", 1000);
    bool ignore_term = env_flag("HACKRF_SIM_IGNORE_TERM");
};

// How well the reader kept up with a paced sweep, for the throughput benchmark:
// a reader that falls behind fills the pipe, so writes block and the tool
// slips behind its tuning schedule.
struct PaceStats {
    long long lines = 0;
    // Wall time spent inside fwrite, summed over the lines.
    double blocked_sec = 0.0;
    // Largest distance behind the schedule, sampled once after each group of up to 16 tunings and
    // before the sleep. It stays 0 when pacing is off.
    double max_lag_sec = 0.0;

    // Appends, so several runs can share one file with a line each. Runs that end through
    // exit_after_lines or a hang do not get here and leave no line.
    void write_if_asked(double elapsed_sec) const {
        const char* path = env("HACKRF_SIM_STATS_FILE");
        if (!path)
            return;
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "lines=%lld elapsed_sec=%.3f blocked_sec=%.3f max_lag_sec=%.3f\n",
                         lines, elapsed_sec, blocked_sec, max_lag_sec);
            std::fclose(f);
        }
    }
};

double speed() {
    // 1 is real time, 2 runs twice as fast, and 0 or a negative value turns pacing off. Callers
    // must test for 0 before dividing by it.
    return std::max(0.0, env_double("HACKRF_SIM_SPEED", 1.0));
}

Scene scene_from_env() {
    Scene s = env("HACKRF_SIM_SCENE") ? load_scene_file(env("HACKRF_SIM_SCENE")) : default_scene();
    // Applied after loading, so these two settings override what the scene file says.
    if (env("HACKRF_SIM_SEED"))
        s.seed = static_cast<std::uint64_t>(env_ll("HACKRF_SIM_SEED", 1));
    if (env_flag("HACKRF_SIM_50OHM"))
        s.antenna = false;
    return s;
}

double now_sec() {
    using namespace std::chrono;
    // The steady clock is unaffected by changes to the system time. Its origin is arbitrary, so
    // only differences between two readings mean something.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_until(double t) {
    // A deadline already past returns at once. Callers pass absolute times, so a late block is
    // followed by shorter waits until the schedule is met again.
    const double left = t - now_sec();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

void install_signals(const Faults& f) {
    // The flags stay zero, so SA_RESTART is off: a write blocked on a full pipe is interrupted by
    // the signal instead of being resumed, and the loop gets a chance to see it.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    if (f.ignore_term) {
        // SIGINT keeps its handler even when SIGTERM is ignored, so the normal loops can still be
        // stopped with Ctrl-C.
        std::signal(SIGTERM, SIG_IGN);
    } else {
        sigaction(SIGTERM, &sa, nullptr);
    }
}

// The tool hangs as a board that stopped sending would, until a signal ends it.
// What it buffered stays unwritten, as with the real tool.
[[noreturn]] void hang(const Faults& f) {
    while (true) {
        // With ignore_term set, a caught SIGINT does not end the hang either; the caller then
        // needs something like SIGKILL.
        if (g_stop_signal && !f.ignore_term) {
            std::fprintf(stderr, "Caught signal %d\n", static_cast<int>(g_stop_signal));
            // _Exit skips the stdio flush that exit would perform, so bytes still in the output
            // buffer are dropped.
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void start_delay(const Faults& f) {
    // Runs before the board check and before the handlers are installed. A missing board is
    // therefore reported late as well, and a SIGTERM during the delay ends the process by its
    // default action.
    if (f.start_delay_sec > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(f.start_delay_sec));
    }
}

bool parse_u64(const char* s, std::uint64_t& out) {
    // The minus sign is refused by hand because strtoull accepts "-1" and wraps it to the largest
    // 64-bit value.
    if (!s || !*s || *s == '-')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a failure here.
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // A non-zero byte at end means trailing text, so "10M" is refused instead of being read as 10.
    if (errno || *end)
        return false;
    out = v;
    return true;
}

bool parse_u32(const char* s, std::uint32_t& out) {
    std::uint64_t v;
    // 4294967296 is refused here; the cast below would turn it into 0. On failure out keeps its
    // value, so a default survives.
    if (!parse_u64(s, v) || v > 0xffffffffULL)
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Both tools round gains down to their hardware steps after warning.
void check_gains(std::uint32_t& lna, std::uint32_t& vga) {
    // For example, -l 39 warns and becomes 32, while -l 48 is a multiple of 8 and is lowered to 40
    // without a warning.
    if (lna % 8)
        std::fprintf(stderr, "warning: lna_gain (-l) must be a multiple of 8\n");
    if (vga % 2)
        std::fprintf(stderr, "warning: vga_gain (-g) must be a multiple of 2\n");
    lna = std::min<std::uint32_t>(lna & ~7u, 40);
    vga = std::min<std::uint32_t>(vga & ~1u, 62);
}

// Returns the exit status, so option parsing can return the call directly. The stream for the
// usage text is a parameter because the sweep prints it to stderr and the transfer to stdout.
int invalid_param(char opt, const char* arg, const char* usage, FILE* usage_to) {
    std::fprintf(stderr, "argument error: '-%c %s' invalid parameter(s) (-2)\n", opt, arg);
    std::fputs(usage, usage_to);
    return 1;
}

// ---- hackrf_sweep ----

int sweep_main(int argc, char** argv) {
    // Defaults that hold when an option is absent: the full range of 0 to 6000 MHz with bins of
    // about 1 MHz, repeated without end.
    std::uint32_t fmin = 0, fmax = 6000, lna = 16, vga = 20, amp = 0, bias = 0;
    std::uint32_t bin_w = 1000000, num_sweeps = 0;
    bool one_shot = false, finite = false, have_f = false;
    int opt;
    while ((opt = getopt(argc, argv, "a:f:p:l:g:d:N:w:1BIr:h?")) != -1) {
        // Options that are plain 32-bit numbers only point target at their variable and share the
        // one parse below the switch. The others leave it null and skip that step.
        std::uint32_t* target = nullptr;
        switch (opt) {
            case 'a':
                target = &amp;
                break;
            case 'p':
                target = &bias;
                break;
            case 'l':
                target = &lna;
                break;
            case 'g':
                target = &vga;
                break;
            case 'w':
                target = &bin_w;
                break;
            case 'N':
                target = &num_sweeps;
                // "-N 0" still runs without end, because the stop tests also require num_sweeps to
                // be above zero.
                finite = true;
                break;
            case 'd':
                break;
            case '1':
                one_shot = true;
                break;
            case 'B':
            case 'I':
            case 'r':
                // These are accepted so that existing command lines work, but the output remains
                // text on stdout.
                break;
            case 'f': {
                const char* colon = std::strchr(optarg, ':');
                if (!colon || have_f) {
                    if (colon)
                        break;  // only one range is simulated; extra ranges are ignored
                    return invalid_param('f', optarg, kSweepUsage, stderr);
                }
                // "88:108" splits into "88" and "108". Both halves must be whole numbers of MHz,
                // so "88.5:108" is refused.
                const std::string lo(optarg, static_cast<std::size_t>(colon - optarg));
                if (!parse_u32(lo.c_str(), fmin) || !parse_u32(colon + 1, fmax)) {
                    return invalid_param('f', optarg, kSweepUsage, stderr);
                }
                have_f = true;
                break;
            }
            case 'h':
            case '?':
            default:
                // getopt returns '?' for an unknown option too, so a mistyped option ends with the
                // usage text and status 0, just like -h.
                std::fputs(kSweepUsage, stderr);
                return 0;
        }
        if (target && !parse_u32(optarg, *target)) {
            return invalid_param(static_cast<char>(opt), optarg, kSweepUsage, stderr);
        }
    }
    if (amp > 1) {
        std::fprintf(stderr, "argument error: amp_enable shall be 0 or 1.\n");
        std::fputs(kSweepUsage, stderr);
        return 1;
    }
    if (bias > 1) {
        std::fprintf(stderr, "argument error: antenna_enable shall be 0 or 1.\n");
        std::fputs(kSweepUsage, stderr);
        return 1;
    }
    if (bin_w == 0) {
        // The real tool divides by the bin width before checking it.
        std::signal(SIGFPE, SIG_DFL);
        // With the default action restored, in case the parent left the signal ignored, this ends
        // the process, and the caller sees death by SIGFPE instead of an exit status.
        std::raise(SIGFPE);
    }
    if (bin_w < 2445) {
        std::fprintf(stderr, "argument error: FFT bin width (-w) must be no less than 2445\n");
        return 1;
    }
    if (bin_w > 5000000) {
        std::fprintf(stderr, "argument error: FFT bin width (-w) must be no more than 5000000\n");
        return 1;
    }
    if (fmax > 7250) {
        std::fprintf(stderr, "argument error: freq_max may not be higher than 7250.\n");
        std::fputs(kSweepUsage, stderr);
        return 1;
    }
    // This also protects the step arithmetic below, where the unsigned fmax - fmin - 1 would wrap
    // if the range were empty or reversed.
    if (fmin >= fmax) {
        std::fprintf(stderr, "argument error: freq_max must be greater than freq_min.\n");
        std::fputs(kSweepUsage, stderr);
        return 1;
    }
    check_gains(lna, vga);
    // -1 wins over -N whatever their order, since it is applied after all options are read.
    if (one_shot) {
        finite = true;
        num_sweeps = 1;
    }
    // Comes after the argument checks, so a wrong command line is reported at once, even when a
    // delay or a missing board is being simulated.
    const Faults faults;
    start_delay(faults);
    if (faults.no_board) {
        std::fputs(kNoBoard, stderr);
        std::fputs(kSweepUsage, stderr);
        return 1;
    }
    install_signals(faults);
    Scene scene = scene_from_env();

    const int fft_size = sweep_fft_size(bin_w);
    // A line covers 5 MHz, a quarter of the 20 MHz sample rate, and so holds a quarter of the FFT
    // bins. With an FFT of 20, that is 5 bins of 1 MHz.
    const int nb = fft_size / 4;
    const double bin_hz = 20e6 / fft_size;
    // Rounds the range up to whole steps of 20 MHz: 88 to 108 takes one step, while 88 to 109
    // takes two and raises top to 128.
    const std::uint32_t steps = 1 + (fmax - fmin - 1) / 20;
    const std::uint32_t top = fmin + steps * 20;
    // Each step is tuned twice, 5 MHz apart, so that the pairs of printed segments interleave. The
    // range 0 to 6000 has 300 steps and 600 tunings.
    const std::uint32_t tunings_per_sweep = steps * 2;

    Gains g{static_cast<int>(lna), static_cast<int>(vga), amp == 1};
    SweepSynth synth(scene, g, fft_size, mix_seed(scene.seed, 0x5337ULL));

    // Status texts go to stderr, which leaves stdout to the measurement lines.
    std::fprintf(stderr, "call hackrf_sample_rate_set(20.000 MHz)\n");
    std::fprintf(stderr, "call hackrf_baseband_filter_bandwidth_set(15.000 MHz)\n");
    std::fprintf(stderr, "Sweeping from %u MHz to %u MHz\n", fmin, top);
    std::fprintf(stderr, "Stop with Ctrl-C\n");

    // A pipe gets the 8 KiB blocks of a fully buffered stdout, as the real
    // tool's reader sees them: bursts that end in the middle of a line.
    static char stdout_buf[8192];
    // Must come before the first write to stdout. The buffer is static because stdio still uses it
    // when the program exits, after this function has returned. A terminal gets line buffering
    // instead.
    std::setvbuf(stdout, stdout_buf, isatty(1) ? _IOLBF : _IOFBF, sizeof stdout_buf);

    const double sp = speed();
    // 0-6000 MHz (600 tunings) in about 0.75 s.
    const double tuning_sec = sp > 0 ? 0.75 / 600.0 / sp : 0.0;
    const double t0 = now_sec();
    std::vector<char> line;
    // clear() keeps the capacity, so reserving once lets the loop build its lines without
    // allocating each time.
    line.reserve(static_cast<std::size_t>(nb) * 9 + 128);
    std::vector<float> values(static_cast<std::size_t>(nb));
    // Counts on across sweeps and is not reset; the position within a sweep is its remainder. The
    // synthesiser receives the running count.
    std::uint64_t tuning = 0;
    std::uint32_t sweeps_done = 0;
    long long lines_out = 0;
    PaceStats pace;
    char bin_text[32];
    std::snprintf(bin_text, sizeof bin_text, "%.2f", bin_hz);

    while (true) {
        // One USB transfer: up to 16 tunings under one time stamp.
        timespec ts{};
        // Wall-clock time for the printed stamp only; pacing uses the steady clock.
        clock_gettime(CLOCK_REALTIME, &ts);
        tm lt{};
        localtime_r(&ts.tv_sec, &lt);
        char stamp[64];
        const std::size_t sl = std::strftime(stamp, sizeof stamp, "%Y-%m-%d, %H:%M:%S", &lt);
        // Appends microseconds behind the sl characters already written, padded to six digits:
        // 1234567 ns becomes ".001234".
        std::snprintf(stamp + sl, sizeof stamp - sl, ".%06ld", ts.tv_nsec / 1000);

        for (int b = 0; b < 16; ++b) {
            // With fmin 0, k = 0 prints 0-5 and 10-15 MHz, and k = 1 prints 5-10 and 15-20, so two
            // tunings fill a step without a gap. k = 3 starts at 20 + 5 = 25 and prints 25-30 and
            // 35-40.
            const std::uint32_t k = static_cast<std::uint32_t>(tuning % tunings_per_sweep);
            // Steps f, f+5, f+20, f+25, ...; each prints [f, f+5] and [f+10, f+15].
            const std::uint64_t f_mhz = fmin + (k / 2) * 20 + (k % 2) * 5;
            for (int half = 0; half < 2; ++half) {
                const std::uint64_t lo =
                    (f_mhz + static_cast<std::uint64_t>(half) * 10) * std::uint64_t{1000000};
                // Fills the nb values for the segment starting at lo; the buffer and the
                // synthesiser both take their size from the same fft_size.
                synth.line_values(static_cast<double>(lo), tuning, values.data());
                line.clear();
                char head[160];
                const int hl =
                    std::snprintf(head, sizeof head, "%s, %" PRIu64 ", %" PRIu64 ", %s, %d", stamp,
                                  lo, lo + std::uint64_t{5000000}, bin_text, fft_size);
                // hl is the full length of the formatted text, so head has to be large enough for
                // the whole prefix or this would read beyond it.
                line.insert(line.end(), head, head + hl);
                for (int i = 0; i < nb; ++i) {
                    line.push_back(',');
                    line.push_back(' ');
                    append_db(line, values[static_cast<std::size_t>(i)]);
                }
                line.push_back('\n');
                // Most writes only copy into the stdio buffer. A reader that lags shows up here,
                // when a full buffer has to go into a full pipe.
                const double before_write = now_sec();
                std::fwrite(line.data(), 1, line.size(), stdout);
                pace.blocked_sec += now_sec() - before_write;
                ++lines_out;
                // Tested after each line, so 0 acts like 1. The flush delivers all counted lines
                // before the failure text, and this test takes precedence if a stall is due at the
                // same line.
                if (faults.exit_after_lines >= 0 && lines_out >= faults.exit_after_lines) {
                    std::fflush(stdout);
                    std::fputs(kNoData, stderr);
                    return faults.exit_code;
                }
                if (faults.stall_after_lines >= 0 && lines_out >= faults.stall_after_lines) {
                    // No flush beforehand: when writing to a pipe, the reader may have received
                    // fewer lines than were counted, with the last one cut off.
                    hang(faults);
                }
            }
            ++tuning;
            if (tuning % tunings_per_sweep == 0) {
                ++sweeps_done;
                // Leaves only the tuning loop, so a finished run does not go on to the sixteenth
                // tuning. A range of 20 MHz has two tunings per sweep, so one group could
                // otherwise hold eight sweeps. The outer loop repeats the test as done.
                if (finite && num_sweeps > 0 && sweeps_done >= num_sweeps)
                    break;
            }
        }
        // Measured from t0 and the total count, not from the previous group, so small delays do
        // not add up. A group of 16 tunings takes 20 ms at speed 1.
        const double due = t0 + static_cast<double>(tuning) * tuning_sec;
        if (sp > 0)
            pace.max_lag_sec = std::max(pace.max_lag_sec, now_sec() - due);
        // With pacing off, due equals t0, which has passed, so this returns at once.
        sleep_until(due);
        if (faults.stall_after_sec >= 0 && now_sec() - t0 >= faults.stall_after_sec)
            hang(faults);
        // Evaluated after the sleep, so the last group also takes its scheduled time. A signal is
        // noticed here, once per group.
        const bool done = finite && num_sweeps > 0 && sweeps_done >= num_sweeps;
        if (done || g_stop_signal)
            break;
    }
    // Pushes out the partly filled last block before the summary appears on stderr.
    std::fflush(stdout);
    const double total = now_sec() - t0;
    pace.lines = lines_out;
    pace.write_if_asked(total);
    if (g_stop_signal)
        std::fprintf(stderr, "Caught signal %d\n", static_cast<int>(g_stop_signal));
    std::fprintf(stderr, "\nExiting...\n");
    std::fprintf(stderr, "Total sweeps: %u in %.5f seconds (%.2f sweeps/second)\n", sweeps_done,
                 total, total > 0 ? sweeps_done / total : 0.0);
    std::fprintf(stderr, "fclose() done\nhackrf_close() done\nhackrf_exit() done\nexit\n");
    return 0;
}

// ---- hackrf_transfer ----

int transfer_main(int argc, char** argv) {
    // Both paths point into argv through optarg, so nothing has to be freed.
    const char* rx_path = nullptr;
    const char* tx_path = nullptr;
    std::uint64_t freq_hz = 0, num_samples = 0;
    bool have_freq = false, have_n = false;
    std::uint32_t lna = 8, vga = 20, amp = 0, bias = 0, txvga = 0;
    bool repeat_tx = false;
    double rate_hz = 10e6;
    int opt;
    while ((opt = getopt(argc, argv, "Hwr:t:f:i:o:m:a:p:s:Fn:b:l:g:x:c:d:C:RS:Bh?")) != -1) {
        switch (opt) {
            case 'r':
                rx_path = optarg;
                break;
            case 't':
                tx_path = optarg;
                break;
            case 'f':
                if (!parse_u64(optarg, freq_hz)) {
                    return invalid_param('f', optarg, kTransferUsage, stdout);
                }
                have_freq = true;
                break;
            case 'n':
                if (!parse_u64(optarg, num_samples)) {
                    return invalid_param('n', optarg, kTransferUsage, stdout);
                }
                have_n = true;
                break;
            case 's': {
                char* end = nullptr;
                // Read as floating point, so "2e6" is valid here, while -f and -n take only whole
                // decimal numbers.
                rate_hz = std::strtod(optarg, &end);
                if (end == optarg || *end)
                    return invalid_param('s', optarg, kTransferUsage, stdout);
                break;
            }
            case 'a':
            case 'p':
            case 'l':
            case 'g':
            case 'x': {
                std::uint32_t v;
                // Parsed into a local first, so a refused value leaves all settings untouched. The
                // conditional chain below yields a reference to the variable that belongs to the
                // option.
                if (!parse_u32(optarg, v)) {
                    return invalid_param(static_cast<char>(opt), optarg, kTransferUsage, stdout);
                }
                (opt == 'a'   ? amp
                 : opt == 'p' ? bias
                 : opt == 'l' ? lna
                 : opt == 'g' ? vga
                              : txvga) = v;
                break;
            }
            case 'R':
                repeat_tx = true;
                break;
            case 'h':
            case '?':
                std::fputs(kTransferUsage, stdout);
                return 0;
            default:
                break;  // accepted and not simulated
        }
    }
    if (!rx_path && !tx_path) {
        std::fprintf(stderr, "specify one of: -t, -c, -r, -w\n");
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    if (amp > 1) {
        std::fprintf(stderr, "argument error: amp_enable shall be 0 or 1.\n");
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    if (bias > 1) {
        std::fprintf(stderr, "argument error: antenna_enable shall be 0 or 1.\n");
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    // Both limits are inclusive: exactly 2e6 and exactly 20e6 pass.
    if (rate_hz > 20e6) {
        std::fprintf(stderr,
                     "argument error: sample_rate_hz should be less than or equal to 20000000 "
                     "Hz/20.000 MHz\n");
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    if (rate_hz < 2e6) {
        std::fprintf(stderr,
                     "argument error: sample_rate_hz should be greater than or equal to 2000000 "
                     "Hz/2.000 MHz\n");
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    // Checked only when -f was given; the default frequency is filled in further down.
    if (have_freq && (freq_hz < 1000000ULL || freq_hz > 6000000000ULL)) {
        std::fprintf(stderr, "argument error: freq_hz should be between 1000000 and 6000000000.\n");
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    check_gains(lna, vga);
    const Faults faults;
    start_delay(faults);
    if (faults.no_board) {
        std::fputs(kNoBoard, stderr);
        std::fputs(kTransferUsage, stdout);
        return 1;
    }
    install_signals(faults);
    const Scene scene = scene_from_env();
    if (!have_freq)
        freq_hz = 900000000ULL;  // whatever the board was last tuned to

    std::fprintf(stderr, "call hackrf_set_sample_rate(%.0f Hz/%.3f MHz)\n", rate_hz, rate_hz / 1e6);
    std::fprintf(stderr, "call hackrf_set_hw_sync_mode(0)\n");
    // Printed only for an explicit -f, although a frequency is in use either way.
    if (have_freq) {
        std::fprintf(stderr, "call hackrf_set_freq(%" PRIu64 " Hz/%.3f MHz)\n", freq_hz,
                     static_cast<double>(freq_hz) / 1e6);
    }

    FILE* tx = nullptr;
    if (tx_path) {
        tx = std::strcmp(tx_path, "-") == 0 ? stdin : std::fopen(tx_path, "rb");
        if (!tx) {
            std::fprintf(stderr, "Failed to open file: %s\n", tx_path);
            return 1;
        }
    }
    // In the "missing" case rx stays null and the run goes on as usual, with its pacing and
    // closing texts but no file.
    const bool write_file = rx_path && faults.capture != "missing";
    FILE* rx = nullptr;
    if (write_file) {
        // Opening for writing truncates, so in the "empty" case an existing recording is also left
        // with zero bytes.
        rx = std::strcmp(rx_path, "-") == 0 ? stdout : std::fopen(rx_path, "wb");
        if (!rx) {
            std::fprintf(stderr, "Failed to open file: %s\n", rx_path);
            return 1;
        }
    }
    std::fprintf(stderr, "Stop with Ctrl-C\n");

    // Counts bytes, not samples, and the largest value stands for no limit. A sample takes two
    // bytes, so a limit of 1000 keeps 500 samples; a negative setting is treated as 0.
    std::uint64_t byte_cap = UINT64_MAX;
    if (faults.capture == "short")
        byte_cap = static_cast<std::uint64_t>(std::max(0LL, faults.short_bytes));
    if (faults.capture == "empty")
        byte_cap = 0;

    Gains g{static_cast<int>(lna), static_cast<int>(vga), amp == 1};
    CaptureParams cp;
    cp.center_hz = static_cast<double>(freq_hz);
    cp.rate_hz = rate_hz;
    cp.gains = g;
    // Built from the scene seed, frequency, rate and gains, so the same command on the same scene
    // starts from the same seed. The gains fill separate bits: lna 16, vga 20 and amp 1 give 4096
    // + 40 + 1 = 4137.
    const std::uint64_t seed =
        mix_seed(scene.seed, mix_seed(freq_hz, mix_seed(static_cast<std::uint64_t>(rate_hz),
                                                        (lna << 8) ^ (vga << 1) ^ amp)));
    CaptureSynth synth(scene, cp, seed);

    const double sp = speed();
    constexpr std::size_t kBlock = 131072;  // samples per USB-sized block (256 KiB)
    std::vector<std::int8_t> buf(2 * kBlock);
    std::vector<char> txbuf(2 * kBlock);
    const double t0 = now_sec();
    double next_report = t0 + 1.0;
    // done counts samples, while the other two count bytes.
    std::uint64_t done = 0, bytes_written = 0, bytes_since_report = 0;
    // "-n 0" skips the loop altogether and, with a normal capture, leaves an empty file.
    while (!have_n || done < num_samples) {
        if (g_stop_signal)
            break;
        // The last block is shortened to fit: 200000 samples are moved as 131072 and then 68928.
        const std::size_t want =
            have_n ? static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, num_samples - done))
                   : kBlock;
        std::size_t moved = want;
        if (tx) {
            // The board takes whole samples; the file's end (or its odd last
            // byte) ends the transmission unless it repeats from the start.
            std::size_t got = std::fread(txbuf.data(), 1, 2 * want, tx);
            // Repeats only after something was sent, and not from stdin, which may be a pipe that
            // cannot be rewound. rewind also clears the end-of-file mark, so that fread delivers
            // data again.
            if (got < 2 && repeat_tx && tx != stdin && done > 0) {
                std::rewind(tx);
                got = std::fread(txbuf.data(), 1, 2 * want, tx);
            }
            // The division drops an odd last byte; a read of 0 or 1 bytes gives no sample and
            // stops the loop.
            moved = got / 2;
            if (moved == 0)
                break;
        } else {
            // Generated even when the byte limit is reached or no file is open, so the sample
            // count and the pacing remain those of a full capture.
            synth.generate(buf.data(), want);
            if (rx && bytes_written < byte_cap) {
                // With a limit of 1000, the first block writes 1000 of its 262144 bytes and later
                // blocks write nothing.
                const std::uint64_t n = std::min<std::uint64_t>(2 * want, byte_cap - bytes_written);
                std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), rx);
                bytes_written += n;
            }
        }
        done += moved;
        bytes_since_report += 2 * moved;
        // Measured in signal time, not on the clock as in the sweep, so the stall falls on the
        // same sample at any speed, even with pacing off.
        if (faults.stall_after_sec >= 0 &&
            static_cast<double>(done) / rate_hz >= faults.stall_after_sec) {
            if (rx)
                std::fflush(rx);
            hang(faults);
        }
        // The test also keeps the division from meeting a speed of 0. At 10 MS/s a full block
        // lasts about 13.1 ms.
        if (sp > 0)
            sleep_until(t0 + static_cast<double>(done) / rate_hz / sp);
        if (now_sec() >= next_report) {
            const double mib = static_cast<double>(bytes_since_report) / 1048576.0;
            std::fprintf(stderr, "%4.1f MiB / 1.000 sec = %4.1f MiB/second\n", mib, mib);
            bytes_since_report = 0;
            // Advances by exactly one second instead of restarting from now, which keeps the
            // reports on a fixed grid when a block ends late.
            next_report += 1.0;
        }
    }
    // The standard streams are not opened here, so stdout is flushed and left open, and stdin is
    // left alone.
    if (rx && rx != stdout)
        std::fclose(rx);
    if (rx == stdout)
        std::fflush(stdout);
    if (tx && tx != stdin)
        std::fclose(tx);
    if (g_stop_signal)
        std::fprintf(stderr, "Caught signal %d\n", static_cast<int>(g_stop_signal));
    // Tests whether the variable is set, not its value: "0" still prints the failure text but
    // returns status 0.
    if (env("HACKRF_SIM_EXIT_CODE")) {
        std::fputs(kNoData, stderr);
        return faults.exit_code;
    }
    std::fprintf(stderr, "\nExiting...\n");
    std::fprintf(stderr, "Total time: %.5f s\n", now_sec() - t0);
    std::fprintf(stderr, "hackrf_close() done\nhackrf_exit() done\nfclose() done\nexit\n");
    return 0;
}

// ---- reference recordings ----

int record_main(int argc, char** argv) {
    std::string signal, out_path, scene_path;
    double rate_hz = 2e6, noise_db = -200.0;
    std::uint64_t samples = 2000000;
    // Starts at 2 because argv[1] is the word "record"; from there options and values come in
    // pairs.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--signal")
            signal = v;
        else if (k == "--rate")
            rate_hz = std::strtod(v, nullptr);
        else if (k == "--samples")
            samples = std::strtoull(v, nullptr, 10);
        else if (k == "--out")
            out_path = v;
        else if (k == "--scene")
            scene_path = v;
        else if (k == "--noise-dbfs-hz")
            noise_db = std::strtod(v, nullptr);
        else {
            std::fprintf(stderr, "hackrf_sim record: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // The rate only has to be positive, so recordings may use rates outside the 2 to 20 MHz range
    // that a transfer enforces.
    if (signal.empty() || out_path.empty() || rate_hz <= 0) {
        std::fprintf(stderr,
                     "usage: hackrf_sim record --signal NAME|INDEX --out FILE [--rate HZ] "
                     "[--samples N] [--scene FILE] [--noise-dbfs-hz DB]\n");
        return 2;
    }
    // A scene given by --scene is loaded directly, so the environment's seed and antenna settings
    // do not apply to it.
    Scene scene = scene_path.empty() ? scene_from_env() : load_scene_file(scene_path);
    const Carrier* chosen = nullptr;
    for (std::size_t i = 0; i < scene.carriers.size(); ++i) {
        // Matches the name or the position counted from 0, so "2" picks the third carrier. The
        // loop does not stop at a hit, so the last match wins. The pointer refers into
        // scene.carriers, which must stay unchanged while it is used.
        if (scene.carriers[i].name == signal || std::to_string(i) == signal) {
            chosen = &scene.carriers[i];
        }
    }
    if (!chosen) {
        std::fprintf(stderr, "hackrf_sim record: no signal \"%s\" in the scene\n", signal.c_str());
        return 2;
    }
    // The signal alone, centred, at the reference gains: what a clean
    // recording of it would hold.
    Scene only;
    only.seed = scene.seed;
    only.carriers = {*chosen};
    only.noise_dbfs_hz = noise_db;
    // Far below anything an 8-bit sample can show.
    only.adc_noise_dbfs_hz = -300.0;
    only.harmonic_min_level_db = 1e9;
    CaptureParams cp;
    // Tunes exactly to the carrier, converted from MHz to Hz, which puts it in the middle of the
    // recording.
    cp.center_hz = chosen->freq_mhz * 1e6;
    cp.rate_hz = rate_hz;
    cp.dc_offset = false;
    // The default of -200 leaves noise off; asking for -150, for instance, turns it on at that
    // level.
    cp.noise = noise_db > -190.0;
    CaptureSynth synth(only, cp, mix_seed(scene.seed, 0x7ec0ULL));
    FILE* f = std::fopen(out_path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "hackrf_sim record: cannot write %s\n", out_path.c_str());
        return 1;
    }
    std::vector<std::int8_t> buf(2 * 131072);
    // The default of 2000000 samples takes 15 full blocks and a last one of 33920, which gives a
    // file of 4000000 bytes.
    for (std::uint64_t done = 0; done < samples;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(131072, samples - done));
        synth.generate(buf.data(), n);
        std::fwrite(buf.data(), 1, 2 * n, f);
        done += n;
    }
    // fclose writes out the remaining buffered bytes, so a failure at that point, such as a full
    // disk, becomes exit status 1.
    const bool ok = std::fclose(f) == 0;
    std::printf("%s: %s at %.6f MHz, %.0f S/s, %" PRIu64 " samples\n", out_path.c_str(),
                chosen->name.c_str(), chosen->freq_mhz, rate_hz, samples);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace hackrf_sim

int main(int argc, char** argv) {
    // argv[0] may be absent when argc is 0, and a string must not be built from a null pointer.
    std::string name = argc > 0 ? argv[0] : "";
    const auto slash = name.rfind('/');
    // Drops the directory, so a link called by its full path is still recognised by its last part.
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    try {
        // The name is tested before the first argument, so under a tool's name the words "record",
        // "sweep" and "transfer" have no special meaning.
        if (name == "hackrf_transfer")
            return hackrf_sim::transfer_main(argc, argv);
        if (name == "hackrf_sweep")
            return hackrf_sim::sweep_main(argc, argv);
        if (argc > 1 && std::string(argv[1]) == "record")
            return hackrf_sim::record_main(argc, argv);
        if (argc > 1 && std::string(argv[1]) == "transfer") {
            // The shift makes the new name argv[0], which getopt skips and uses as the prefix of
            // its own error messages. The options then start at index 1, as they do when called
            // through a link.
            argv[1] = const_cast<char*>("hackrf_transfer");
            return hackrf_sim::transfer_main(argc - 1, argv + 1);
        }
        if (argc > 1 && std::string(argv[1]) == "sweep") {
            argv[1] = const_cast<char*>("hackrf_sweep");
            return hackrf_sim::sweep_main(argc - 1, argv + 1);
        }
    } catch (const std::exception& e) {
        // An exception ends with status 2, the status record uses for bad arguments, while wrong
        // argument values in the two tools return 1.
        std::fprintf(stderr, "hackrf_sim: %s\n", e.what());
        return 2;
    }
    std::fprintf(
        stderr,
        "usage: call as hackrf_transfer or hackrf_sweep (symlinks), or\n"
        "       hackrf_sim transfer|sweep ARGS...\n"
        "       hackrf_sim record --signal NAME|INDEX --out FILE [--rate HZ] [--samples N]\n");
    return 2;
}
