#pragma once

#include <string>

// Attacks on the server's connection handling, each against a server of its
// own next to well-behaved clients that must lose nothing: "half-closed"
// (peers that stop reading and close their side with writes pending),
// "repeated-ids" (a private message naming one user thousands of times),
// "squatters" (connections that never log in, all from one address),
// "budget" (many non-readers under a flood) and "descriptors" (connections
// held past a low descriptor limit), and those of RowAttacks.h ("fake-login",
// "one-host", "compressed", "user-table", "noisy") and DefenceAttacks.h
// ("log-flood", "big-json", "list-egress", "status-flood", "full-retry",
// "small-key", "names"). Prints the figures;
// returns the exit code.
int RunNetworkAttack(const std::string& name, const std::string& serverBinary, double seconds, int steady);
