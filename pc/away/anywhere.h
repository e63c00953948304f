// Sending from anywhere as a whole: its start (the away record, the relay loop and the free route)
// and its status. The one file of pc/away that uses all the others: pairing and the record
// (away), the free route (direct), the relay tunnel and its handler of sealed requests (tunnel),
// and the dialler (tunnel_dial), each of which uses only those listed before it.
#pragma once
#include <nlohmann/json.hpp>

#include "common/http.h"

struct App;

// loadAway, then the relay loop and the free route in the background, both serving relayHandler.
void startAway(App& app);
// The "away" part of the status: the relay's state, the paired phones and the free route's.
nlohmann::json awayStatus(App& app);
// "/local/away": the status, a new invite ("do=invite"), or a phone forgotten ("do=remove").
void awayLocal(App& app, http::Request& req, http::Response& res);
