# A web server that keeps every POST it receives: python3 capture_posts.py PORT DIR writes the
# request line, the headers and the body of the n-th request to DIR/post-<n>.txt and answers 204.
import http.server
import os
import sys

port, folder = int(sys.argv[1]), sys.argv[2]
count = [0]


class Capture(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        count[0] += 1
        path = os.path.join(folder, "post-%d.txt" % count[0])
        with open(path + ".tmp", "wb") as f:
            f.write(("%s\n" % self.requestline).encode())
            f.write(bytes(self.headers))
            f.write(body)
        os.rename(path + ".tmp", path)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Capture).serve_forever()
