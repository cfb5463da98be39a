#!/usr/bin/env python3
"""A plain static file server on 127.0.0.1 for the benchmarks: serves one folder over
HTTP/1.1 with keep-alive, file bytes sent with sendfile, so that tarrow and curl fetch the very
same URLs and the server costs both sides the same, next to nothing.

    serve.py FOLDER        prints the base URL ("http://127.0.0.1:PORT") as its first line

Serves until SIGTERM or SIGINT; GET and HEAD only; names outside FOLDER are refused.
"""
import http.server
import os
import socket
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body leave in separate writes: without this, each small file on a
        # kept-alive connection waits for the client's delayed acknowledgement (~40 ms).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):
        pass

    def copyfile(self, source, outputfile):
        self.wfile.flush()
        self.connection.sendfile(source)


def main():
    folder = os.path.abspath(sys.argv[1])

    class Bound(Handler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Bound)
    server.daemon_threads = True
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
