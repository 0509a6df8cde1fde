"""The kernel's table of UDP sockets (/proc/net/udp and udp6) for the load scripts: the
datagrams it dropped at a server's socket (its receive queue was full) or at a client's."""
import os


def udp_sockets():
    """The fields of every line of /proc/net/udp and /proc/net/udp6 (local address at 1, inode at
    9, drops last)."""
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > 10:
                        yield fields
        except (OSError, StopIteration):
            pass


def kernel_drops(port):
    """Datagrams the kernel dropped at the UDP sockets bound to `port`."""
    return sum(int(f[-1]) for f in udp_sockets() if int(f[1].rsplit(":", 1)[1], 16) == port)


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds (empty when it is gone)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def socket_drops(pid):
    """Datagrams the kernel dropped at the UDP sockets process `pid` holds."""
    inodes = socket_inodes(pid)
    return sum(int(f[-1]) for f in udp_sockets() if f[9] in inodes)


def udp_socket_count(pid):
    """The UDP sockets process `pid` holds."""
    inodes = socket_inodes(pid)
    return sum(1 for f in udp_sockets() if f[9] in inodes)
