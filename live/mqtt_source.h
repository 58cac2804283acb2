// live/mqtt_source.h
//
// The MQTT source of a watched well: a subscription at QoS 1 under a fixed
// client ID with a persistent session (clean session off), so that the
// broker keeps what arrives while the program is down and hands it over on
// the next connection; a lost broker is tried again with a growing pause.
//
// Its settings, the source's object of the watch configuration:
//   {"kind": "mqtt",
//    "broker": "tcp://127.0.0.1:1883",   // ssl://host:8883 for TLS
//    "topic": "wells/w12/#",             // the subscription (a filter); required
//    "client_id": "rvlt-w12",            // default: "rvlt-" and the well's id
//    "payload": "json",                  // or "sparkplug"
//    "import": {...} or "file.json",     // names, units and time format, as for a field export
//    "ca_file": "ca.pem",                // TLS: the certificates the broker's is checked against
//    "username": "reader",
//    "password_env": "RVLT_MQTT_PASSWORD",  // the variable that holds the password (this is the default)
//    "password_file": "mqtt-password",      // or a file that holds only the password
//    "max_payload_bytes": 4194304,
//    "keep_alive_s": 30}
// Relative paths are under the data folder. A password is never taken from
// the configuration itself, and is never in a status, an error or a log.
//
// Paho C acknowledges a QoS 1 message to the broker as it reads it off the
// socket, before the application sees it, whatever the application does
// then. The source therefore uses the synchronous client without callbacks,
// where nothing is read until poll asks for the next message, and asks for
// it only once the one before is stored. A message the sink refused is kept
// and offered again, written to a file under the data folder (with any
// others Paho has read for this client meanwhile: the synchronous clients of
// one process serve each other's sockets while they wait) so that a restart
// offers them too; and the connection is closed until they are stored, so
// that what follows waits at the broker, unacknowledged. What remains is a
// crash between Paho's read and the sink's answer, which loses that one
// message (and, with several MQTT sources in one process, what the others'
// waits read for this one since its last poll).
//
// poll must be called at least every keep_alive_s seconds: the synchronous
// client answers the broker's keep-alive only inside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "live/mqtt_payload.h"
#include "live/source.h"

namespace rvlt {

struct MqttSettings {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string topic;
  std::string client_id;
  std::string payload = "json";
  std::string ca_file;
  std::string username;
  std::string password;  // never shown
  int keep_alive_s = 30;
  std::filesystem::path pending_file;  // where a refused message waits
  PayloadRules rules;
};

// Reads the settings; throws ValueError with the user's message, naming the
// member, for settings it cannot use.
MqttSettings mqtt_settings(const SourceContext& context, const Json& settings);

std::unique_ptr<LiveSource> make_mqtt_source(const SourceContext& context, const Json& settings);

}  // namespace rvlt
