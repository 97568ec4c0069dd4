#!/usr/bin/python3
"""A small stand-in for the ingest server, for the upstream client tests.

Usage: ingest_server.py RECORD_FILE [SERVER_EPOCH_OFFSET [PORT]]
Listens on 127.0.0.1 on PORT (default: a free one), prints the port on its
first line, and appends one JSON line per request to RECORD_FILE: method,
path, headers (in order), the raw body length and the body after gzip
decoding.

Answers: POST /api/ingest -> 200 {"accepted": <signals>}; a batch whose JSON
has "reject": true -> 400 "rejected batch"; GET /api/health -> 200 with
server_epoch = now + offset; /close -> 200 with "Connection: close".
"""
import gzip
import http.server
import json
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def log_message(self, fmt, *args):
        pass

    def _record(self, body):
        raw_len = len(body)
        if self.headers.get("Content-Encoding", "").lower() == "gzip":
            body = gzip.decompress(body)
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "raw_length": raw_len,
            "body": body.decode("utf-8", "replace"),
        }
        with open(self.server.record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        return entry

    def _answer(self, status, payload, close=False):
        data = payload.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._record(b"")
        if self.path.startswith("/api/health"):
            self._answer(200, json.dumps({"status": "ok",
                                          "server_epoch": time.time() + self.server.offset}))
        else:
            self._answer(404, json.dumps({"detail": "not found"}))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        entry = self._record(body)
        try:
            batch = json.loads(entry["body"])
        except ValueError:
            self._answer(400, "not json")
            return
        if batch.get("reject"):
            self._answer(400, "rejected batch")
            return
        accepted = len(batch.get("signals", []))
        self._answer(200, json.dumps({"accepted": accepted}), close=self.path.startswith("/close"))


def main():
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.record_file = sys.argv[1]
    server.offset = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
