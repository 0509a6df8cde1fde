# An application server for agent groups: python3 route_server.py PORT DIR DESTINATION keeps
# the body of the n-th ACDWelcome in DIR/welcome-<n>.xml and answers it. The first request that
# lists a call not yet connected gets an ACDRoute sending that call to DESTINATION; before that,
# every answer is a large body that is no SOAP envelope, and after it every answer names a
# call that does not exist, both of which the exchange must ignore.
import http.server
import os
import re
import sys

port, folder, destination = int(sys.argv[1]), sys.argv[2], sys.argv[3]
state = {"count": 0, "routed": False}


class Server(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        state["count"] += 1
        path = os.path.join(folder, "welcome-%d.xml" % state["count"])
        with open(path + ".tmp", "wb") as f:
            f.write(body)
        os.rename(path + ".tmp", path)
        text = body.decode("utf-8", "replace")
        calls = re.findall(r"<CallID>(.*?)</CallID>.*?<State>(.*?)</State>", text, re.S)
        waiting = [c for c, s in calls if s != "connected"]
        if waiting and not state["routed"]:
            state["routed"] = True
            answer = ("<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/"
                      "soap/envelope/\"><env:Body><ACDRoute><CallID>%s</CallID><Destination>%s"
                      "</Destination></ACDRoute></env:Body></env:Envelope>" % (waiting[0], destination))
        elif not state["routed"]:
            answer = "<" * 300000
        else:
            answer = ("<Envelope><Body><ACDRoute><CallID>no-such-call</CallID><Destination>%s"
                      "</Destination></ACDRoute></Body></Envelope>" % destination)
        data = answer.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Server).serve_forever()
