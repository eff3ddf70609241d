#include "release/service_client.h"

#include <curl/curl.h>

namespace vorle {

void init_network() { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace vorle
