#pragma once
// The byte transports of the GPS readers: a TCP connection to gpsd and a
// serial port in raw 8N1, both as non-blocking descriptors read through
// bounded waits that also watch a stop token, and a bounded line splitter.
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::gps {

// Owns one descriptor; closing is the destructor's job.
class FdHandle {
  public:
    FdHandle() = default;
    explicit FdHandle(int fd) : fd_(fd) {}
    FdHandle(FdHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FdHandle& operator=(FdHandle&& other) noexcept;
    FdHandle(const FdHandle&) = delete;
    FdHandle& operator=(const FdHandle&) = delete;
    ~FdHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// Connects to host:port within timeout_sec (every resolved address tried in
// turn, the time-out shared between them). A stop request ends the wait.
Result<FdHandle> connect_tcp(const std::string& host, int port, double timeout_sec,
                             const std::stop_token& stop);

// Writes everything, waiting at most timeout_sec in total.
Status send_all(int fd, std::string_view data, double timeout_sec, const std::stop_token& stop);

// Opens a serial device in raw mode, 8 data bits, no parity, 1 stop bit, no
// flow control, at `baud` (one of the standard termios rates).
Result<FdHandle> open_serial_port(const std::string& device, int baud);

enum class ReadStatus { Data, Timeout, Eof, Error, Stopped };

// Waits up to timeout_sec for bytes and appends what one read gives (at most
// 4096 bytes). `error` is set for ReadStatus::Error.
ReadStatus read_some(int fd, std::string& out, double timeout_sec, const std::stop_token& stop,
                     std::string& error);

// Splits a byte stream into lines ending in a line feed, whatever the
// chunking. A line longer than max_line_bytes is dropped whole (up to its line
// feed), so a peer that never sends one cannot grow the buffer without bound.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_line_bytes = 64 * 1024)
        : max_line_bytes_(max_line_bytes) {}
    void feed(std::string_view bytes);
    // The next complete line without its line feed; false when none is left.
    bool next_line(std::string& line);
    // Bytes held for lines not yet complete.
    std::size_t buffered_bytes() const { return buf_.size() - pos_; }

  private:
    std::size_t max_line_bytes_;
    std::string buf_;
    std::size_t pos_ = 0;    // start of the unread part of buf_
    bool dropping_ = false;  // inside an overlong line, skipping to its end
};

}  // namespace orvane::gps
