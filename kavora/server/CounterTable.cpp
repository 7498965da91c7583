/*
 * Holds two constant tables that tie a counter in Metrics to the texts it is shown under. A reader
 * takes the span of a group, walks its rows and applies each row's member pointer to a Metrics
 * instance to reach the live count; the tables hold no counts themselves.
 */
#include <kavora/server/CounterTable.h>

namespace kavora::server {

namespace {

using base::Metrics;

// A row added here reaches the metrics page without a change to Render, which shows each row as a
// counter.
constexpr SharedCounter Connection[] = {
    {&Metrics::connectionsAccepted, "kavora_connections_accepted_total",
     "Connections accepted, before the blocking and capacity checks.", "connections_accepted"},
    {&Metrics::connectionsBlocked, "kavora_connections_blocked_total", "Connections turned away by a blocking pattern.",
     "connections_blocked"},
    {&Metrics::connectionsRefused, "kavora_connections_refused_total",
     "Connections refused because the server was full.", "connections_refused"},
    {&Metrics::connectionsBanished, "kavora_connections_banished_total",
     "Connections closed for a receive rate over receive_limit_2.", "connections_banished"},
    {&Metrics::commandsDropped, "kavora_commands_dropped_total",
     "Commands dropped for a receive rate over receive_limit_1.", "commands_dropped"},
};

// The status key may be null, as for the superseded states, so a reader must test it before using
// it as text.
constexpr SharedCounter Traffic[] = {
    {&Metrics::framesReceived, "kavora_frames_received_total", "Frames received from clients.", "frames_received"},
    {&Metrics::bytesReceived, "kavora_received_bytes_total", "Bytes of whole frames received from clients.",
     "bytes_received"},
    {&Metrics::framesSent, "kavora_frames_sent_total", "Frames encoded for sending to clients.", "frames_sent"},
    {&Metrics::statesSuperseded, "kavora_states_superseded_total",
     "Relayed state records replaced by a newer one of the same sender while they waited for a lagging receiver.",
     nullptr},
    {&Metrics::bytesSent, "kavora_sent_bytes_total", "Bytes written to client sockets.", "bytes_sent"},
    {&Metrics::logins, "kavora_logins_total", "Logins and registrations accepted.", "logins"},
};

}  // namespace

std::span<const SharedCounter> ConnectionCounters() { return Connection; }

std::span<const SharedCounter> TrafficCounters() { return Traffic; }

}  // namespace kavora::server
