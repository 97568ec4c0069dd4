#pragma once
// Reads an NPZ archive back with NumPy (Debian's python3) and reports what it
// holds, byte for byte.
#include <array>
#include <cstdio>
#include <string>

namespace orvane::test {

// One line per member, sorted: "name dtype shape hexbytes", then one line
// with the zip compression types.
inline std::string numpy_probe(const std::string& path) {
    const std::string cmd =
        "/usr/bin/python3 -c \""
        "import numpy, sys, zipfile\n"
        "d = numpy.load(sys.argv[1])\n"
        "for n in sorted(d.files):\n"
        "    a = d[n]\n"
        "    print(n, a.dtype.str, a.shape, a.tobytes().hex())\n"
        "print(sorted({z.compress_type for z in zipfile.ZipFile(sys.argv[1]).infolist()}))\n"
        "\" '" +
        path + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

}  // namespace orvane::test
