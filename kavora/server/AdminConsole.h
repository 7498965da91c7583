#pragma once

namespace kavora::server {

// The admin web console: one self-contained HTML page with its script and
// styles inline. It asks for the token, then reads and drives the admin API
// from the browser; the page itself holds no data.
extern const char* const AdminConsolePage;

}  // namespace kavora::server
