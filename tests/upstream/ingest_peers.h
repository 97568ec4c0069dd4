/*
 * Starts and stops the outside processes that client tests talk to, and reads back what they
 * recorded. The constructors do the work, in a fixed order: the front needs the finished
 * certificates and the port of a running ingest server, because both go into its configuration
 * text. A failed setup shows in ok(), error or ready(), which a test has to check before it sends
 * anything. The destructors end the child processes, so the objects must outlive the requests made
 * to them.
 */
#pragma once
// Real peers for the upstream client tests, each started by the test on
// loopback with its files in the test's temporary directory and stopped at
// the end: our recording ingest server (ingest_server.py) and nginx as a TLS
// front with a private CA, made here with the openssl command line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback.h"
#include "platform/process.h"

namespace orvane::test {

// Blank lines are skipped, and a file that cannot be opened gives an empty list, so a log that
// does not exist yet reads as having no entries.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::ifstream f(p);
    for (std::string line; std::getline(f, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Runs a command to its end; its stderr text on failure, empty on success.
inline std::string run_ok(const std::vector<std::string>& argv) {
    platform::RunRequest req;
    req.argv = argv;
    req.timeout_sec = 60.0;
    // The tool's error text has to land in output.out, because the failure message below quotes
    // it.
    req.stderr_mode = platform::StderrMode::MergeIntoStdout;
    const auto r = platform::run_capture(req);
    // A command that never started has its reason in r.error; one that ran and failed has it in
    // its output.
    if (!r.started())
        return "cannot start " + argv[0] + ": " + r.error;
    if (!r.output.status.ok())
        return argv[0] + " failed: " + r.output.out;
    return {};
}

// Returns the standard output whether or not the command succeeded, so the caller must judge the
// text itself, as fingerprint_colon does by looking for '='.
inline std::string run_out(const std::vector<std::string>& argv) {
    platform::RunRequest req;
    req.argv = argv;
    req.timeout_sec = 30.0;
    return platform::run_capture(req).output.out;
}

// One recorded request of the ingest server.
struct Recorded {
    std::string method, path, body;
    long raw_length = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Finds the first header of that name regardless of case. A missing header and one with an
    // empty value both give an empty string; header_count tells them apart.
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            std::string a = n, b = name;
            // Only the copies are lowered, so the recorded names keep their case. The cast to
            // unsigned char is needed because tolower is undefined for negative values.
            for (auto* s : {&a, &b})
                for (char& c : *s)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (a == b)
                return v;
        }
        return {};
    }
    // Counts repeated headers, which header() would hide by stopping at the first; each comparison
    // adds 0 or 1.
    int header_count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers)
            n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
        return n;
    }
};

// Runs the Python server as a child process and learns its port from the first line the child
// prints. If the start fails or no line comes, the port stays -1 and ok() is false.
class IngestServer {
  public:
    // `port` 0 takes a free port; another value listens there (a drill that
    // brings the server up where a client has been failing).
    IngestServer(const std::filesystem::path& dir, double server_epoch_offset = 0.0, int port = 0)
        : record_(dir / ("ingest-" + std::to_string(++counter()) + ".jsonl")) {
        platform::ProcessOptions opts;
        opts.stderr_mode = platform::StderrMode::Discard;
        platform::SpawnFault fault = platform::SpawnFault::None;
        std::string error;
        proc_ = platform::ChildProcess::start(
            {"/usr/bin/python3",
             std::string(ORVANE_SOURCE_DIR) + "/tests/upstream/ingest_server.py", record_.string(),
             std::to_string(server_epoch_offset), std::to_string(port)},
            opts, fault, error);
        if (!proc_)
            return;
        // Waits up to 15 seconds for the port line. Text that is not a number becomes 0 through
        // atoi, and ok() rejects that as well.
        platform::LineReader reader(proc_->stdout_fd());
        std::string line;
        if (reader.read_line(line, 15.0) == platform::LineReader::Status::Line)
            port_ = std::atoi(line.c_str());
    }
    ~IngestServer() {
        if (proc_)
            proc_->terminate(1.0);
    }
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& path = "/api/ingest") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Reads the record file anew on each call, so a later call also sees later requests, while
    // lists returned earlier stay unchanged. A line that is not complete JSON makes parse throw.
    std::vector<Recorded> records() const {
        std::vector<Recorded> out;
        for (const auto& line : read_lines(record_)) {
            const auto j = nlohmann::json::parse(line);
            Recorded r;
            r.method = j["method"];
            r.path = j["path"];
            r.body = j["body"];
            r.raw_length = j["raw_length"];
            for (const auto& h : j["headers"])
                r.headers.emplace_back(h[0], h[1]);
            out.push_back(std::move(r));
        }
        return out;
    }

  private:
    // Shared by all instances, so each server in a test program writes a record file of its own
    // even when they use the same directory.
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path record_;
    std::optional<platform::ChildProcess> proc_;
    int port_ = -1;
};

// A private CA, server certificates for ingest.test and other.test (names, not
// the address, so SNI and the host check are real) and a client certificate.
struct TestPki {
    std::filesystem::path dir;
    std::string error;  // empty when every file was made

    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path cert(const std::string& name) const { return dir / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }

    explicit TestPki(const std::filesystem::path& d) : dir(d) {
        std::filesystem::create_directories(dir);
        // The option -nodes leaves the private keys unencrypted, so no later step stops to ask for
        // a passphrase.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = [&](std::vector<std::string> extra) {
            std::vector<std::string> argv = {"openssl", "req"};
            argv.insert(argv.end(), ec.begin(), ec.end());
            argv.insert(argv.end(), extra.begin(), extra.end());
            return run_ok(argv);
        };
        // The CA comes first because its key signs the certificates below; -x509 makes this one
        // self-signed.
        error = req({"-x509", "-days", "2", "-subj", "/CN=Orvane Test CA", "-keyout",
                     key("ca").string(), "-out", ca().string()});
        // Each certificate takes two steps, a request with a new key and then the CA's signature.
        // The name list and key usage go in through an extension file at signing. The client entry
        // has no DNS name, since it only identifies a caller.
        for (const auto& [name, ext] : std::vector<std::pair<std::string, std::string>>{
                 {"ingest.test", "subjectAltName=DNS:ingest.test\nextendedKeyUsage=serverAuth\n"},
                 {"other.test", "subjectAltName=DNS:other.test\nextendedKeyUsage=serverAuth\n"},
                 {"client", "extendedKeyUsage=clientAuth\n"}}) {
            // Stops at the first failure, so error keeps the message of the step that went wrong.
            if (!error.empty())
                return;
            const auto csr = dir / (name + ".csr");
            const auto extfile = dir / (name + ".ext");
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before openssl reads it.
            std::ofstream(extfile) << ext;
            error =
                req({"-subj", "/CN=" + name, "-keyout", key(name).string(), "-out", csr.string()});
            // Signing reads the request written just above, so it is skipped when that step
            // failed. The option -CAcreateserial makes the CA's serial file if there is none yet.
            if (error.empty())
                error =
                    run_ok({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca().string(),
                            "-CAkey", key("ca").string(), "-CAcreateserial", "-days", "2",
                            "-extfile", extfile.string(), "-out", cert(name).string()});
        }
    }

    // The leaf's SHA-256 as the inspection prints it: upper case, colon pairs.
    std::string fingerprint_colon(const std::string& name) const {
        // The tool prints a label, '=' and the digest, so a line ending in "=AB:CD" gives "AB:CD"
        // once the line end is cut. Without an '=' the result is empty.
        const std::string out = run_out(
            {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert(name).string()});
        const auto eq = out.find('=');
        if (eq == std::string::npos)
            return {};
        std::string fp = out.substr(eq + 1);
        while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r'))
            fp.pop_back();
        return fp;
    }
};

// nginx in front of the ingest server: `main_port` serves other.test as the
// default server and ingest.test by SNI (302 at /redirect, 503 at
// /unavailable, an immediate 200 at /fast for benchmarks, the rest proxied);
// `mtls_port` demands a client certificate; `short_port` closes idle keep-alive connections after 1
// s.
class NginxFront {
  public:
    static bool available() { return platform::find_on_path("nginx").has_value(); }

    NginxFront(const std::filesystem::path& dir, const TestPki& pki, int backend_port) : dir_(dir) {
        // nginx does not create its log directory itself, so it has to exist before the start.
        std::filesystem::create_directories(dir_ / "logs");
        // The ports are chosen before the configuration is put together because they are written
        // into its text.
        main_port = free_tcp_port();
        mtls_port = free_tcp_port();
        short_port = free_tcp_port();
        const std::string d = dir_.string();
        const std::string backend = "http://127.0.0.1:" + std::to_string(backend_port);
        auto tls = [&](const std::string& name) {
            return "    ssl_certificate " + pki.cert(name).string() +
                   ";\n    ssl_certificate_key " + pki.key(name).string() + ";\n";
        };
        // Shared by the three ingest.test servers. It passes on the host name the client asked
        // for, so the backend records that name and not its own address.
        const std::string proxy = "    location / { proxy_pass " + backend +
                                  "; proxy_http_version 1.1; proxy_set_header Host $host;"
                                  " proxy_set_header Connection \"\"; }\n";
        std::ostringstream c;
        // With "daemon off" nginx stays in the foreground, so the child held in proc_ is the
        // master process and terminate() reaches it. The pid file, logs and temporary paths all
        // lie under the test's directory, away from any system-wide nginx. On the main port the
        // default server answers 421, which shows that a client did not ask for ingest.test.
        c << "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " << d
          << "/nginx.pid;\nerror_log " << d
          << "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
          << "  log_format rec "
             "'$server_port|$ssl_server_name|$host|$request|$status|$ssl_protocol';\n"
          << "  access_log " << d << "/logs/access.log rec;\n"
          << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
          << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
          << "  scgi_temp_path " << d << "/scgi;\n  keepalive_timeout 30s;\n"
          << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
          << "  server {\n    listen 127.0.0.1:" << main_port << " ssl default_server;\n"
          << "    server_name other.test;\n"
          << tls("other.test") << "    location / { return 421; }\n  }\n"
          << "  server {\n    listen 127.0.0.1:" << main_port
          << " ssl;\n    server_name ingest.test;\n"
          << tls("ingest.test") << "    location = /redirect { return 302 /elsewhere; }\n"
          << "    location = /unavailable { return 503; }\n"
          << "    location = /fast { return 200 '{\"accepted\": 1}'; }\n"
          << proxy << "  }\n"
          << "  server {\n    listen 127.0.0.1:" << mtls_port
          << " ssl;\n    server_name ingest.test;\n"
          << tls("ingest.test") << "    ssl_client_certificate " << pki.ca().string()
          << ";\n    ssl_verify_client on;\n"
          << proxy << "  }\n"
          << "  server {\n    listen 127.0.0.1:" << short_port
          << " ssl;\n    server_name ingest.test;\n"
          << "    keepalive_timeout 1s;\n"
          << tls("ingest.test") << proxy << "  }\n}\n";
        std::ofstream(dir_ / "nginx.conf") << c.str();
        platform::ProcessOptions opts;
        // Nobody reads the child's output here; its problems can be read from the log file through
        // error_log().
        opts.capture_stdout = false;
        opts.stderr_mode = platform::StderrMode::Discard;
        platform::SpawnFault fault = platform::SpawnFault::None;
        std::string error;
        proc_ = platform::ChildProcess::start(
            {"nginx", "-p", d, "-c", (dir_ / "nginx.conf").string()}, opts, fault, error);
        // Ready means that all three ports accept connections within 15 seconds. If the process
        // did not start or a port stays closed, ready_ remains false.
        if (proc_)
            ready_ = wait_until(
                [&] {
                    return port_accepts(main_port) && port_accepts(mtls_port) &&
                           port_accepts(short_port);
                },
                15.0);
    }
    ~NginxFront() {
        if (proc_)
            proc_->terminate(2.0);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> access_log() const { return read_lines(dir_ / "logs" / "access.log"); }
    // nginx writes a request's log line when it finishes the request, which
    // can be just after the client has its answer.
    std::vector<std::string> access_log_with(std::size_t at_least) const {
        // The result of the wait is ignored: after 5 seconds the lines present are returned even
        // if there are too few, so the caller must check the count.
        wait_until([&] { return access_log().size() >= at_least; }, 5.0);
        return access_log();
    }
    std::string error_log() const {
        std::string text;
        for (const auto& line : read_lines(dir_ / "logs" / "error.log"))
            text += line + "\n";
        return text;
    }
    // The URL holds the address and not a name, so a client has to be given ingest.test separately
    // to send it by SNI; otherwise the main port answers as other.test.
    std::string url(int port, const std::string& path = "/api/ingest") const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    // Set by the constructor and public so that a test can pass the one it wants to url().
    int main_port = -1;
    int mtls_port = -1;
    int short_port = -1;

  private:
    std::filesystem::path dir_;
    std::optional<platform::ChildProcess> proc_;
    bool ready_ = false;
};

}  // namespace orvane::test
