// The HTTP engine: connections (plain TCP, TLS, in memory), HTTP/1.1
// messages toward servers, and the browser side.
#pragma once

#include "Brelm/HttpLowlevel/BrowserRequest.h"
#include "Brelm/HttpLowlevel/Connection.h"
#include "Brelm/HttpLowlevel/Message.h"
#include "Brelm/HttpLowlevel/SslConn.h"
#include "Brelm/HttpLowlevel/TcpConn.h"
