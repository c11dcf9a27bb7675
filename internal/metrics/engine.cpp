#include "internal/metrics/engine.hpp"

namespace kit::metrics {

namespace {

// A counter family with one series for each reason of each group.
void byReason(Writer& w, const std::string& name, const char* help,
              std::initializer_list<std::initializer_list<Refused>> groups) {
  // Written once, ahead of all groups, so the server's refusals and the caller's checks form one
  // family with one header. A reason must not occur twice across the groups, or two samples would
  // carry the same name and labels. Counts become double, which is exact up to 2^53.
  w.Family(name, Type::Counter, help);
  for (const auto& group : groups)
    for (const Refused& c : group) w.Sample(name, {{"reason", c.Reason}}, double(c.Count));
}

}  // namespace

void WriteEngine(Writer& w, const std::string& prefix, const std::weak_ptr<const http::Server>& server,
                 std::initializer_list<Refused> checks) {
  std::shared_ptr<const http::Server> s = server.lock();
  if (!s) return;
  http::ServerStats st = s->Stats();
  w.Single(prefix + "http_connections_open", Type::Gauge, "Connections open now.", st.OpenConnections);
  w.Single(prefix + "http_connections_accepted_total", Type::Counter, "Connections accepted.", st.AcceptedConnections);
  w.Single(prefix + "http_workers_busy", Type::Gauge, "Workers running a step now.", st.WorkersBusy);
  w.Single(prefix + "http_workers_started_total", Type::Counter, "Workers started since the start.", st.WorkersStarted);
  w.Single(prefix + "http_handlers_running", Type::Gauge, "Requests being served now, waiting ones included.",
         st.HandlersRunning);
  byReason(w, prefix + "http_connections_cut_total",
           "Connections closed by the server: past the deadline for a request or its header block, for a body, "
           "or for writing a reply, or to keep unfinished header blocks within their bound.",
           {{{"read_deadline", st.CutReading},
             {"body_deadline", st.CutBody},
             {"write_deadline", st.CutWriting},
             {"header_budget", st.CutForHeaderBudget}}});
  byReason(w, prefix + "http_requests_refused_total",
           "Requests refused: by the server at a bound (a body past its reader's limit, a header block too large, "
           "too many fields) or as malformed, and by the checks ahead of the routes.",
           {{{"body", st.RefusedBody},
             {"header_block", st.RefusedHeaderBlock},
             {"fields", st.RefusedFields},
             {"malformed", st.RefusedMalformed}},
            checks});
  w.Single(prefix + "http_accept_pauses_total", Type::Counter,
         "Times accepting paused because the server held as many connections as it may.", st.PausedAtConnectionCap);
  w.Single(prefix + "http_requests_shed_total", Type::Counter,
         "Requests answered 503 because no handler could start before their deadline.", st.Shed);
}

}  // namespace kit::metrics
