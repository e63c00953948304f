// The product's icon for browsers: "/favicon.ico" (every size in one file) and
// "/apple-touch-icon.png" (what a phone puts on its home screen), open to anyone, so that no page
// of the receiver meets a 404 for its icon. The pages link both (pc/pages/shared/icon-links.html).
#pragma once
#include "common/routes.h"

void addIconRoutes(http::RouteTable& routes);
