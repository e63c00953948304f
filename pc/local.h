// Whether a request comes from this computer's own window: a loopback remote address, a Host
// header naming the loopback, and nothing a browser marks as sent by another site (a foreign
// page can reach localhost, and DNS rebinding would let it read the answers).
#pragma once
#include "common/http.h"

bool isLocal(const http::Request& req);
bool isLoopbackHost(std::string_view hostHeader);
