// The TFTP server: read and write transfers, one socket per transfer.
#include "provisioning/tftp_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "net/access_list.h"
#include "core/ip_text.h"
#include "net/network_config.h"
#include "web/server/request_parameters.h"
#include "web/server/special_files.h"
#include "web/server/web_services.h"

std::map<int, tftp_session> tftp_sessions;

namespace {

constexpr int block_size = 512;
constexpr int idle_seconds = 60;

enum opcode : int { op_rrq = 1, op_wrq = 2, op_data = 3, op_ack = 4, op_error = 5 };

void log_line(int level, str const& text, str const& extra = str()) {
  if (log_enabled(log_tftp, level)) log_message(log_tftp, level, text, extra);
}

int number_at(str const& datagram, int offset) {
  return (datagram[offset] << 8) | datagram[offset + 1];
}

str packet_head(int op, int number) {
  return str(char(0), char(op), char((number >> 8) & 255), char(number & 255));
}

void send_error(udp& socket, ip_port const& to, int code, str const& message) {
  str packet = packet_head(op_error, code);
  packet += message;
  packet += '\0';
  (void)socket.send_to(to, packet.data(), packet.length());
}

void erase_session(int port) {
  auto it = tftp_sessions.find(port);
  if (it == tftp_sessions.end()) return;
  tftp_session& s = it->second;
  s.idle_timer.cancel();
  s.retransmit_timer.cancel();
  if (s.file_descriptor >= 0) ::close(s.file_descriptor);
  s.socket.close();
  tftp_sessions.erase(it);
}

void arm_idle(tftp_session& s, int port) {
  s.idle_timer.start_in(http_thread_queue, rtimestamp::from_seconds(idle_seconds),
                        callback(tftp_close_session, port));
}

// Opens the transfer's socket and enters the session; 0 when no socket could be opened.
int open_session(str const& bind_address, ip_port const& source, str const& name) {
  if (int(tftp_sessions.size()) >= tftp_max_sessions) {
    log_line(4, str_format("TFTP: Too many transfers, refusing %s from %s", name,
                           source.to_text()));
    return 0;
  }
  udp socket;
  if (!socket.open(0, bind_address, true)) return 0;
  int port = socket.local_port();
  if (port <= 0) return 0;
  log_line(7, str_format("Open TFTP port %d", port));
  tftp_session& s = tftp_sessions[port];
  s.socket = socket;
  s.peer = source;
  s.file_name = name;
  arm_idle(s, port);
  return port;
}

void send_next_block(tftp_session& s, int port) {
  str data;
  if (s.has_file) {
    char buffer[block_size];
    ssize_t n = ::read(s.file_descriptor, buffer, sizeof buffer);
    if (n > 0) data = str(buffer, int32_t(n));
  } else {
    data = s.content.left(block_size);
    s.content = s.content.substr_from(data.length());
  }
  s.last_block = data.length() < block_size;
  arm_idle(s, port);
  // RFC 1350 numbers blocks in 16 bits; larger files go on from 0 as tftp-hpa and curl expect.
  s.last_packet = packet_head(op_data, s.block & 0xffff);
  s.last_packet += data;
  s.sends = 0;
  tftp_retransmit(port);
}

bool session_of_peer_exists(ip_port const& source, str const& name) {
  for (auto const& [port, s] : tftp_sessions)
    if (!s.is_write && s.peer == source && s.file_name == name) return true;
  return false;
}

// The bind address of a session answering `source`: the any address of its family.
str any_address_for(ip_port const& source) {
  return source.address.length() == 16 ? ipv6_any_address() : ipv4_any_address();
}

bool serve_static_file(udp& listening, ip_port const& source, str const& name) {
  if (!tftp_name_is_safe(name)) return false;
  str path = "tftp/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  int port = open_session(any_address_for(source), source, name);
  if (port == 0) {
    ::close(fd);
    send_error(listening, source, 0, "Too many transfers");
    return true;
  }
  tftp_session& s = tftp_sessions[port];
  s.has_file = true;
  s.file_descriptor = fd;
  log_line(6, str_format("TFTP: Request %s", name));
  send_next_block(s, port);
  return true;
}

str generated_text(ip_port const& source, str const& name) {
  int question = name.find_char('?');
  str base = question >= 0 ? name.left(question) : name;
  str key = pnp_file_finder != nullptr ? pnp_file_finder(base, "tftp") : str();
  if (key.is_empty()) return str();
  bool use_mac = get_setting(setting::pnp_use_mac) == "true";
  str mac = use_mac ? lookup_mac_address(source.address) : str();
  str vendor = mac.is_empty() || mac_vendor_finder == nullptr ? str() : mac_vendor_finder(mac);
  if (use_mac && !mac.is_empty() && vendor.is_empty())
    log_line(8, str_format("Could not identify phone vendor for MAC %s", mac));
  str bound_mac = vendor.is_empty() ? str() : mac;
  parameter_map values;
  if (question >= 0) parse_url_parameters(name.substr_from(question + 1), values);
  values["ip"] = source.address;
  values["filename"] = name;
  if (!bound_mac.is_empty()) values["mac"] = bound_mac;
  std::vector<int> accounts;
  if (!bound_mac.is_empty() && mac_binder != nullptr) accounts = mac_binder(bound_mac);
  return generated_file_writer != nullptr ? generated_file_writer(accounts, key, values) : str();
}

void read_request(udp& listening, str const& datagram, ip_port const& source) {
  str name = tftp_string_field(datagram, 2);
  if (session_of_peer_exists(source, name)) {
    log_line(7, str_format("TFTP: Message repetition, dropping read request for %s", name));
    return;
  }
  // The name is checked before any file or template is looked at: the part before "?" names
  // the file, what follows are parameters of a generated one.
  int question = name.find_char('?');
  if (!tftp_name_is_safe(question >= 0 ? name.left(question) : name)) {
    log_line(4, str_format("TFTP: Refusing the unsafe file name %s from %s", name,
                           source.to_text()));
    send_error(listening, source, 2, "Access violation");
    return;
  }
  if (name.find_char('?') < 0 && serve_static_file(listening, source, name)) return;
  str text = generated_text(source, name);
  if (!text.is_empty()) {
    int port = open_session(any_address_for(source), source, name);
    if (port == 0) {
      send_error(listening, source, 0, "Too many transfers");
      return;
    }
    log_line(6, str_format("TFTP: Request %s", name));
    tftp_session& s = tftp_sessions[port];
    s.content = text;
    send_next_block(s, port);
    return;
  }
  log_line(6, str_format("TFTP: File %s not found", name));
  send_error(listening, source, 1, "File Not Found");
}

void write_request(udp& listening, str const& datagram, ip_port const& source) {
  str name = tftp_string_field(datagram, 2);
  // A write that could not be stored is refused at once rather than run to its end for
  // nothing: the phone learns that its upload failed.
  if (get_setting(setting::tftp_write) != "true" || !tftp_name_is_safe(name)) {
    log_line(5, str_format("TFTP: Refusing to store %s from %s", name, source.to_text()));
    send_error(listening, source, 2, "Access violation");
    return;
  }
  int port = open_session(listening.bind_address(), source, name);
  if (port == 0) {
    send_error(listening, source, 0, "Too many transfers");
    return;
  }
  tftp_session& s = tftp_sessions[port];
  s.is_write = true;
  s.block = 1;
  str ack = packet_head(op_ack, 0);
  (void)s.socket.send_to(s.peer, ack.data(), ack.length());
}

void receive_data(tftp_session& s, int port, str const& datagram) {
  int number = number_at(datagram, 2);
  int expected = s.block & 0xffff;
  int previous = (s.block - 1) & 0xffff;
  if (number != expected && number != previous) return;  // neither new nor a repeat
  str ack = packet_head(op_ack, number);
  if (number == previous || s.write_done) {
    // Our acknowledgement was lost: acknowledge again, store nothing twice.
    (void)s.socket.send_to(s.peer, ack.data(), ack.length());
    return;
  }
  str data = datagram.substr_from(4);
  if (s.received.length() + data.length() > tftp_max_upload) {
    log_line(4, str_format("TFTP: Upload of %s from %s exceeds %d bytes", s.file_name,
                           s.peer.to_text(), tftp_max_upload));
    send_error(s.socket, s.peer, 3, "Disk full or allocation exceeded");
    erase_session(port);
    return;
  }
  s.received += data;
  s.block++;
  arm_idle(s, port);
  if (data.length() < block_size) {
    log_line(6, str_format("TFTP: Receive %s:", s.file_name), s.received);
    s.write_done = true;
    if (get_setting(setting::tftp_write) == "true" && tftp_name_is_safe(s.file_name))
      (void)write_file(s.received, "tftp/" + s.file_name);
    s.received = str();
  }
  (void)s.socket.send_to(s.peer, ack.data(), ack.length());
}

int port_of(tftp_session const& session) {
  for (auto const& [port, s] : tftp_sessions)
    if (&s == &session) return port;
  return 0;
}

}  // namespace

str tftp_string_field(str const& datagram, int offset) {
  if (offset >= datagram.length()) return str();
  int zero = datagram.find_char('\0', offset);
  if (zero < 0) return str();
  return datagram.substr(offset, zero - offset);
}

bool tftp_name_is_safe(str const& name) {
  if (name.is_empty() || name != name.trim(" \t\r\n")) return false;
  for (int i = 0; i < name.length(); i++)
    if (name[i] < 0x20 || name[i] == 0x7f || name[i] == '\\') return false;
  return is_safe_path(name);
}

void tftp_request(udp& listening, str const& datagram, ip_port const& source) {
  if (datagram.length() < 2 || datagram[0] != 0) return;
  if (datagram[1] == op_rrq)
    read_request(listening, datagram, source);
  else if (datagram[1] == op_wrq)
    write_request(listening, datagram, source);
}

void tftp_session_packet(tftp_session& s, str const& datagram, ip_port const& source) {
  if (datagram.length() < 4 || datagram[0] != 0) return;
  int port = port_of(s);
  if (port == 0) return;
  // RFC 1350 section 4: a packet from another port is another transfer's; tell its sender
  // and leave this one alone.
  if (source != s.peer) {
    send_error(s.socket, source, 5, "Unknown transfer ID");
    return;
  }
  switch (datagram[1]) {
    case op_ack:
      if (s.is_write || number_at(datagram, 2) != (s.block & 0xffff)) return;
      if (s.last_block) {
        log_line(8, "TFTP: Transfer finished successfully");
        erase_session(port);
        return;
      }
      s.block++;
      send_next_block(s, port);
      return;
    case op_data:
      if (s.is_write) receive_data(s, port, datagram);
      return;
    case op_error: {
      int code = number_at(datagram, 2);
      str message = datagram.substr_from(4);
      if (!message.is_empty() && message[message.length() - 1] == 0)
        message = message.left(message.length() - 1);
      log_line(code > 0 ? 5 : 9, str_format("TFTP: Received error %d: %s", code, message));
      erase_session(port);
      return;
    }
    default:
      return;
  }
}

void tftp_retransmit(int port) {
  auto it = tftp_sessions.find(port);
  if (it == tftp_sessions.end()) return;
  tftp_session& s = it->second;
  s.sends++;
  if (s.sends > 4) {
    log_line(3, str_format("TFTP: Retransmit timeout on %s", s.peer.to_text()));
    erase_session(port);
    return;
  }
  (void)s.socket.send_to(s.peer, s.last_packet.data(), s.last_packet.length());
  s.retransmit_timer.start_in(http_thread_queue, rtimestamp::from_seconds(1),
                              callback(tftp_retransmit, port));
}

void tftp_close_session(int port) {
  if (tftp_sessions.find(port) == tftp_sessions.end()) return;
  log_line(7, str_format("Close TFTP port %d", port));
  erase_session(port);
}

void tftp_close_all_sessions() {
  while (!tftp_sessions.empty()) erase_session(tftp_sessions.begin()->first);
}

void tftp_add_session_fds(std::vector<pollfd>& fds, std::vector<int>& ports) {
  ports.clear();
  for (auto const& [port, s] : tftp_sessions) {
    fds.push_back(pollfd{s.socket.fd(), POLLIN, 0});
    ports.push_back(port);
  }
}

void tftp_serve_sessions(std::vector<pollfd> const& fds, size_t first,
                         std::vector<int> const& ports) {
  for (size_t i = 0; i < ports.size() && first + i < fds.size(); i++) {
    if (!(fds[first + i].revents & (POLLIN | POLLERR))) continue;
    // An earlier datagram of this pass may have ended the session, or a new one reused the
    // port: only a socket that is still the one polled is read.
    auto it = tftp_sessions.find(ports[i]);
    if (it == tftp_sessions.end() || it->second.socket.fd() != fds[first + i].fd) continue;
    udp socket = it->second.socket;
    str datagram;
    ip_port source;
    socket.receive(datagram, source);
    if (datagram.is_empty() || !access_list_check(source.address)) continue;
    it = tftp_sessions.find(ports[i]);
    if (it != tftp_sessions.end()) tftp_session_packet(it->second, datagram, source);
  }
}
