#include "agent/settings.h"

#include "build_config.h"

char api_host[128] = QEL_DEFAULT_API_HOST;
char api_path[128] = QEL_DEFAULT_API_PATH;
char api_password[128] = "";
bool api_password_given = false;
char proxy_api_path[256] = "";
char ws_host[256] = "";
char ws_path[256] = "/device-ws";
char device_sn[256] = "";
char token[8192] = "";
char proxy_url[2048] = "";
char metrics_option[64] = "";
int32_t conn_port = 443;
int32_t ssl_conn = LCCSCF_USE_SSL;
std::vector<forward_item> app_forward_items(Pontra::forward_list_size, forward_item{});
