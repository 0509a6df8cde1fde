# A TFTP read (RFC 1350) of FILE from 127.0.0.1:PORT, during which a second socket sends an ACK
# to the transfer's port: that socket must get ERROR 5 and the transfer must go on to the end
# unchanged. Writes the file received to OUT. Usage: foreign_port.py PORT FILE OUT
import socket
import struct
import sys

port, name, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
phone = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
phone.settimeout(10)
phone.sendto(b"\x00\x01" + name.encode() + b"\x00octet\x00", ("127.0.0.1", port))
data, server = phone.recvfrom(600)
assert data[:4] == b"\x00\x03\x00\x01", data[:4]
stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
stranger.settimeout(10)
stranger.sendto(b"\x00\x04\x00\x01", server)
answer, _ = stranger.recvfrom(600)
assert answer[:4] == b"\x00\x05\x00\x05", answer
received = bytearray(data[4:])
block = 1
while len(data) == 516:
    phone.sendto(struct.pack("!HH", 4, block), server)
    data, _ = phone.recvfrom(600)
    expected = (block + 1) & 0xFFFF
    assert struct.unpack("!HH", data[:4]) == (3, expected), data[:4]
    received += data[4:]
    block = expected
phone.sendto(struct.pack("!HH", 4, block), server)
with open(out, "wb") as f:
    f.write(received)
print("ok")
