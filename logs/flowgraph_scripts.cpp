/*
 * Builds two script texts line by line from the target list and writes them to a directory. The
 * text functions touch no files; write_flowgraph_scripts calls both, then passes each result to
 * write_text and stops at the first failure. Targets keep their order in both scripts.
 */
#include "logs/flowgraph_scripts.h"

#include <fmt/format.h>

#include <fstream>

namespace orvane::logs {

namespace {

Status write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return Status::fail(fmt::format("cannot create {}", path.string()));
    out << text;
    // Flushing forces buffered text out before the stream is tested; otherwise a failed write
    // could surface only in the destructor, where nobody sees it.
    out.flush();
    if (!out)
        return Status::fail(fmt::format("cannot write {}", path.string()));
    return Status::ok();
}

}  // namespace

std::string matlab_script_text(const std::vector<ScriptTarget>& targets) {
    std::string files;
    for (const ScriptTarget& t : targets) {
        // The separator goes before each entry but the first, so a.iq and b.iq give 'a.iq', 'b.iq'
        // and an empty list gives {}.
        if (!files.empty())
            files += ", ";
        files += "'" + t.file + "'";
    }
    std::string s;
    s += "% HackRF Automated Signal Analysis Script for MATLAB\n";
    s += "clear; clc;\n";
    s += "files = {" + files + "};\n";
    s += "for i = 1:length(files)\n";
    s += "    fid = fopen(files{i}, 'r');\n";
    s += "    if fid ~= -1\n";
    s += "        raw = fread(fid, 1000000, 'int8=>int8');\n";
    s += "        fclose(fid);\n";
    s += "        iq = complex(double(raw(1:2:end)), double(raw(2:2:end)));\n";
    s += "        Y = fftshift(fft(iq));\n";
    s += "        P2 = abs(Y/length(iq));\n";
    // The doubled backslash leaves \n in the script for MATLAB's fprintf to interpret; a single
    // one would break the string literal across two lines.
    s += "        fprintf('File: %s | Peak Power: %.2f\\n', files{i}, max(P2));\n";
    s += "    end\n";
    s += "end\n";
    return s;
}

std::string gnuradio_script_text(const std::vector<ScriptTarget>& targets,
                                 std::int64_t sample_rate_hz, std::int64_t total_samples) {
    std::string list;
    for (const ScriptTarget& t : targets) {
        if (!list.empty())
            list += ",\n        ";
        // Only the base name is kept, with a prefix, so the script writes to its working directory
        // under a name unlike the recording's: 433920000 and /rec/a.iq give (433920000,
        // 'gnuradio_a.iq').
        list += fmt::format("({}, 'gnuradio_{}')", t.freq,
                            std::filesystem::path(t.file).filename().string());
    }
    std::string s;
    s += "#!/usr/bin/env python3\n";
    s += "from gnuradio import gr, blocks\n";
    s += "import osmosdr\n";
    s += "\n\n";
    s += "class hackrf_sig_flowgraph(gr.top_block):\n";
    s += fmt::format("    def __init__(self, freq, filename, num_samples={}):\n", total_samples);
    s += "        gr.top_block.__init__(self, \"HackRF Signature Matcher\")\n";
    s += fmt::format("        self.sample_rate = {}\n", sample_rate_hz);
    s += "        self.src = osmosdr.source(args=\"hackrf=0\")\n";
    s += "        self.src.set_sample_rate(self.sample_rate)\n";
    s += "        self.src.set_center_freq(freq, 0)\n";
    s += "        self.src.set_gain(14, 0)\n";
    s += "        self.src.set_if_gain(24, 0)\n";
    s += "        self.src.set_bb_gain(20, 0)\n";
    // The head block ends the flowgraph after num_samples; without it tb.wait() below would not
    // return and the next target would never start.
    s += "        self.head = blocks.head(gr.sizeof_gr_complex, int(num_samples))\n";
    // The sink stores complex floats, 8 bytes per sample, not the signed byte pairs that the
    // MATLAB script reads.
    s += "        self.sink = blocks.file_sink(gr.sizeof_gr_complex, filename)\n";
    s += "        self.connect(self.src, self.head, self.sink)\n";
    s += "\n\n";
    s += "if __name__ == '__main__':\n";
    s += "    targets = [\n";
    s += "        " + list + "\n";
    s += "    ]\n";
    s += "    for freq, fname in targets:\n";
    s += "        tb = hackrf_sig_flowgraph(freq, fname)\n";
    s += "        tb.start()\n";
    s += "        tb.wait()\n";
    return s;
}

Status write_flowgraph_scripts(const std::filesystem::path& dir,
                               const std::vector<ScriptTarget>& targets,
                               std::int64_t sample_rate_hz, std::int64_t total_samples) {
    const std::string matlab = matlab_script_text(targets);
    const std::string flowgraph = gnuradio_script_text(targets, sample_rate_hz, total_samples);
    if (Status st = write_text(dir / MATLAB_SCRIPT_FILE, matlab); !st)
        return st;
    return write_text(dir / GNURADIO_SCRIPT_FILE, flowgraph);
}

}  // namespace orvane::logs
