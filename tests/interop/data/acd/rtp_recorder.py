# Records the payload of the RTP packets that reach 127.0.0.1:<port> into <file> (raw PCMU,
# header stripped) until <seconds> have passed.
import socket, sys, time
port, out, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', port))
s.settimeout(0.2)
end = time.monotonic() + seconds
with open(out, 'wb') as f:
    while time.monotonic() < end:
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            continue
        if len(data) < 12 or data[0] >> 6 != 2:
            continue
        header = 12 + 4 * (data[0] & 0x0f)
        if data[0] & 0x10 and len(data) >= header + 4:
            header += 4 + 4 * int.from_bytes(data[header + 2:header + 4], 'big')
        f.write(data[header:])
        f.flush()
