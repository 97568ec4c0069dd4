/*
 * Checks the GPS byte transport in two halves: cutting a stream into lines, and opening, reading
 * and writing the descriptors a stream comes from. The splitter tests work on strings alone and go
 * through split_all or feed chunks directly. The transport tests use kernel objects instead: a
 * loopback port, a socket pair, a plain file and a pseudo-terminal. Failures are expected as
 * returned errors or status values, not as exceptions.
 */
#include "gps/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "gps_peers.h"
#include "temp_dir.h"

namespace orvane::gps {
namespace {

// Drains the splitter after each chunk, as one feed may complete several lines or none. The same
// string is passed to next_line again and again, so it has to be overwritten: appending would turn
// "ab", "cd" into "ab", "abcd".
std::vector<std::string> split_all(LineSplitter& s, const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    std::string line;
    for (const auto& c : chunks) {
        s.feed(c);
        while (s.next_line(line))
            out.push_back(line);
    }
    return out;
}

TEST(LineSplitter, LinesWhateverTheChunkingAndOverlongOnesDropped) {
    struct Case {
        const char* name;
        std::size_t max_line;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // With a limit of 4, "123" and "45" already make 5 bytes, so the line is given up. Dropping
    // goes on through "678" and "9" up to the line feed, and "ok" then starts clean and waits for
    // its own "\n".
    const Case cases[] = {
        {"one chunk", 64, {"a\nbb\n\nccc\n"}, {"a", "bb", "", "ccc"}},
        {"split everywhere", 64, {"a", "b\nc", "", "d\ne", "\n"}, {"ab", "cd", "e"}},
        {"unterminated tail waits", 64, {"x\ny"}, {"x"}},
        {"CR stays for the reader to trim", 64, {"$A*41\r\n"}, {"$A*41\r"}},
        {"overlong line in one chunk dropped", 4, {"12345\nok\n"}, {"ok"}},
        {"overlong line across chunks dropped to its end",
         4,
         {"123", "45", "678", "9\nok", "\n"},
         {"ok"}},
        {"exactly the limit is kept", 4, {"1234\n"}, {"1234"}},
    };
    for (const auto& c : cases) {
        LineSplitter s(c.max_line);
        EXPECT_EQ(split_all(s, c.chunks), c.lines) << c.name;
    }
}

TEST(LineSplitter, BufferStaysBoundedWithoutLineFeeds) {
    // A peer that never ends a line: later lines must still come through,
    // which they only can if the junk before them was thrown away.
    LineSplitter s(1024);
    const std::string junk(4096, 'j');
    std::string line;
    for (int i = 0; i < 1000; ++i) {
        s.feed(junk);
        EXPECT_FALSE(s.next_line(line));
        // The bound is the limit plus one chunk, 1024 + 4096 = 5120 bytes. A splitter that kept
        // the junk would hold 8192 after the second chunk.
        ASSERT_LE(s.buffered_bytes(), 1024u + junk.size()) << "after chunk " << i;
    }
    EXPECT_EQ(split_all(s, {"\nnext\n"}), std::vector<std::string>{"next"});
}

TEST(Transport, ConnectFailuresAreErrorsNotHangs) {
    std::stop_source src;
    const int port = test::free_tcp_port();
    const auto refused = connect_tcp("127.0.0.1", port, 2.0, src.get_token());
    EXPECT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();
    // Ports outside 1 to 65535 must be refused before they are narrowed to 16 bits, where 70000
    // would become 4464.
    for (int bad : {0, -1, 70000})
        EXPECT_FALSE(connect_tcp("127.0.0.1", bad, 1.0, src.get_token()).has_value()) << bad;
    // The .invalid top-level domain is reserved and never resolves, so this fails in the name
    // lookup.
    EXPECT_FALSE(connect_tcp("no-such-host.invalid", 2947, 1.0, src.get_token()).has_value());
}

TEST(Transport, ReadReportsDataTimeoutEndAndStop) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    FdHandle ours(sv[0]);
    FdHandle theirs(sv[1]);
    std::stop_source src;
    std::string got;
    std::string error;
    EXPECT_EQ(read_some(ours.get(), got, 0.05, src.get_token(), error), ReadStatus::Timeout);
    ASSERT_EQ(::write(theirs.get(), "abc", 3), 3);
    EXPECT_EQ(read_some(ours.get(), got, 1.0, src.get_token(), error), ReadStatus::Data);
    EXPECT_EQ(got, "abc");
    ASSERT_TRUE(send_all(theirs.get(), "def\n", 1.0, src.get_token()));
    EXPECT_EQ(read_some(ours.get(), got, 1.0, src.get_token(), error), ReadStatus::Data);
    // Reads append to the string: "abc" from the earlier read is still in front.
    EXPECT_EQ(got, "abcdef\n");
    // A stop request cannot be withdrawn, so it gets its own source; src must stay unstopped for
    // the Eof read below.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(read_some(ours.get(), got, 10.0, stopped.get_token(), error), ReadStatus::Stopped);
    theirs.reset();
    EXPECT_EQ(read_some(ours.get(), got, 1.0, src.get_token(), error), ReadStatus::Eof);
}

TEST(Transport, SerialOpenRefusesWhatIsNotASerialPort) {
    test::TempDir dir;
    const auto plain = dir.path() / "plain-file";
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before it is opened as a port.
    std::ofstream(plain) << "x";
    struct Case {
        const char* name;
        std::string device;
        int baud;
    };
    const Case cases[] = {
        {"missing device", (dir.path() / "nothing").string(), 9600},
        {"not a terminal", plain.string(), 9600},
        {"unsupported baud", plain.string(), 12345},
    };
    for (const auto& c : cases) {
        const auto r = open_serial_port(c.device, c.baud);
        EXPECT_FALSE(r.has_value()) << c.name;
        EXPECT_FALSE(r.error().empty()) << c.name;
    }
}

TEST(Transport, SerialOpenSetsRaw8N1AtTheBaudRate) {
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh installs it)";
    test::TempDir dir;
    test::PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ready());
    const auto port = open_serial_port(pty.device().string(), 38400);
    ASSERT_TRUE(port.has_value()) << port.error();
    termios tio{};
    ASSERT_EQ(::tcgetattr(port->get(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B38400));
    // CSIZE masks a field of several bits, so it is compared with CS8 as a whole.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);  // raw: no line editing, no echo
    // ICRNL would turn "\r\n" into two line feeds and so add an empty line after each sentence;
    // IXON would swallow the bytes 0x11 and 0x13.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
}

}  // namespace
}  // namespace orvane::gps
