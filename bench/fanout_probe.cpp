// The client side of bench/fanout_load.sh. Opens STREAMS event streams of the log at a server,
// then appends RATE timestamped lines a second to the log for SECONDS, and reads every stream
// as it comes. Prints, as key=value on one line: the lines each stream got (all of them, once
// and in order, or it says how many were missing), the delay from a line's write to its arrival
// (p50, p99, max), the CPU the server's processes (PIDS) used meanwhile and per line per stream,
// and the server's resident memory before and after the streams were opened, per stream. With
// RATE 0 it only opens the streams and measures the memory, after they have been idle a while.
//
//   fanout_probe PORT LOG STREAMS RATE SECONDS PIDS [READERS]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One stream as the probe reads it: the reply's header, then its body, taken out of its chunks
// when it comes in chunks, cut into lines.
struct stream {
  int fd = -1;
  bool headed = false, ok = false, chunked = false;
  std::string head, line;
  bool inSize = true;  // reading a chunk's size line
  std::string size;
  std::uint64_t left = 0;  // of the chunk's data, its CRLF included
  std::int64_t nextSeq = 0;
  std::uint64_t lines = 0, outOfOrder = 0;
};

struct reader {
  int epoll = ::epoll_create1(0);
  std::vector<std::uint32_t> delays;  // in microseconds
  std::thread thread;
};

std::atomic<int> headed{0};
std::atomic<bool> done{false};

void takeLine(stream& s, const std::string& line, std::vector<std::uint32_t>& delays, std::int64_t at) {
  if (!line.starts_with("data: ")) return;
  char* end = nullptr;
  long long ts = std::strtoll(line.c_str() + 6, &end, 10);
  long long seq = std::strtoll(end, nullptr, 10);
  if (seq != s.nextSeq) ++s.outOfOrder;
  s.nextSeq = seq + 1;
  ++s.lines;
  delays.push_back(std::uint32_t(std::max<long long>(0, at - ts) / 1000));
}

void takeBody(stream& s, const char* p, std::size_t n, std::vector<std::uint32_t>& delays, std::int64_t at) {
  auto text = [&](const char* q, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
      if (q[i] == '\n') {
        takeLine(s, s.line, delays, at);
        s.line.clear();
      } else {
        s.line += q[i];
      }
    }
  };
  if (!s.chunked) return text(p, n);
  while (n > 0) {
    if (s.inSize) {
      char c = *p++;
      --n;
      if (c != '\n') {
        if (c != '\r') s.size += c;
        continue;
      }
      s.left = std::strtoull(s.size.c_str(), nullptr, 16) + 2;
      s.size.clear();
      s.inSize = false;
      continue;
    }
    std::size_t take = std::min<std::uint64_t>(n, s.left);
    // The chunk's closing CRLF is no body text.
    std::size_t body = s.left > 2 ? std::min<std::uint64_t>(take, s.left - 2) : 0;
    text(p, body);
    p += take;
    n -= take;
    s.left -= take;
    if (s.left == 0) s.inSize = true;
  }
}

void read(reader& r) {
  epoll_event events[256];
  char buf[65536];
  while (!done.load()) {
    int n = ::epoll_wait(r.epoll, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      auto& s = *static_cast<stream*>(events[i].data.ptr);
      for (;;) {
        ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;
        std::int64_t at = nowNs();
        const char* p = buf;
        std::size_t left = std::size_t(got);
        if (!s.headed) {
          s.head.append(p, left);
          auto end = s.head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          s.headed = true;
          s.ok = s.head.starts_with("HTTP/1.1 200");
          s.chunked = s.head.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
          std::string rest = s.head.substr(end + 4);
          headed.fetch_add(1);
          takeBody(s, rest.data(), rest.size(), r.delays, at);
          continue;
        }
        takeBody(s, p, left, r.delays, at);
      }
    }
  }
}

// CPU time of the processes, all their threads, in nanoseconds.
std::int64_t cpuNs(const std::vector<int>& pids) {
  std::int64_t sum = 0;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream f(task.path() / "schedstat");
      std::int64_t ns = 0;
      if (f >> ns) sum += ns;
    }
  }
  return sum;
}

long rssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (cond()) return true;
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s PORT LOG STREAMS RATE SECONDS PIDS [READERS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string log = argv[2];
  const int count = std::atoi(argv[3]), rate = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  std::vector<int> pids;
  for (std::stringstream list(argv[6]); list.good();) {
    std::string pid;
    std::getline(list, pid, ',');
    if (!pid.empty()) pids.push_back(std::atoi(pid.c_str()));
  }
  const int readers = argc > 7 ? std::atoi(argv[7]) : 2;
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);

  std::vector<reader> rs(static_cast<std::size_t>(std::max(1, readers)));
  for (auto& r : rs) r.thread = std::thread([&r] { read(r); });
  auto stopReaders = [&] {
    done.store(true);
    for (auto& r : rs)
      if (r.thread.joinable()) r.thread.join();
  };
  std::vector<stream> streams(static_cast<std::size_t>(count));
  const long rssBefore = rssKb(pids.at(0));
  const std::string request = "GET /minecraft-log HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  // In batches, so the server's accept backlog never overflows.
  for (int i = 0; i < count; ++i) {
    stream& s = streams[std::size_t(i)];
    s.fd = dial(port);
    if (s.fd < 0) {
      std::fprintf(stderr, "connect %d: %s\n", i, std::strerror(errno));
      stopReaders();
      return 1;
    }
    epoll_event ev{EPOLLIN | EPOLLET, {.ptr = &s}};
    ::epoll_ctl(rs[std::size_t(i) % rs.size()].epoll, EPOLL_CTL_ADD, s.fd, &ev);
    ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if ((i + 1) % 200 == 0 && !waitFor([&] { return headed.load() >= i + 1; }, std::chrono::seconds(30))) break;
  }
  bool allHeaded = waitFor([&] { return headed.load() >= count; }, std::chrono::seconds(30));
  int refused = 0;
  for (auto& s : streams) refused += s.headed && !s.ok;
  // Idle a while, so what opening them cost has settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rssAfter = rssKb(pids.at(0));
  std::printf("streams=%d opened=%d refused=%d rss_before_kb=%ld rss_after_kb=%ld bytes_per_stream=%.0f", count,
              headed.load(), refused, rssBefore, rssAfter, count > 0 ? double(rssAfter - rssBefore) * 1024 / count : 0.0);
  if (rate <= 0 || !allHeaded || refused > 0) {
    std::printf("\n");
    stopReaders();
    return allHeaded && refused == 0 ? 0 : 1;
  }

  const long total = long(rate * seconds);
  const std::int64_t cpuStart = cpuNs(pids);
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto start = Clock::now();
    const auto period = std::chrono::nanoseconds(1000000000LL / rate);
    char line[160];
    for (long k = 0; k < total; ++k) {
      std::this_thread::sleep_until(start + k * period);
      int n = std::snprintf(line, sizeof line, "%lld %ld [12:00:00] [Server thread/INFO]: <Player%ld> a line of the game's chat\n",
                            static_cast<long long>(nowNs()), k, k % 20);
      (void)!::write(fd, line, std::size_t(n));
    }
    ::close(fd);
  });
  writer.join();
  auto allIn = [&] {
    for (auto& s : streams)
      if (std::int64_t(s.lines) < total && s.nextSeq < total) return false;
    return true;
  };
  waitFor(allIn, std::chrono::seconds(10));
  const std::int64_t cpu = cpuNs(pids) - cpuStart;
  stopReaders();

  std::vector<std::uint32_t> delays;
  std::uint64_t got = 0, outOfOrder = 0;
  for (auto& r : rs) delays.insert(delays.end(), r.delays.begin(), r.delays.end());
  for (auto& s : streams) got += s.lines, outOfOrder += s.outOfOrder;
  auto at = [&](double q) -> std::uint32_t {
    if (delays.empty()) return 0;
    auto k = std::size_t(q * double(delays.size() - 1));
    std::nth_element(delays.begin(), delays.begin() + std::ptrdiff_t(k), delays.end());
    return delays[k];
  };
  const double wanted = double(total) * count;
  std::printf(" rate=%d lines=%ld missing=%.0f out_of_order=%llu p50_us=%u p99_us=%u max_us=%u cpu_ms=%.1f cpu_us_per_line_stream=%.3f\n",
              rate, total, wanted - double(got), static_cast<unsigned long long>(outOfOrder), at(0.5), at(0.99), at(1.0),
              double(cpu) / 1e6, double(cpu) / 1e3 / wanted);
  return 0;
}
