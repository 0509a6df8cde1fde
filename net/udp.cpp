/*
 * Implements the shared socket record behind `udp` handles: opening, sending, receiving, error
 * reports, options and draining. A handle's methods work on its record, so an open, close or
 * destination change through one copy shows in the others. Outgoing datagrams are offered first to
 * the thread's batch or a caller's queue and go out by `sendto` when that does not take them.
 * Incoming ones are read singly by `receive_buffer` or in groups by `receive_batch`, which
 * `receive_many` wraps with copies. ICMP errors arrive on a separate error queue, emptied one
 * report at a time by the single-datagram readers and entirely by the drain functions.
 */
#include "net/udp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <errno.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/udp_batch.h"

// State shared by the copies of a handle. `descriptor` -1 and `open_serial` 0 go together and mean
// closed; `close_record` and `open` change them as a pair.
struct udp_record {
  int descriptor = -1;
  uint64_t open_serial = 0;  // of the open that set `descriptor`; 0 when closed
  ip_port destination;
  // Filled only by `set_destination`, so the senders test `destination.port` before they pass this
  // on.
  sockaddr_storage destination_address;  // `destination` as the system takes it
  socklen_t destination_length = 0;
  // Starts at 1 for the handle that creates the record. It is a plain int, so two threads must not
  // copy or drop handles of one record at the same time.
  int references = 1;
  // 0 means not known: the socket is closed, or it was opened on port 0 and `local_port` has not
  // yet asked the system.
  int local_port = 0;
  // Its length also tells the socket's family: 16 bytes mean IPv6, 0 or 4 mean IPv4. The receive
  // and type-of-service code relies on this, so it must match the open descriptor.
  str bind_address;
};

namespace {

// Sockets are opened by the threads of both halves.
std::atomic<uint64_t> last_open_serial{0};

// Can be called on a closed record, where it only resets the fields again; `open`, `udp::close`
// and `release` therefore call it without looking first.
void close_record(udp_record* r) {
  if (r->descriptor >= 0) {
    // Datagrams still waiting in this thread's batch leave by the socket they were sent on,
    // not by a later one that gets the descriptor number.
    udp_batch_before_close(r->descriptor);
    ::close(r->descriptor);
  }
  r->descriptor = -1;
  r->open_serial = 0;
  r->local_port = 0;
}

// Drops one reference; the last one closes the socket before the record is freed. A null record is
// ignored.
void release(udp_record* r) {
  if (r == nullptr || --r->references > 0) return;
  close_record(r);
  delete r;
}

// Linux reports ICMP errors (port unreachable and friends) of an unconnected UDP socket only
// with IP_RECVERR / IPV6_RECVERR set; they then wait on the error queue that `receive` drains.
void enable_error_queue(int fd, bool ipv6) {
  // The results are ignored on purpose: without the option the socket still sends and receives,
  // only the ICMP reports are missing.
  int on = 1;
  if (ipv6)
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  else
    (void)setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

// `error` is passed in because the caller closes the descriptor before logging, and that may
// overwrite errno. Only the IPv6 texts include the number.
void log_bind_failure(bool ipv6, str const& address_text, int port, int error) {
  if (!log_enabled(log_general, 0)) return;
  str text;
  if (ipv6)
    text =
        address_text.is_empty()
            ? str_format("UDP: bind() to port %d failed (errno=%d)", port, error)
            : str_format("UDP: bind() to port %s:%d failed (errno=%d)", address_text, port, error);
  else
    text = address_text.is_empty()
               ? str_format("UDP: bind() to port %d failed", port)
               : str_format("UDP: bind() to port %s:%d failed", address_text, port);
  log_message(log_general, 0, text, str::null);
}

// Logs a failed receive at level 5. Only ECONNREFUSED prints the endpoint; an errno without a name
// here is printed as a number, so EHOSTUNREACH appears as error 113 on common Linux platforms.
void log_receive_error(int error, ip_port const& source) {
  if (!log_enabled(log_general, 5)) return;
  char const* name = nullptr;
  switch (error) {
    case EBADF: name = "EBADF"; break;
    case ENOTCONN: name = "ENOTCONN"; break;
    case ENOTSOCK: name = "ENOTSOCK"; break;
    case EAGAIN: name = "EAGAIN"; break;
    case EINTR: name = "EINTR"; break;
    case EFAULT: name = "EFAULT"; break;
    case EINVAL: name = "EINVAL"; break;
    case ENOENT: name = "ENOENT"; break;
    default: break;
  }
  str text;
  if (error == ECONNREFUSED)
    text = str_format("UDP: recvfrom returns ECONNREFUSED %s", source.to_text());
  else if (name != nullptr)
    text = str_format("UDP: recvfrom returns %S", name);
  else
    text = str_format("UDP: recvfrom returns error %d", error);
  log_message(log_general, 5, text, str::null);
}

}  // namespace

udp::udp() : record(new udp_record) {}

udp::udp(udp const& other) : record(other.record) { record->references++; }

// The new reference is counted before the old record is released. Handles that already share a
// record return early and leave the count alone.
udp& udp::operator=(udp const& other) {
  if (record == other.record) return *this;
  other.record->references++;
  release(record);
  record = other.record;
  return *this;
}

udp::~udp() { release(record); }

bool udp::open(int port, str const& bind_address, bool report) {
  if (port < 0 || port > 65535) {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, str("UDP: Illegal port number"), str::null);
    return false;
  }
  int n = bind_address.length();
  if (n != 0 && n != 4 && n != 16) {
    // Never fall back to every interface: a caller that named an address meant that one.
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, str_format("UDP: Illegal bind address (%d bytes)", n), str::null);
    return false;
  }
  // The old socket goes first so that its port is free again when the same port is reopened. From
  // here on a failure leaves the record closed; the old socket does not come back.
  close_record(record);
  str address_text = n == 0 ? str() : ip_address_text(bind_address, true);
  bool ipv6 = n == 16;
  // Non-blocking from the start, and never inherited by a program the exchange runs.
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // This has to happen before bind(): Linux refuses to change IPV6_V6ONLY on a bound socket.
  if (ipv6 && is_any_address(bind_address)) {
    // Lets an IPv4 socket hold the same port.
    int on = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  sockaddr_storage a;
  // An empty bind address becomes the IPv4 any address for the system only; the record keeps the
  // empty form, which `bind_address()` then returns.
  socklen_t length = ip_port(n == 0 ? ipv4_any_address() : bind_address, port).to_sockaddr(&a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    // Saved before ::close, which may change errno.
    int error = errno;
    ::close(fd);
    record->bind_address.clear();
    if (report) log_bind_failure(ipv6, address_text, port, error);
    return false;
  }
  enable_error_queue(fd, ipv6);
  record->descriptor = fd;
  // fetch_add returns the value before the addition, so the first open gets 0 + 1 = 1 and 0 stays
  // reserved for closed. Relaxed order is enough because only distinct numbers are needed, not
  // ordering with other memory.
  record->open_serial = last_open_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  record->bind_address = bind_address;
  // With port 0 this stores 0, which makes `local_port` ask the system for the chosen port later.
  record->local_port = port;
  // A caller that wants no report of bind failures also gets its successful opens logged at the
  // quieter level 9.
  int level = report ? 7 : 9;
  if (log_enabled(log_general, level))
    log_message(log_general, level,
                port > 0 ? str_format("UDP: Opening socket on %s:%d", address_text, port)
                         : str_format("UDP: Opening socket on %s", address_text),
                str::null);
  return true;
}

void udp::close() { close_record(record); }

int udp::fd() const { return record->descriptor; }

bool udp::is_open() const { return record->descriptor >= 0; }

uint64_t udp::open_serial() const { return record->open_serial; }

// Answers from the record when the port is known, else asks getsockname and keeps a positive
// answer. A failed query returns 0 and is not remembered, so the next call asks again.
int udp::local_port() {
  if (record->descriptor < 0) return 0;
  if (record->local_port > 0) return record->local_port;
  sockaddr_storage a;
  socklen_t length = sizeof a;
  if (getsockname(record->descriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  int port = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length).port;
  if (port > 0) record->local_port = port;
  return port;
}

str udp::bind_address() const { return record->bind_address; }

int udp::bind_address_length() const { return record->bind_address.length(); }

// Stores the endpoint both as a value and in system form. Both must change together, since the
// senders check the port in one and transmit to the other.
bool udp::set_destination(ip_port const& destination) {
  record->destination = destination;
  record->destination_length = destination.to_sockaddr(&record->destination_address);
  return true;
}

ip_port udp::destination() const { return record->destination; }

// Port 0 counts as no destination. A length of 0 is allowed and sends an empty datagram, for which
// sendto returns 0 and the result is true.
bool udp::send(void const* buffer, int length) {
  // The address is converted once, when the destination is set, not for every datagram.
  if (record->destination.port == 0 || length < 0 || record->descriptor < 0) return false;
  if (udp_batch_queue(record->descriptor, buffer, length,
                      reinterpret_cast<sockaddr*>(&record->destination_address),
                      record->destination_length))
    return true;
  ssize_t sent = ::sendto(record->descriptor, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&record->destination_address),
                          record->destination_length);
  return sent == length;
}

bool udp::send_queued(udp_send_queue& queue, void const* buffer, int length) {
  if (record->destination.port == 0 || length < 0 || record->descriptor < 0) return false;
  if (queue.queue(record->descriptor, buffer, length,
                  reinterpret_cast<sockaddr*>(&record->destination_address),
                  record->destination_length))
    return true;
  // Flushes what already waits in the queue before sending this datagram, so that it does not
  // overtake earlier ones.
  queue.send();
  return send(buffer, length);
}

bool udp::send_queued(udp_send_queue& queue, str const& text) {
  if (record->destination.port == 0 || record->descriptor < 0) return false;
  if (queue.queue_text(record->descriptor, text,
                       reinterpret_cast<sockaddr*>(&record->destination_address),
                       record->destination_length))
    return true;
  // The same order as for raw bytes: the waiting datagrams leave first, then this text.
  queue.send();
  return send(text.data(), text.length());
}

bool udp::send_str(str const& data) {
  // Unlike `send` with length 0, an empty text is refused and no empty datagram goes out.
  if (data.is_empty()) return false;
  return send(data.data(), data.length());
}

bool udp::send_to(ip_port const& to, void const* buffer, int length) {
  if (to.port == 0 || length < 0 || record->descriptor < 0) return false;
  sockaddr_storage a;
  socklen_t address_length = to.to_sockaddr(&a);
  if (udp_batch_queue(record->descriptor, buffer, length, reinterpret_cast<sockaddr*>(&a),
                      address_length))
    return true;
  ssize_t sent = ::sendto(record->descriptor, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&a), address_length);
  return sent == length;
}

void udp::receive(str& data, ip_port& source) {
  // 64 KiB holds the largest UDP payload, so nothing is cut here. It lies on the stack, so the
  // calling thread needs that much room.
  char buffer[65536];
  receive_buffer(data, source, buffer, sizeof buffer);
}

bool udp::receive_buffer(str& data, ip_port& source, void* buffer, int size) {
  bool ipv6 = record->bind_address.length() == 16;
  // The address size the kernel reports for a sender of the socket's own family; any other size is
  // logged and leaves `source` cleared.
  socklen_t expected = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  socklen_t length = sizeof a;
  ssize_t n = ::recvfrom(record->descriptor, buffer, size > 0 ? static_cast<size_t>(size) : 0,
                         MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &length);
  if (n < 0) {
    // The second recvfrom below overwrites errno, so the cause of the failed read is kept here for
    // the log.
    int error = errno;
    data.clear();
    // Drain one queued error report; its address is the endpoint the failed datagram went to.
    std::memset(&a, 0, sizeof a);
    // recvfrom uses the length for input and output, so it must be the full size again before the
    // second call.
    length = sizeof a;
    (void)::recvfrom(record->descriptor, buffer, size > 0 ? static_cast<size_t>(size) : 0,
                     MSG_ERRQUEUE | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &length);
    source = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
    log_receive_error(error, source);
    return false;
  }
  if (length == expected) {
    source = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
  } else {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, str_format("UDP: from size = %d", static_cast<int>(length)),
                  str::null);
    source.clear();
  }
  // A datagram of zero bytes clears `data` but still returns true, which is how a caller tells it
  // from a failure.
  if (n > 0)
    data = str(buffer, static_cast<int>(n));
  else
    data.clear();
  return true;
}

// Uses recvmsg rather than recvfrom because the errno of the failed datagram comes in a control
// message, while the endpoint it was sent to comes as the message name.
bool udp::receive_error(ip_port& source) {
  source.clear();
  if (record->descriptor < 0) return false;
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  // One byte is enough: the returned payload of the failed datagram is not used and may be cut.
  char byte;
  iovec vector{&byte, 1};
  union {
    // Room for the error record plus the address of the host that reported it, in the larger IPv6
    // size. The union with `cmsghdr` gives the bytes the alignment control messages need.
    char bytes[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
    cmsghdr align;
  } control;
  msghdr header;
  std::memset(&header, 0, sizeof header);
  header.msg_name = &a;
  header.msg_namelen = sizeof a;
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  if (::recvmsg(record->descriptor, &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  // Used for the log when the report carries no matching control message.
  int error = ECONNREFUSED;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err e;
      // Copied out rather than read through a cast pointer, so the code does not depend on the
      // alignment of the control data.
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      error = int(e.ee_errno);
    }
  }
  source = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), header.msg_namelen);
  log_receive_error(error, source);
  return true;
}

bool udp::stamp_arrivals() {
  int on = 1;
  return record->descriptor >= 0 &&
         setsockopt(record->descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// The arrival time the kernel attached to a received datagram; 0 when it attached none.
static int64_t arrival_ns(msghdr const& header) {
  for (cmsghdr const* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
    // Skips other control messages and any too short to hold a whole timespec, so the copy below
    // stays inside the message.
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
        c->cmsg_len < CMSG_LEN(sizeof(timespec)))
      continue;
    timespec t;
    std::memcpy(&t, CMSG_DATA(c), sizeof t);
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2,000,000,005, which would already
    // be near the limit of 32 bits.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  return 0;
}

// Fills the first n entries of `out` and leaves the rest untouched. The entries point into
// `buffers`, so they are valid only until those slots are reused. A closed socket, or a count or
// size that is not positive, gives -1 without a system call.
int udp::receive_batch(udp_datagram* out, char* buffers, int size, int count, bool stamps) {
  if (record->descriptor < 0 || count <= 0 || size <= 0) return -1;
  int const most = 64;
  if (count > most) count = most;
  mmsghdr messages[most];
  iovec vectors[most];
  // Room for the arrival stamp, aligned as control messages must be.
  union control_room {
    char bytes[CMSG_SPACE(sizeof(timespec))];
    cmsghdr align;
  };
  control_room controls[most];
  // Clears only the headers that will be used; this also leaves the control pointer null when no
  // stamps are wanted.
  std::memset(messages, 0, sizeof(mmsghdr) * size_t(count));
  for (int i = 0; i < count; i++) {
    // Slot i starts at i * size: with 1,500-byte slots, the fourth (i = 3) starts at byte 4,500.
    // The factors are widened first so that large buffers do not overflow an int.
    vectors[i].iov_base = buffers + size_t(i) * size_t(size);
    vectors[i].iov_len = size_t(size);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &out[i].sender;
    messages[i].msg_hdr.msg_namelen = sizeof out[i].sender;
    if (stamps) {
      messages[i].msg_hdr.msg_control = controls[i].bytes;
      messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
  }
  int n = ::recvmmsg(record->descriptor, messages, unsigned(count), MSG_DONTWAIT, nullptr);
  // An interrupted call counts as nothing waiting. A pending socket error, such as ECONNREFUSED
  // from an ICMP report, gives -1.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  bool ipv6 = record->bind_address.length() == 16;
  socklen_t expected = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  for (int i = 0; i < n; i++) {
    socklen_t length = messages[i].msg_hdr.msg_namelen;
    out[i].sender_length = length == expected ? length : 0;
    out[i].bytes = static_cast<char*>(vectors[i].iov_base);
    // `msg_len` is the number of bytes stored, so a datagram longer than its slot shows as `size`
    // bytes.
    out[i].length = int(messages[i].msg_len);
    out[i].arrived_ns = stamps ? arrival_ns(messages[i].msg_hdr) : 0;
  }
  return n;
}

int udp::receive_many(str* data, ip_port* sources, char* buffers, int size, int count,
                      int64_t* arrived_ns) {
  int const most = 64;
  // The thread's own array, reused by every call: a fresh one on the stack was 10 KB written
  // (each entry's members set to their defaults) on every read, mostly for datagrams that
  // never came. receive_batch sets every member of the entries it fills, so none is read stale.
  thread_local udp_datagram read[most];
  // The limit protects `read`, which has 64 entries. A result of -1 or 0 skips the loop and leaves
  // the caller's arrays untouched.
  int n = receive_batch(read, buffers, size, count > most ? most : count, arrived_ns != nullptr);
  for (int i = 0; i < n; i++) {
    if (read[i].sender_length > 0)
      sources[i] = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&read[i].sender),
                                          read[i].sender_length);
    else
      sources[i].clear();
    data[i] = read[i].length > 0 ? str(read[i].bytes, read[i].length) : str();
    if (arrived_ns != nullptr) arrived_ns[i] = read[i].arrived_ns;
  }
  return n;
}

// Gathers the open descriptors at the front of `polled`, then alternates polls with reads. Entries
// after the eighth are not looked at.
int udp_drain_descriptors(int const* descriptors, int count) {
  int const most = 8;
  if (count > most) count = most;
  pollfd polled[most];
  int n = 0;
  for (int i = 0; i < count; i++)
    if (descriptors[i] >= 0) polled[n++] = {descriptors[i], POLLIN, 0};
  if (n == 0) return 0;
  int dropped = 0;
  char buffer[1];
  // Each pass empties what the poll found; the next poll sees what came meanwhile. A sender
  // that keeps the queue full is cut off after a bounded number of passes.
  for (int pass = 0; pass < 16; pass++) {
    // A timeout of 0 makes this a pure check: the loop ends as soon as nothing is ready or poll
    // fails.
    if (::poll(polled, nfds_t(n), 0) <= 0) break;
    for (int i = 0; i < n; i++) {
      // Tests for any event, not just POLLIN, because poll reports POLLERR unasked when only error
      // reports are waiting.
      if (polled[i].revents == 0) continue;
      int fd = polled[i].fd;
      // MSG_TRUNC: the datagram leaves the queue whole, whatever the buffer holds.
      for (int k = 0; k < 4096; k++) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        // Zero counts too: it is an empty datagram, not an end of stream. With 4,096 reads in each
        // of 16 passes, at most 65,536 datagrams are dropped per descriptor.
        if (got >= 0) {
          dropped++;
          continue;
        }
        // A pending error is returned once by recv; its report stays on the error queue.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      }
      while (::recv(fd, buffer, sizeof buffer, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) dropped++;
    }
  }
  return dropped;
}

int udp_drain(udp* const* sockets, int count) {
  int const most = 8;
  if (count > most) count = most;
  int descriptors[most];
  for (int i = 0; i < count; i++)
    descriptors[i] = sockets[i] != nullptr && sockets[i]->is_open() ? sockets[i]->fd() : -1;
  return udp_drain_descriptors(descriptors, count);
}

// "cs5" gives 5 * 32 = 160 and "af41" gives (4 * 4 + 1) * 8 = 136: the DSCP value already shifted
// past the two low ECN bits. Or-ing with 0x20 makes the letters lower case. The number 300 is
// limited to 224, and a negative value becomes 0.
int parse_tos(str const& text) {
  int value = 0;
  int n = text.length();
  if (text.is_number())
    value = text.to_int();
  else if (n == 3 && (text.char_at(0) | 0x20) == 'c' && (text.char_at(1) | 0x20) == 's')
    value = (text.char_at(2) - '0') * 32;
  else if (n == 4 && (text.char_at(0) | 0x20) == 'a' && (text.char_at(1) | 0x20) == 'f')
    value = ((text.char_at(2) - '0') * 4 + (text.char_at(3) - '0')) * 8;
  else if (text.equals_nocase_cstr("ef"))
    value = 184;
  if (value < 0) return 0;
  return value > 224 ? 224 : value;
}

bool set_socket_tos(int fd, bool ipv6, int tos) {
  if (fd < 0) return false;
  if (ipv6) return setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0;
  // IP_TOS is given as a single byte, while the IPv6 option above takes a whole int.
  unsigned char byte = static_cast<unsigned char>(tos);
  return setsockopt(fd, IPPROTO_IP, IP_TOS, &byte, 1) == 0;
}

bool udp::set_tos(str const& text) {
  if (set_socket_tos(record->descriptor, record->bind_address.length() == 16, parse_tos(text)))
    return true;
  if (log_enabled(log_general, 1))
    log_message(log_general, 1, str("UDP: TOS could not be set"), str::null);
  return false;
}

bool udp::set_receive_buffer(int bytes) {
  return record->descriptor >= 0 &&
         setsockopt(record->descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool udp::force_receive_buffer(int bytes) {
  if (record->descriptor < 0) return false;
  // Tries the privileged option first; when the kernel refuses it, the ordinary request still gets
  // whatever the system ceiling allows.
  if (setsockopt(record->descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
    return true;
  return set_receive_buffer(bytes);
}

bool udp::join_multicast(str const& group, str const& interface_address) {
  bool ok = false;
  // The lengths are checked first because each memcpy below takes exactly 4 bytes. A wrong length
  // or a closed socket skips the request and ends as a logged failure.
  if (group.length() == 4 && (interface_address.is_empty() || interface_address.length() == 4) &&
      record->descriptor >= 0) {
    ip_mreq request;
    // The zeroed interface field is the any address, which leaves the choice of interface to the
    // system when none is given.
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request.imr_multiaddr, group.data(), 4);
    if (!interface_address.is_empty())
      std::memcpy(&request.imr_interface, interface_address.data(), 4);
    ok = setsockopt(record->descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) ==
         0;
  }
  // A failure is logged at level 0, a success only at level 8.
  int level = ok ? 8 : 0;
  if (log_enabled(log_general, level))
    log_message(log_general, level,
                str_format(ok ? "Joined multicast group %s" : "Could not join multicast group %s",
                           ip_address_text(group, true)),
                str::null);
  return ok;
}
