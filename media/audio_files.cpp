#include "media/audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bus/events.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "media/media_settings.h"
#include "core/wav_file.h"

mutex audio_mutex;
std::map<str, read_cache> audio_cache;
std::deque<audio_request> audio_queue;
bool flash_operation = false;

namespace {

semaphore audio_sema;
// The thread holds a request it took from the queue; guarded by audio_mutex.
bool audio_busy GUARDED_BY(audio_mutex) = false;
// Never destroyed: the daemon's thread runs until the process ends.
std::thread* audio_thread = nullptr;
std::atomic<bool> audio_stop{false};
std::atomic<int64_t> served{0};

// The thread waits on audio_sema, or is about to (it found the queue empty); guarded by
// audio_mutex. A post it has not taken yet; guarded by audio_mutex.
bool audio_idle GUARDED_BY(audio_mutex) = false;
bool audio_posted GUARDED_BY(audio_mutex) = false;

// Longest wait of the idle thread, so that unused cache entries are dropped without a wake-up
// per release; an entry unused for audio_idle_keep_ns goes at the next sweep.
int32_t const audio_sweep_wait_ms = 1000;
int64_t const audio_idle_keep_ns = int64_t(1000) * 1000000;

// Drops the entries unused for audio_idle_keep_ns.
void drop_idle_entries() REQUIRES(audio_mutex) {
  int64_t now = rtimestamp::read_clock();
  for (auto it = audio_cache.begin(); it != audio_cache.end();) {
    read_cache const& entry = it->second;
    bool idle = entry.use_count <= 0 && entry.idle_since != 0 && !entry.keep && !flash_operation;
    if (idle && now - entry.idle_since >= audio_idle_keep_ns) {
      it = audio_cache.erase(it);
    } else {
      ++it;
    }
  }
}

// Appends a request; `wake` posts the thread only when it is idle and not posted already (it
// drains the whole queue before it idles again, so a busy thread finds the request itself).
void queue_request(audio_request const& request, bool wake) {
  audio_mutex.lock();
  audio_queue.push_back(request);
  bool post = wake && audio_idle && !audio_posted;
  if (post) audio_posted = true;
  audio_mutex.unlock();
  if (post) audio_sema.post();
}

// Reads the whole file; str::null when it cannot be opened or sized, empty when it is shorter
// than its size said.
str read_whole(str const& file, bool& opened) {
  str path = file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) return str();
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size > 0x7fff0000) {
    ::close(fd);
    opened = false;
    return str();
  }
  str data;
  if (info.st_size > 0) {
    data = str(nullptr, int32_t(info.st_size));
    ssize_t got = ::read(fd, data.writable_data(), size_t(info.st_size));
    if (got != info.st_size) data = str();
  }
  ::close(fd);
  return data;
}

bool write_all(int fd, char const* p, int64_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, size_t(n));
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

bool pwrite_le32(int fd, uint32_t value, off_t offset) {
  char b[4];
  for (int i = 0; i < 4; i++) b[i] = char((value >> (8 * i)) & 0xff);
  return pwrite(fd, b, 4, offset) == 4;
}

// One write of a recording. The sizes are brought up to date on every write, not only the
// last, so a recording cut off by a crash still plays what reached the disk.
bool write_recording(audio_request const& r) {
  str path = r.file;
  if (r.first) make_directories(path);
  // Not O_APPEND: on Linux pwrite would then append the sizes too.
  int flags = O_WRONLY | O_CLOEXEC | (r.first ? O_CREAT | O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  bool ok = true;
  if (r.first) {
    str header = wav_header(int(r.format), 0);
    ok = write_all(fd, header.data(), header.length());
  } else {
    ok = lseek(fd, 0, SEEK_END) >= 0;
  }
  if (ok && !r.text.is_empty()) ok = write_all(fd, r.text.data(), r.text.length());
  if (ok) {
    ok = pwrite_le32(fd, wav_riff_size(int(r.format), r.data_length), wav_riff_size_offset) &&
         pwrite_le32(fd, r.data_length, wav_data_size_offset(int(r.format)));
  }
  if (ok && r.finish) ok = fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Serves one request; audio_mutex is held on entry and exit, released around the file system.
void serve(audio_request const& r) REQUIRES(audio_mutex) {
  switch (r.kind) {
    case audio_request_kind::read: {
      auto it = audio_cache.find(r.file);
      if (it != audio_cache.end()) {
        it->second.use_count++;
        it->second.idle_since = 0;
        break;
      }
      audio_mutex.unlock();
      bool opened = false;
      str data = read_whole(r.file, opened);
      if (!opened && log_enabled(log_media, 3))
        log_message(log_media, 3, str_format("Could not open WAV file %s", r.file));
      audio_mutex.lock();
      read_cache& entry = audio_cache[r.file];
      entry.use_count++;
      entry.idle_since = 0;
      if (entry.use_count == 1) {
        entry.keep = opened && r.first;
        entry.data = data;
      }
      break;
    }
    case audio_request_kind::release: {
      auto it = audio_cache.find(r.file);
      if (it == audio_cache.end()) break;
      if (--it->second.use_count > 0 || flash_operation || it->second.keep) break;
      // Unused from now: the thread drops it once it has been unused for audio_idle_keep_ns. A
      // player that closes the file and opens it again at once (a looping play list), or the
      // next call's ringback, takes it up again meanwhile.
      it->second.idle_since = rtimestamp::read_clock() | 1;
      break;
    }
    case audio_request_kind::write: {
      audio_mutex.unlock();
      bool written = write_recording(r);
      if (!written) log_message(log_media, 3, str_format("Could not write WAV file %s", r.file));
      // The control half is told only of a file that is whole on disk.
      if (r.finish && written) srv_send_file_written(r.file);
      audio_mutex.lock();
      break;
    }
    case audio_request_kind::remove:
      audio_cache.erase(r.file);
      audio_mutex.unlock();
      (void)remove_file(r.file, true);
      audio_mutex.lock();
      break;
    case audio_request_kind::rename:
      audio_cache.erase(r.file);
      audio_mutex.unlock();
      make_directories(r.text);
      (void)rename_file(r.file, r.text);
      audio_mutex.lock();
      break;
  }
}

void read_close_request() {
  audio_mutex.lock();
  for (;;) {
    while (!audio_queue.empty()) {
      audio_request request = audio_queue.front();
      audio_queue.pop_front();
      audio_busy = true;
      serve(request);
      audio_busy = false;
      served++;
    }
    if (audio_stop) break;
    // The queue was found empty under audio_mutex, and idle is set under the same hold: a
    // request queued after it posts, one queued before it was served above.
    audio_idle = true;
    audio_mutex.unlock();
    (void)audio_sema.wait_ms(audio_sweep_wait_ms);
    audio_mutex.lock();
    audio_idle = false;
    audio_posted = false;
    drop_idle_entries();
  }
  audio_mutex.unlock();
}

// Serves a request that touches only the cache at once, when nothing is queued before it and the
// thread holds none: it would do the same, in the same order, and a wake-up of the thread per
// call set-up and hang-up (calls that share a ringback or hold music) is spared. False: the
// request must go through the queue.
bool serve_in_place(audio_request const& r) {
  mutex_guard guard(audio_mutex);
  if (!audio_queue.empty() || audio_busy) return false;
  if (r.kind == audio_request_kind::read && audio_cache.find(r.file) == audio_cache.end())
    return false;  // the file is read by the thread
  serve(r);
  served++;
  return true;
}

}  // namespace

void queue_audio_read(str const& file, bool keep) {
  audio_request r;
  r.kind = audio_request_kind::read;
  r.file = file;
  r.first = keep;
  if (!serve_in_place(r)) queue_request(r, true);
}

void queue_audio_release(str const& file) {
  audio_request r;
  r.kind = audio_request_kind::release;
  r.file = file;
  if (!serve_in_place(r)) queue_request(r, true);
}

void queue_audio_write(str const& file, str const& bytes, uint32_t format, bool create, bool finish,
                       uint32_t data_length) {
  audio_request r;
  r.kind = audio_request_kind::write;
  r.file = file;
  r.text = bytes;
  r.format = format;
  r.first = create;
  r.finish = finish;
  r.data_length = data_length;
  queue_request(r, true);
}

void queue_audio_delete(str const& file) {
  audio_request r;
  r.kind = audio_request_kind::remove;
  r.file = file;
  queue_request(r, true);
}

void queue_audio_rename(str const& old_name, str const& new_name) {
  audio_request r;
  r.kind = audio_request_kind::rename;
  r.file = old_name;
  r.text = new_name;
  queue_request(r, false);
}

str read_cached_bytes(str const& file, int64_t offset, int32_t length, bool& found) {
  mutex_guard guard(audio_mutex);
  auto it = audio_cache.find(file);
  found = it != audio_cache.end();
  if (!found || offset < 0 || length <= 0) return str();
  str const& data = it->second.data;
  if (offset + length > data.length()) return str();
  return data.substr(int32_t(offset), length);
}

str read_cached_file(str const& file, bool& found) {
  mutex_guard guard(audio_mutex);
  auto it = audio_cache.find(file);
  found = it != audio_cache.end();
  return found ? it->second.data : str();
}

str wav_cache_status() {
  mutex_guard guard(audio_mutex);
  return str_format("WAV cache: %d", int(audio_cache.size()));
}

bool start_audio_thread() {
  if (audio_thread) return true;
  audio_stop = false;
  audio_thread = new std::thread(read_close_request);
  return true;
}

void stop_audio_thread() {
  if (!audio_thread) return;
  audio_stop = true;
  audio_sema.post();
  audio_thread->join();
  delete audio_thread;
  audio_thread = nullptr;
}

int64_t audio_requests_served() { return served.load(); }
