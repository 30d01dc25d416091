// The server program: start-up, serving and shut-down.
//
//   osmundel-server [--address A] [--user NAME]
//
// It reads the machine settings "Port" and "PrimaryContainer" (and, when present, "HolderName")
// of the key "Software\Morvane Kft\OsmundelServer\Settings" under <root>/etc/osmundel ($OSMUNDEL_ROOT
// or "/"), starts the store from the primary container (which synchronises "PackId"), loads the
// authentication database and the user-state table, and serves on the port at the IPv4 address
// of the machine setting "Address" (all interfaces, 0.0.0.0, when it is missing or empty; the
// wizard writes it); --address overrides the setting for one run. Its home is <root>/var/lib/osmundel/OsmundelServer: the log in Log/,
// temporary files in Temp/, the TLS key and certificate. It prints the certificate's SHA-256
// fingerprint and "listening on A:P" when it is ready, and stops cleanly on SIGTERM or SIGINT
// (and after answering an administrator's "stop"). The event log lives in Log/events/; the
// machine setting "LoginsEnabled" keeps logins disabled across restarts.
// It refuses to run as root unless --user names the user it drops to.
//
// Exit codes: 0 after a clean stop, 2 when it cannot start (the reason on stderr).
#pragma once

namespace server {

int run_server(int argc, char** argv);

} // namespace server
