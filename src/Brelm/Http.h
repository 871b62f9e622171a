// The game-server client above the HTTP engine: game-server requests with
// cookies and redirects, the login, API status loading and requests to
// other hosts.
#pragma once

#include "Brelm/Http/ApiStatus.h"
#include "Brelm/Http/GameRequests.h"
#include "Brelm/Http/Login.h"
