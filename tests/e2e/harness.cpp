#include "tests/e2e/harness.hpp"

#include "internal/metrics/reader.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

namespace {

// Whether nothing listens on the loopback port now.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int FreePort() {
  // Ports below the range the kernel picks from for port 0 and for outgoing connections. A
  // port the kernel picked and the harness released could be picked again by a test running
  // beside this one, whose program would then answer in its place; so each port handed out
  // is also claimed with a lock on a file, which this process holds until it ends.
  constexpr int first = 20000, count = 12000;
  static const std::string locks = [] {
    std::string dir = (fs::temp_directory_path() / "hearthpanel-test-ports").string();
    fs::create_directories(dir);
    return dir;
  }();
  static std::atomic<int> next{int(::getpid() % count)};
  for (int tries = 0; tries < count; ++tries) {
    int port = first + next.fetch_add(1) % count;
    std::string lock = locks + "/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !portFree(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the descriptor stays open, and the claim with it
  }
  throw std::runtime_error("no free port");
}

void RaiseFileLimit(unsigned long want) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < want) {
    l.rlim_cur = std::min<rlim_t>(want, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, in case a test took permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content, int mode) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode_t(mode));
  return p.string();
}

FakeSystemctl::FakeSystemctl() {
  dir_.Write("systemctl",
             "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "echo \"$*\" >> \"$d/calls.log\"\n"
             "[ -f \"$d/delay.txt\" ] && sleep \"$(cat \"$d/delay.txt\")\"\n"
             "[ -f \"$d/stdout.txt\" ] && cat \"$d/stdout.txt\"\n"
             "echo 'fake systemctl says nothing useful on stderr' >&2\n"
             "exit $(cat \"$d/exit.txt\" 2>/dev/null || echo 0)\n",
             0755);
  Answer("inactive\n", 3);
}

void FakeSystemctl::Answer(const std::string& stdoutText, int exitStatus) const {
  dir_.Write("stdout.txt", stdoutText);
  dir_.Write("exit.txt", std::to_string(exitStatus) + "\n");
}

void FakeSystemctl::Delay(std::chrono::milliseconds d) const {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f\n", double(d.count()) / 1000);
  dir_.Write("delay.txt", seconds);
}

bool FakeSystemctl::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Calls().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> FakeSystemctl::Calls() const {
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir_.Path()) / "calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FakeSystemctl::PathFirst() const {
  const char* path = std::getenv("PATH");
  return dir_.Path() + ":" + (path ? path : "/usr/bin:/bin");
}

Process::Process(const Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : options.unset) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int errPipe[2], outPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.brokenStderr) ::close(errPipe[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  std::vector<std::string> args = options.wrapper;
  args.push_back(options.binary);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A wrapper is found on PATH; the program itself is given by its path.
  int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  if (!options.brokenStderr) errReader_ = std::jthread([this, fd = errPipe[0]] { drain(fd, stderr_); });
  outReader_ = std::jthread([this, fd = outPipe[0]] { drain(fd, stdout_); });
}

void Process::drain(int fd, std::string& into) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, size_t(n));
  }
  ::close(fd);
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (errReader_.joinable()) errReader_.join();
  if (outReader_.joinable()) outReader_.join();
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

bool Process::Running() {
  if (status_ >= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(5ms);
  }
  // The pipes close when the program ends; let the readers take the last bytes.
  if (errReader_.joinable()) errReader_.join();
  if (outReader_.joinable()) outReader_.join();
  return status_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::vector<std::string> Process::StderrLines() const {
  std::vector<std::string> out;
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Process::waitFor(const std::string& stream, const std::string& text, std::size_t from,
                      std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stream.size() >= from && stream.find(text, from) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(stderr_, text, 0, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) const {
  return waitFor(stdout_, text, from, timeout);
}

TestPanel::TestPanel(std::map<std::string, std::string> env, std::vector<std::string> wrapper,
                     const std::string& logName) {
  logPath = work.Write(logName, "");
  port = FreePort();
  env["PORT"] = std::to_string(port);
  env["PATH"] = fake.PathFirst();
  env["HEARTHPANEL_TEST_LOG_PATH"] = logPath;
  std::vector<std::string> unset = {"LOG_LEVEL", "BASIC_AUTH_USER", "BASIC_AUTH_PASS", "ACTIVITY_LOG"};
  std::erase_if(unset, [&](const std::string& k) { return env.count(k) > 0; });
  process = std::make_unique<Process>(
      Options{.binary = HEARTHPANEL_TEST_BIN, .wrapper = std::move(wrapper), .env = env, .unset = unset,
              .cwd = work.Path()});
  ready = WaitForPort(port);
}

int TestPanel::Stop() {
  process->Signal(SIGTERM);
  return process->Wait();
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = Dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool Response::Has(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

std::string Exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = Dial(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::vector<Response> ParseResponses(const std::string& bytes, bool head) {
  std::vector<Response> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t headEnd = bytes.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    Response r;
    std::istringstream lines(bytes.substr(pos, headEnd - pos));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "HTTP/1.1 200 OK"
    auto sp1 = line.find(' ');
    if (sp1 == std::string::npos) break;
    r.status = std::atoi(line.c_str() + sp1 + 1);
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) r.reason = line.substr(sp2 + 1);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = headEnd + 4;
    bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (noBody) {
      r.complete = true;
    } else if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t le = bytes.find("\r\n", pos);
        if (le == std::string::npos) break;
        size_t n = std::strtoul(bytes.substr(pos, le - pos).c_str(), nullptr, 16);
        pos = le + 2;
        if (n == 0) {
          size_t te = bytes.find("\r\n", pos);
          pos = (te == std::string::npos) ? bytes.size() : te + 2;
          r.complete = true;
          break;
        }
        if (pos + n + 2 > bytes.size()) {
          r.body += bytes.substr(pos);
          pos = bytes.size();
          break;
        }
        r.body += bytes.substr(pos, n);
        pos += n + 2;
      }
    } else if (r.Has("Content-Length")) {
      size_t n = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
      r.body = bytes.substr(pos, n);
      r.complete = r.body.size() == n;
      pos = std::min(bytes.size(), pos + n);
    } else {
      r.body = bytes.substr(pos);
      r.complete = true;
      pos = bytes.size();
    }
    out.push_back(std::move(r));
    if (out.back().status == 100) continue;
  }
  return out;
}

Response Send(int port, const std::string& method, const std::string& target, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    hasHost = hasHost || equalFold(k, "Host");
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto replies = ParseResponses(Exchange(port, req), method == "HEAD");
  for (auto& r : replies)
    if (r.status >= 200) return r;
  return {};
}

std::optional<double> Metric(int port, const std::string& name, const std::map<std::string, std::string>& labels) {
  Response r = Send(port, "GET", "/metrics");
  if (r.status != 200) return std::nullopt;
  auto [scrape, err] = kit::metrics::Read(r.body);
  if (err) return std::nullopt;
  return scrape.Value(name, kit::metrics::LabelSet(labels.begin(), labels.end()));
}

bool WaitForMetric(int port, const std::string& name, double want, std::chrono::milliseconds timeout,
                   const std::map<std::string, std::string>& labels) {
  for (auto end = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(10ms)) {
    if (Metric(port, name, labels).value_or(-1) >= want) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

std::vector<Response> SendAtOnce(int port, const std::string& request, int n, std::chrono::milliseconds timeout) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(port);
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      ::close(fd);
      fd = -1;
    }
    fds.push_back(fd);
  }
  std::vector<std::string> got(fds.size());
  std::vector<bool> open(fds.size());
  std::size_t left = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) left += open[i] = fds[i] >= 0;
  for (auto end = std::chrono::steady_clock::now() + timeout; left > 0 && std::chrono::steady_clock::now() < end;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> who;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) p.push_back({fds[i], POLLIN, 0}), who.push_back(i);
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      char buf[16384];
      ssize_t got_ = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got_ > 0) got[who[k]].append(buf, std::size_t(got_));
      if (got_ == 0 || (got_ < 0 && errno != EAGAIN)) open[who[k]] = false, --left;
    }
  }
  std::vector<Response> out;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    auto replies = ParseResponses(got[i]);
    out.push_back(replies.empty() ? Response() : replies.front());
  }
  return out;
}

std::string JSONMember(const std::string& line, const std::string& key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return {};
  auto* m = v.as_object().if_contains(key);
  if (!m || !m->is_string()) return {};
  return std::string(m->as_string());
}

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto m = JSONMember(line, "msg");
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

}  // namespace e2e
