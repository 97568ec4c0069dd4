/*
 * Checks the generated MATLAB and GNU Radio scripts, first as text and then as files. The expected
 * texts are spelled out in full, so a change to a generator's wording has to be repeated here. The
 * file tests compare what is on disk with the text functions, which ties the writer to the strings
 * pinned earlier. The Python script is also run through the real compiler, which needs
 * /usr/bin/python3 on the machine.
 */
#include "logs/flowgraph_scripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_text.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

// Each target is a recording's file name and its centre frequency in Hz; the scripts list them in
// this order.
const std::vector<ScriptTarget> DEFAULT_TARGETS = {{"capture_19mhz.bin", 19'000'000},
                                                    {"capture_39mhz.bin", 39'000'000}};

using test::read_all;

// Runs /usr/bin/python3 -m py_compile on the file; its exit code.
int py_compile(const std::filesystem::path& file) {
    platform::SpawnFault fault = platform::SpawnFault::None;
    std::string error;
    platform::ProcessOptions opts;
    // The broken script makes Python print a syntax error, which would only clutter the test log;
    // the exit code is enough.
    opts.stderr_mode = platform::StderrMode::Discard;
    opts.capture_stdout = false;
    // The path is passed as an argument of its own, so spaces in it need no quoting.
    auto child = platform::ChildProcess::start({"/usr/bin/python3", "-m", "py_compile", file.string()},
                                               opts, fault, error);
    if (!child) {
        ADD_FAILURE() << "python3 did not start: " << error;
        // ADD_FAILURE matters here: -1 alone would satisfy the caller that expects a non-zero code
        // for a broken script.
        return -1;
    }
    auto st = child->wait_for(30.0);
    if (!st) {
        // A compiler still running after 30 seconds is ended here, so a hang becomes a test
        // failure.
        child->terminate();
        ADD_FAILURE() << "py_compile did not end";
        return -1;
    }
    return st->returncode();
}

TEST(FlowgraphScripts, MatlabScriptIsTheFixedTextWithTheFileList) {
    // Only the file names reach this script; the frequencies of the targets do not appear in it.
    // The script reads up to 1000000 int8 values, which pair up into 500000 complex samples. The
    // doubled backslash in the fprintf line leaves a literal \n for MATLAB to interpret.
    const std::string expected =
        "% HackRF Automated Signal Analysis Script for MATLAB\n"
        "clear; clc;\n"
        "files = {'capture_19mhz.bin', '/data/rec/custom 2.bin'};\n"
        "for i = 1:length(files)\n"
        "    fid = fopen(files{i}, 'r');\n"
        "    if fid ~= -1\n"
        "        raw = fread(fid, 1000000, 'int8=>int8');\n"
        "        fclose(fid);\n"
        "        iq = complex(double(raw(1:2:end)), double(raw(2:2:end)));\n"
        "        Y = fftshift(fft(iq));\n"
        "        P2 = abs(Y/length(iq));\n"
        "        fprintf('File: %s | Peak Power: %.2f\\n', files{i}, max(P2));\n"
        "    end\n"
        "end\n";
    // A custom recording keeps its directories in the MATLAB list.
    EXPECT_EQ(matlab_script_text({{"capture_19mhz.bin", 19'000'000},
                                  {"/data/rec/custom 2.bin", 433'920'000}}),
              expected);
}

TEST(FlowgraphScripts, GnuRadioScriptIsTheFixedTextWithRateCountAndTargets) {
    // The sample count becomes the default of num_samples and the rate goes into sample_rate:
    // 20000000 samples at 4000000 per second record 5 seconds. The head block ends the flow after
    // that count, which lets tb.wait() return and the next target start. The last tuple carries no
    // trailing comma.
    const std::string expected =
        "#!/usr/bin/env python3\n"
        "from gnuradio import gr, blocks\n"
        "import osmosdr\n"
        "\n"
        "\n"
        "class hackrf_sig_flowgraph(gr.top_block):\n"
        "    def __init__(self, freq, filename, num_samples=20000000):\n"
        "        gr.top_block.__init__(self, \"HackRF Signature Matcher\")\n"
        "        self.sample_rate = 4000000\n"
        "        self.src = osmosdr.source(args=\"hackrf=0\")\n"
        "        self.src.set_sample_rate(self.sample_rate)\n"
        "        self.src.set_center_freq(freq, 0)\n"
        "        self.src.set_gain(14, 0)\n"
        "        self.src.set_if_gain(24, 0)\n"
        "        self.src.set_bb_gain(20, 0)\n"
        "        self.head = blocks.head(gr.sizeof_gr_complex, int(num_samples))\n"
        "        self.sink = blocks.file_sink(gr.sizeof_gr_complex, filename)\n"
        "        self.connect(self.src, self.head, self.sink)\n"
        "\n"
        "\n"
        "if __name__ == '__main__':\n"
        "    targets = [\n"
        "        (19000000, 'gnuradio_capture_19mhz.bin'),\n"
        "        (39000000, 'gnuradio_capture_39mhz.bin')\n"
        "    ]\n"
        "    for freq, fname in targets:\n"
        "        tb = hackrf_sig_flowgraph(freq, fname)\n"
        "        tb.start()\n"
        "        tb.wait()\n";
    EXPECT_EQ(gnuradio_script_text(DEFAULT_TARGETS, 4'000'000, 20'000'000), expected);

    // Only the file name of a custom recording names the flowgraph's output.
    const std::string custom =
        gnuradio_script_text({{"/data/rec/a.bin", 433'920'000}, {"b.bin", 1}}, 2, 3);
    // The frequency is written as a plain integer in Hz, and the prefix goes in front of the bare
    // file name: "/data/rec/a.bin" gives "gnuradio_a.bin".
    EXPECT_NE(custom.find("        (433920000, 'gnuradio_a.bin'),\n        (1, 'gnuradio_b.bin')\n"),
              std::string::npos)
        << custom;
    EXPECT_EQ(custom.find("/data/rec"), std::string::npos);
}

TEST(FlowgraphScripts, WrittenFilesMatchTheTextsReplaceOldOnesAndCompile) {
    test::TempDir dir;
    std::ofstream(dir.path() / GNURADIO_SCRIPT_FILE) << "left over from an older export, longer "
                                                        "than nothing at all\n";
    // The first round replaces the leftover text, the second replaces the first round's own output
    // with another rate, so stale content would show up in the comparison.
    for (int round = 0; round < 2; ++round) {
        const std::int64_t rate = round == 0 ? 4'000'000 : 10'000'000;
        ASSERT_TRUE(write_flowgraph_scripts(dir.path(), DEFAULT_TARGETS, rate, rate * 5));
        EXPECT_EQ(read_all(dir.path() / MATLAB_SCRIPT_FILE), matlab_script_text(DEFAULT_TARGETS));
        EXPECT_EQ(read_all(dir.path() / GNURADIO_SCRIPT_FILE),
                  gnuradio_script_text(DEFAULT_TARGETS, rate, rate * 5));
    }
    // py_compile parses the script without running its imports, so neither gnuradio nor osmosdr
    // has to be installed.
    EXPECT_EQ(py_compile(dir.path() / GNURADIO_SCRIPT_FILE), 0);

    // The compile check sees a broken script for what it is.
    std::ofstream(dir.path() / "broken.py") << "def f(:\n";
    EXPECT_NE(py_compile(dir.path() / "broken.py"), 0);
}

TEST(FlowgraphScripts, AFailedSecondWriteKeepsTheFirstAndSaysWhy) {
    test::TempDir dir;
    // A directory where the flowgraph file should go cannot be opened as a file.
    std::filesystem::create_directory(dir.path() / GNURADIO_SCRIPT_FILE);
    // The MATLAB script is written first, which is why it is complete on disk although the call
    // fails.
    const Status st = write_flowgraph_scripts(dir.path(), DEFAULT_TARGETS, 4'000'000, 20'000'000);
    EXPECT_FALSE(st);
    EXPECT_NE(st.error.find(GNURADIO_SCRIPT_FILE), std::string::npos) << st.error;
    EXPECT_EQ(read_all(dir.path() / MATLAB_SCRIPT_FILE), matlab_script_text(DEFAULT_TARGETS));

    const Status missing_dir =
        write_flowgraph_scripts(dir.path() / "no" / "such", DEFAULT_TARGETS, 1, 1);
    EXPECT_FALSE(missing_dir);
    // With no directory to write into, the first file already fails, so the error names the MATLAB
    // script.
    EXPECT_NE(missing_dir.error.find(MATLAB_SCRIPT_FILE), std::string::npos);
}

}  // namespace
}  // namespace orvane::logs
