"""Collects call records for the delivery test: a TCP listener that appends what it receives
to OUT/stream, and an HTTP server that stores each POST's headers and body in OUT/soap; with
HTTPS_PORT CERT KEY also the same server over HTTPS (TLS 1.3 only)."""
import http.server
import os
import socketserver
import sys
import threading

tcp_port, http_port, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]


class Stream(socketserver.StreamRequestHandler):
    def handle(self):
        data = self.rfile.read()
        with open(os.path.join(out, "stream"), "ab") as f:
            f.write(data)


class Soap(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(out, "soap.tmp"), "wb") as f:
            f.write(("SOAPAction: %s\n" % self.headers.get("SOAPAction")).encode())
            f.write(body)
        os.rename(os.path.join(out, "soap.tmp"), os.path.join(out, "soap"))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


socketserver.TCPServer.allow_reuse_address = True
tcp = socketserver.ThreadingTCPServer(("127.0.0.1", tcp_port), Stream)
threading.Thread(target=tcp.serve_forever, daemon=True).start()
if len(sys.argv) > 6:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(sys.argv[5], sys.argv[6])
    secure = http.server.HTTPServer(("127.0.0.1", int(sys.argv[4])), Soap)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=secure.serve_forever, daemon=True).start()
http.server.HTTPServer(("127.0.0.1", http_port), Soap).serve_forever()
