#include "hearthpanel/internal/resource/minecraft-status/status.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/log/log.hpp"
#include "internal/process/process.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_status {

namespace {

// Writes the line to standard output in one system call, so that lines of concurrent requests
// never interleave.
void printLine(const std::string& text) {
  std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken standard output
    rest.remove_prefix(std::size_t(n));
  }
}

// Runs the tool with the verb on the unit, and counts the run.
std::pair<std::string, kit::Err> run(kit::metrics::CounterFamily& runs, std::string_view verb) {
  auto [out, err] = kit::process::Run(Tool, {std::string(verb), std::string(Unit)});
  runs.Add(runs.Series({verb, err ? "failure" : "success"}));
  return {std::move(out), std::move(err)};
}

void fail(kit::http::ResponseWriter& w, const std::string& text) {
  w.WriteHeader(500);
  w.Write(text);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string oneDecimal(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// A start or stop asked for, told at once since systemd may take a while, with who asked: the
// client and, while credentials are set, the user name it was let through with (never the
// password).
void logAsked(kit::log::Logger& logger, const activity::Who& who, std::string_view action) {
  using kit::log::String;
  constexpr std::string_view msg = "Game server action asked";
  if (who.User) {
    logger.Info(msg, {String("action", action), String("client", who.Client), String("user", *who.User)});
  } else {
    logger.Info(msg, {String("action", action), String("client", who.Client)});
  }
}

// Its outcome: "done" or the runner's error text, and how long systemctl took.
void logEnded(kit::log::Logger& logger, const activity::Who& who, std::string_view action, std::string_view outcome,
              std::string_view seconds) {
  using kit::log::String;
  constexpr std::string_view msg = "Game server action ended";
  if (who.User) {
    logger.Info(msg, {String("action", action), String("client", who.Client), String("user", *who.User),
                      String("outcome", outcome), String("seconds", seconds)});
  } else {
    logger.Info(msg, {String("action", action), String("client", who.Client), String("outcome", outcome),
                      String("seconds", seconds)});
  }
}

}  // namespace

std::shared_ptr<kit::metrics::CounterFamily> NewRuns(kit::metrics::Registry& registry) {
  auto runs = std::make_shared<kit::metrics::CounterFamily>(
      registry.Name("systemctl_runs_total"), "Runs of systemctl by the status route, for the game server's unit, by verb and outcome.",
      std::vector<kit::metrics::Label>{{"verb", {"is-active", "start", "stop"}}, {"outcome", {"success", "failure"}}});
  registry.Add(runs);
  return runs;
}

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) {
  // Only the output counts: an inactive unit makes the tool exit non-zero, and a tool that is
  // missing or fails reads as not active.
  auto [out, err] = run(*Runs, "is-active");
  // A tool the service could not start for want of descriptors or processes said nothing of the
  // unit: told as such, never as a unit that is not active.
  if (kit::IsResourceErr(err)) {
    w.WriteHeader(503);
    w.Write(err->Text());
    return;
  }
  // The tool ends its answer with one line feed; anything else must not read as active.
  std::string_view answer = out;
  if (answer.ends_with('\n')) answer.remove_suffix(1);
  kit::rest::JSON(w, r, Response{.Status = answer == "active"});
}

void Resource::Post(kit::http::ResponseWriter& w, kit::http::Request& r) {
  Request req;
  if (kit::Err err = kit::rest::DecodeJSON(r, req)) {
    std::string text = err->Text();
    printLine(text);
    fail(w, text);
    return;
  }
  const std::string action = req.Status ? "start" : "stop";
  const activity::Who who = Activity->WhoOf(r);
  logAsked(*Logger, who, action);
  const auto started = std::chrono::steady_clock::now();
  // The tool's output is of no use here; only whether it succeeded.
  kit::Err err = run(*Runs, action).second;
  const double seconds = secondsSince(started);
  const std::string outcome = err ? err->Text() : std::string(activity::Done);
  logEnded(*Logger, who, action, outcome, oneDecimal(seconds));
  Activity->Add(r, action, {}, outcome, seconds);
  if (err) fail(w, err->Text());
}

}  // namespace hearthpanel::resource::minecraft_status
