#!/usr/bin/env python3
"""A local HTTPS server for the update fetcher's tests.

usage: https_test_server.py CERT KEY FOLDER
Serves the files of FOLDER; /slow sends one byte a second for a minute (and prints
"slow started");
/big sends 17 MiB without a length. Prints "port N" once it listens.
"""
import http.server
import ssl
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=sys.argv[3], **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "60")
            self.end_headers()
            print("slow started", flush=True)
            try:
                for _ in range(60):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if self.path == "/big":
            self.send_response(200)
            self.end_headers()
            chunk = b"x" * (1 << 20)
            try:
                for _ in range(17):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        super().do_GET()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
