#pragma once

namespace vorle {

// Prepares the HTTPS client library; call once at start-up, before anything else runs.
void init_network();

}  // namespace vorle
