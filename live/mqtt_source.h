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
//    "keep_alive_s": 30,
//    "primary_host_id": "rvlt"}             // sparkplug: the host id edge nodes wait for

// Relative paths are under the data folder. A password is never taken from
// the configuration itself, and is never in a status, an error or a log.
//
// A message is acknowledged to the broker (live/mqtt_client.h) only once
// the sink has stored its readings. A message the sink refused is not
// acknowledged: the source closes the connection and pauses, and the broker
// sends the message again, with what came after it, when the source
// connects again (this run or the next). A message stored but not
// acknowledged when the program died comes again as well, and is stored
// again: the store keeps one row per instant, so nothing is doubled. A
// message over max_payload_bytes is read past, not kept, and acknowledged
// with its sentence in the well's error list.
//
// With primary_host_id the source is that Sparkplug primary host
// application: each connection registers the will "online": false on
// spBv1.0/STATE/<id> and, once subscribed, publishes "online": true there
// with the will's timestamp (retained, QoS 1), so that edge nodes configured
// with the host publish their births only while it receives, and learn from
// the broker when it went away. It then subscribes to that topic too: an
// offline state while it is connected (a late will of an earlier run, or of
// another source of the same host whose connection was lost) is answered
// with its online state again. The sources of one process that name the
// same host on the same broker speak for it together: it is online while any
// of them is connected, they share one timestamp meanwhile, and a
// disconnection of its own (a stop, a refusing sink) by the last of them
// publishes "online": false first. Without the setting nothing is published
// but rebirth requests.
//
// poll must be called at least every keep_alive_s seconds: the client
// answers the broker's keep-alive only inside it.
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
  std::string primary_host_id;  // empty: the source states nothing
  PayloadRules rules;
};

// Reads the settings; throws InputError with the user's message, naming the
// member, for settings it cannot use.
MqttSettings mqtt_settings(const SourceContext& context, const Json& settings);

std::unique_ptr<LiveSource> make_mqtt_source(const SourceContext& context, const Json& settings);

}  // namespace rvlt
