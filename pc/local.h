// Whether a request comes from this computer's own window (see http::isLocalRequest, which the
// route table's local-only routes use).
#pragma once
#include "common/http.h"
#include "common/routes.h"

inline bool isLocal(const http::Request& req) { return http::isLocalRequest(req); }
using http::isLoopbackHost;
